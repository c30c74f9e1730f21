"""``python -m morvata.demo``: the executor rendering a Mandelbrot set, against what users would pick instead.

The image is cut into tiles, one task each. Tiles inside the set cost the full
iteration count and tiles outside almost nothing, so the tasks are uneven and
load balance shows. Every contender renders the same tiles, and its pixels
must match the single-threaded render exactly, or the demo fails.

Optional: ``tqdm`` draws a progress bar per run, ``matplotlib`` the speedup
plot (``pip install tqdm matplotlib``, or ``pip install '.[demo]'`` in a clone).
Without them the table is still printed.
"""

import argparse
import concurrent.futures as cf
import hashlib
import os
import struct
import sys
import time
import zlib

from .executor import Executor

# ---- the workload ---------------------------------------------------------------

# The view: the whole set, with the bulb and the cardioid in the middle.
X_MIN, X_MAX, Y_MIN, Y_MAX = -2.2, 0.8, -1.2, 1.2


def render_tile(job):
    """Escape counts (0..255) of one tile's pixels, row by row, as bytes.

    `job` is (width, height, max_iter, x0, y0, x1, y1): the whole image's size
    and the tile's pixel rectangle [x0, x1) x [y0, y1).
    """
    width, height, max_iter, x0, y0, x1, y1 = job
    dx = (X_MAX - X_MIN) / width
    dy = (Y_MAX - Y_MIN) / height
    out = bytearray((x1 - x0) * (y1 - y0))
    k = 0
    for py in range(y0, y1):
        ci = Y_MIN + (py + 0.5) * dy
        for px in range(x0, x1):
            cr = X_MIN + (px + 0.5) * dx
            zr = zi = 0.0
            n = 0
            while n < max_iter:
                zr2 = zr * zr
                zi2 = zi * zi
                if zr2 + zi2 > 4.0:
                    break
                zi = 2.0 * zr * zi + ci
                zr = zr2 - zi2 + cr
                n += 1
            out[k] = 0 if n == max_iter else 1 + n % 255
            k += 1
    return bytes(out)


