"""The plots: speedup against task size, against workers, and the recursive render's against workers.

Drawn with matplotlib (an optional dependency, imported when a plot is drawn).
"""

__all__ = ["plot"]


def plot(path, sweep, sweep_workers, scaling, workers, recursive):
    """Three panels in one PNG at `path`.

    `sweep` ({label: {seconds per task: speedup}}) at `sweep_workers` workers,
    log x; `scaling` ({label: {workers: speedup}}) of the flat render;
    `recursive` ({workers: speedup}) of the recursive render on Executor, on
    the same scale as the flat render's panel.
    """
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (size, flat, nested) = plt.subplots(1, 3, figsize=(17, 4.8), dpi=110)
    nested.sharey(flat)
    for label, points in sweep.items():
        xs = sorted(points)
        size.plot(xs, [points[x] for x in xs], marker="o", label=label)
    size.axhline(sweep_workers, color="0.8", linestyle="--", label="ideal")
    size.set_xscale("log")
    size.set_xlabel("mean time per task on one thread (seconds)")
    size.set_title(f"task size, {sweep_workers} workers")
    for label, points in scaling.items():
        xs = sorted(points)
        flat.plot(xs, [points[x] for x in xs], marker="o", label=label)
    flat.set_title("workers")
    xs = sorted(recursive)
    nested.plot(xs, [recursive[x] for x in xs], marker="o", label="Executor (nested calls)")
    nested.set_title("recursive render, workers")
    for ax in (flat, nested):
        ax.plot(workers, workers, color="0.8", linestyle="--", label="ideal")
        ax.set_xscale("log", base=2)
        ax.set_xticks(workers, [str(w) for w in workers])
        ax.set_xlabel("workers")
    for ax in (size, flat, nested):
        ax.set_ylabel("speedup over one thread")
        ax.grid(True, alpha=0.3)
        ax.legend(fontsize="small")
    fig.suptitle("Mandelbrot tiles on free-threaded CPython")
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
