"""The report: the tables the demo prints, its progress bars and its figures' formats.

``print_table`` and ``fmt_time`` are also the benchmarks' (bench/), so that the
two print alike.
"""

import statistics
import sys

__all__ = ["fmt_time", "print_table", "progress_factory", "recursive_table", "sweep_table", "workers_table"]


def print_table(title, header, rows, left=0):
    """A table in aligned columns under a rule, after `title` (if not None) and a blank line.

    The first `left` columns are aligned left (labels), the others right (figures).
    """
    if title is not None:
        print(f"\n{title}")
    widths = [max(len(str(x)) for x in col) for col in zip(header, *rows)]

    def line(cells):
        return "  ".join(
            str(x).ljust(w) if i < left else str(x).rjust(w) for i, (x, w) in enumerate(zip(cells, widths))
        )

    print(line(header))
    print("-" * len(line(header)))
    for row in rows:
        print(line(row))


def fmt_time(seconds):
    if seconds >= 1:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.1f} ms"
    return f"{seconds * 1e6:.1f} us"


def progress_factory():
    """A function making a progress bar (with `step(name)` and `close()`), or None without tqdm."""
    try:
        from tqdm import tqdm
    except ImportError:
        return None

    class Bar(tqdm):
        # Bars move between runs, on the main thread: no monitor thread is needed.
        monitor_interval = 0

    def make(label, total):
        bar = Bar(total=total, desc=label, unit="run", leave=False, file=sys.stderr, dynamic_ncols=True)

        def step(name):
            bar.set_postfix_str(name, refresh=False)
            bar.update()

        return step, bar.close

    return make


def workers_table(contenders, workers, tile, tasks, figures):
    """The default tiles at every worker count; returns {label: {workers: speedup}} for the plot.

    `figures` maps (name, workers, side) to a ``Figure``; each group's
    speedups are against its own one-thread figure ("serial").
    """
    serial = [figures["serial", n, tile].seconds for n in workers if ("serial", n, tile) in figures]
    mean_task = statistics.median(serial) / tasks if serial else None
    rows, series = [], {}
    if "serial" in contenders and serial:
        renders = min(figures["serial", n, tile].renders_per_run for n in workers)
        rows.append([contenders["serial"].label, 1, fmt_time(mean_task * tasks), renders, "1.00x", "-"])
    for name, contender in contenders.items():
        if name == "serial":
            continue
        for n in workers:
            figure = figures[name, n, tile]
            base = figures.get(("serial", n, tile))
            tpe = figures.get(("threadpool", n, tile))
            if base:
                series.setdefault(contender.label, {})[n] = base.seconds / figure.seconds
            rows.append(
                [
                    contender.label,
                    n,
                    fmt_time(figure.seconds),
                    figure.renders_per_run,
                    f"{base.seconds / figure.seconds:.2f}x" if base else "-",
                    f"{tpe.seconds / figure.seconds:.2f}x" if tpe else "-",
                ]
            )
    print_table(
        f"Tiles of {tile}x{tile} pixels: {tasks} tasks"
        + (f" of {fmt_time(mean_task)} on average (one thread)" if mean_task else ""),
        ["contender", "workers", "per render", "renders/run", "vs one thread", "vs ThreadPoolExecutor"],
        rows,
        left=1,
    )
    if serial:
        print(
            "(the one-thread render runs in turns with every worker count's contenders: each speedup is against "
            "the one-thread\n render of its own group; its row shows the median of those)"
        )
    if "processpool" in contenders:
        print("(ProcessPoolExecutor.map is given a chunksize of a sixteenth of each worker's share: with the")
        print(" default of 1, every tile travels to a process and back on its own)")
    return series


def sweep_table(contenders, top, sweep, tasks, figures):
    """The task-size sweep at the top worker count; returns {label: {seconds per task: speedup}} for the plot."""
    others = {name: c for name, c in contenders.items() if name != "serial"}
    rows, series = [], {}
    for side in sweep:
        serial = figures["serial", top, side].seconds
        task = serial / tasks[side]
        row = [f"{side}x{side}", tasks[side], fmt_time(task)]
        for name, contender in others.items():
            speedup = serial / figures[name, top, side].seconds
            series.setdefault(contender.label, {})[task] = speedup
            row.append(f"{speedup:.2f}x")
        rows.append(row)
    print_table(
        f"Task-size sweep at {top} workers: speedup over one thread",
        ["tiles", "tasks", "per task", *(c.label for c in others.values())],
        rows,
        left=1,
    )
    return series


def recursive_table(results):
    """The recursive render at every worker count; returns {workers: speedup} for the plot.

    `results` maps a worker count to (figures, stats) from ``measure_recursive``,
    None (stuck) or "mismatch".
    """
    rows, series = [], {}
    for n, result in results.items():
        if result == "mismatch":
            rows.append(["Executor", n, "a different image", "-", "-", "-"])
        elif result is None:
            rows.append(["Executor", n, "stuck (no call started for 2 s)", "-", "-", "-"])
        else:
            figures, stats = result
            t, serial = figures["executor"].seconds, figures["serial"].seconds
            series[n] = serial / t
            rows.append(["Executor", n, fmt_time(t), f"{serial / t:.2f}x", f"{serial / t / n:.2f}", stats.spares])
    print_table(
        None, ["executor", "workers", "per render", "vs one thread", "per worker", "spare workers"], rows, left=1
    )
    return series