def make_tiles(width, height, tasks, max_iter):
    """About `tasks` tiles covering the image, in row-major order."""
    cols = max(1, round((tasks * width / height) ** 0.5))
    rows = max(1, -(-tasks // cols))
    xs = [width * i // cols for i in range(cols + 1)]
    ys = [height * j // rows for j in range(rows + 1)]
    return [
        (width, height, max_iter, xs[i], ys[j], xs[i + 1], ys[j + 1])
        for j in range(rows)
        for i in range(cols)
        if xs[i] < xs[i + 1] and ys[j] < ys[j + 1]
    ]


def checksum(tiles, results):
    h = hashlib.sha256()
    for tile, pixels in zip(tiles, results):
        h.update(struct.pack("<4I", *tile[3:]))
        h.update(pixels)
    return h.hexdigest()


def assemble(tiles, results, width, height):
    """The whole image's escape counts, row by row."""
    image = bytearray(width * height)
    for (_, _, _, x0, y0, x1, y1), pixels in zip(tiles, results):
        w = x1 - x0
        for row in range(y1 - y0):
            start = (y0 + row) * width + x0
            image[start : start + w] = pixels[row * w : (row + 1) * w]
    return image


def write_png(path, image, width, height):
    """A colour PNG of the escape counts, written with zlib alone."""
    palette = bytearray()
    for n in range(256):
        if n == 0:
            palette += b"\x00\x00\x00"
        else:
            t = n / 255
            palette += bytes(
                (int(9 * (1 - t) * t**3 * 255), int(15 * (1 - t) ** 2 * t**2 * 255), int(8.5 * (1 - t) ** 3 * t * 255))
            )
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        for v in image[y * width : (y + 1) * width]:
            raw += palette[3 * v : 3 * v + 3]

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(bytes(raw), 6)))
        f.write(chunk(b"IEND", b""))


# ---- contenders -------------------------------------------------------------------


def run_serial(tiles, workers, progress):
    results = []
    for tile in tiles:
        results.append(render_tile(tile))
        progress()
    return results, None


def run_map(make):
    def run(tiles, workers, progress):
        with make(workers) as ex:
            results = []
            for pixels in ex.map(render_tile, tiles):
                results.append(pixels)
                progress()
            stats = ex.stats() if isinstance(ex, Executor) else None
        return results, stats

    return run


def run_submit(tiles, workers, progress):
    with Executor(workers) as ex:
        futures = [ex.submit(render_tile, tile) for tile in tiles]
        results = []
        for f in futures:
            results.append(f.result())
            progress()
        stats = ex.stats()
    return results, stats


def process_pool(workers):
    return cf.ProcessPoolExecutor(workers)


CONTENDERS = {
    "serial": ("one thread", run_serial),
    "threadpool": ("ThreadPoolExecutor.map", run_map(cf.ThreadPoolExecutor)),
    "processpool": ("ProcessPoolExecutor.map", run_map(process_pool)),
    "map": ("morvata Executor.map", run_map(Executor)),
    "submit": ("morvata Executor.submit", run_submit),
}


# ---- command line ---------------------------------------------------------------


def cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def default_workers():
    n, counts = cores(), []
    k = 1
    while k < n:
        counts.append(k)
        k *= 2
    counts.append(n)
    return counts


def worker_list(text):
    try:
        counts = sorted({int(part) for part in text.split(",") if part.strip()})
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected worker counts like 1,2,4, got {text!r}") from None
    if not counts or counts[0] < 1:
        raise argparse.ArgumentTypeError(f"worker counts must be positive integers, got {text!r}")
    return counts


def positive(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}")
    return value


def contender_list(text):
    names = [part.strip() for part in text.split(",") if part.strip()]
    unknown = [n for n in names if n not in CONTENDERS]
    if unknown or not names:
        raise argparse.ArgumentTypeError(
            f"unknown contender {', '.join(unknown) if unknown else repr(text)}; choose from {', '.join(CONTENDERS)}"
        )
    return names


class Parser(argparse.ArgumentParser):
    def error(self, message):
        """One line and status 2, no usage dump."""
        self.exit(2, f"{self.prog}: error: {message}\n")


def parse_args(argv):
    p = Parser(
        prog="morvata-demo",
        description="Renders a Mandelbrot set by tiles with one thread, ThreadPoolExecutor, "
        "ProcessPoolExecutor and morvata.Executor, checks that every render is identical, "
        "and prints wall times and speedups.",
    )
    p.add_argument(
        "--workers",
        type=worker_list,
        default=default_workers(),
        help="worker counts to run, comma-separated (default: 1, 2, 4, ... up to the cores: %(default)s)",
    )
    p.add_argument(
        "--size",
        type=positive,
        default=480,
        help="image width in pixels; the height is two thirds of it (default: %(default)s)",
    )
    p.add_argument("--tasks", type=positive, default=192, help="number of tiles, one task each (default: %(default)s)")
    p.add_argument("--max-iter", type=positive, default=256, help="iterations per pixel at most (default: %(default)s)")
    p.add_argument(
        "--out", default="demo-out", help="directory for mandelbrot.png and speedup.png (default: %(default)s)"
    )
    p.add_argument("--no-plot", action="store_true", help="write no files")
    p.add_argument(
        "--contenders",
        type=contender_list,
        default=list(CONTENDERS),
        help="which to run, comma-separated, from: " + ", ".join(CONTENDERS) + " (default: all)",
    )
    return p.parse_args(argv)


def progress_factory():
    """A function making a per-run progress callback: a tqdm bar, or nothing."""
    try:
        from tqdm import tqdm
    except ImportError:
        return None

    class Bar(tqdm):
        # Every bar is updated by the thread collecting results: no monitor
        # thread is needed, and none is left running beside the timed runs.
        monitor_interval = 0

    def make(label, total):
        bar = Bar(total=total, desc=label, unit="tile", leave=False, file=sys.stderr, dynamic_ncols=True)
        return bar.update, bar.close

    return make


def print_table(header, rows):
    widths = [max(len(str(x)) for x in col) for col in zip(header, *rows)]
    line = "  ".join(str(h).ljust(w) if i < 2 else str(h).rjust(w) for i, (h, w) in enumerate(zip(header, widths)))
    print(line)
    print("-" * len(line))
    for row in rows:
        print("  ".join(str(x).ljust(w) if i < 2 else str(x).rjust(w) for i, (x, w) in enumerate(zip(row, widths))))


def plot(path, series, workers):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7, 4.5), dpi=110)
    ax.plot(workers, workers, color="0.8", linestyle="--", label="ideal")
    for label, points in series.items():
        xs = sorted(points)
        ax.plot(xs, [points[x] for x in xs], marker="o", label=label)
    ax.set_xlabel("workers")
    ax.set_ylabel("speedup over one thread")
    ax.set_xscale("log", base=2)
    ax.set_xticks(workers, [str(w) for w in workers])
    ax.set_title("Mandelbrot tiles on free-threaded CPython")
    ax.grid(True, alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    width, height = args.size, max(1, args.size * 2 // 3)
    tiles = make_tiles(width, height, args.tasks, args.max_iter)
    make_progress = progress_factory()
    missing = []
    if make_progress is None:
        missing.append("tqdm (progress bars)")
    can_plot = not args.no_plot
    if can_plot:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            missing.append("matplotlib (the speedup plot)")
            can_plot = False
    if missing:
        print(f"note: without {' and '.join(missing)}; install them with: pip install tqdm matplotlib")
    print(
        f"Mandelbrot {width}x{height}, {len(tiles)} tiles, up to {args.max_iter} iterations a pixel, "
        f"{cores()} cores, GIL enabled: {sys._is_gil_enabled()}"
    )

    # The reference render: one thread, always, for the checksum and the baseline.
    start = time.perf_counter()
    reference = [render_tile(t) for t in tiles]
    serial_time = time.perf_counter() - start
    expected = checksum(tiles, reference)

    times = {}  # (contender, workers) -> seconds
    stats = None
    for name in args.contenders:
        label, run = CONTENDERS[name]
        counts = [1] if name == "serial" else args.workers
        for n in counts:
            done = (lambda: None, lambda: None)
            if make_progress is not None:
                done = make_progress(f"{label} x{n}", len(tiles))
            start = time.perf_counter()
            try:
                results, run_stats = run(tiles, n, done[0])
            finally:
                done[1]()
            times[name, n] = time.perf_counter() - start
            if checksum(tiles, results) != expected:
                print(f"error: {label} with {n} workers rendered a different image", file=sys.stderr)
                return 1
            if run_stats is not None and n == max(args.workers):
                stats = (label, n, run_stats)

    base = times.get(("serial", 1), serial_time)
    rows = []
    for (name, n), t in times.items():
        tpe = times.get(("threadpool", n))
        rows.append([CONTENDERS[name][0], n, f"{t:.2f} s", f"{base / t:.2f}x", f"{tpe / t:.2f}x" if tpe else "-"])
    print()
    print_table(["contender", "workers", "wall time", "vs one thread", "vs ThreadPoolExecutor"], rows)
    print(f"\nall {len(times)} renders identical (sha256 {expected[:16]}...)")
    if stats is not None:
        label, n, s = stats
        print(f"\n{label}, {n} workers, per worker:")
        print_table(
            ["worker", "", "calls run", "failed", "run in place", "sleeps"],
            [[w.worker, "", w.tasks_run, w.tasks_failed, w.inline_runs, w.sleeps] for w in s.workers],
        )

    if not args.no_plot:
        os.makedirs(args.out, exist_ok=True)
        image_path = os.path.join(args.out, "mandelbrot.png")
        write_png(image_path, assemble(tiles, reference, width, height), width, height)
        print(f"\nwrote {image_path}")
        if can_plot:
            series = {}
            for (name, n), t in times.items():
                if name != "serial":
                    series.setdefault(CONTENDERS[name][0], {})[n] = base / t
            plot_path = os.path.join(args.out, "speedup.png")
            plot(plot_path, series, sorted(set(args.workers)))
            print(f"wrote {plot_path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
