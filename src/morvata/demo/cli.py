"""The command line: ``morvata-demo`` and ``python -m morvata.demo``."""

import argparse
import os
import statistics
import sys
import time

from .contenders import CONTENDERS
from .measure import Mismatch, cores, measure, measure_recursive
from .plots import plot
from .recursive import LEAF_SIDE, collect_child, start_children, subdivide_serially
from .report import fmt_time, progress_factory, recursive_table, sweep_table, workers_table
from .workload import assemble, digest, make_tiles, render_tile, write_png

__all__ = ["QUICK", "default_workers", "main", "parse_args"]


def default_workers():
    """1, 2, 4, ... below the core count, and the core count."""
    n, counts = cores(), []
    k = 1
    while k < n:
        counts.append(k)
        k *= 2
    counts.append(n)
    return counts


def int_list(what):
    def parse(text):
        try:
            values = sorted({int(part) for part in text.split(",") if part.strip()})
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected {what} like 1,2,4, got {text!r}") from None
        if not values or values[0] < 1:
            raise argparse.ArgumentTypeError(f"{what} must be positive integers, got {text!r}")
        return values

    return parse


def positive(kind):
    def parse(text):
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected a positive number, got {text!r}") from None
        if not value > 0:
            raise argparse.ArgumentTypeError(f"expected a positive number, got {text!r}")
        return value

    return parse


def contender_list(text):
    names = [part.strip() for part in text.split(",") if part.strip()]
    unknown = [n for n in names if n not in CONTENDERS]
    if unknown or not names:
        raise argparse.ArgumentTypeError(
            f"unknown contender {', '.join(unknown) if unknown else repr(text)}; choose from {', '.join(CONTENDERS)}"
        )
    return [name for name in CONTENDERS if name in names]


class Parser(argparse.ArgumentParser):
    def error(self, message):
        """One line and status 2, no usage dump."""
        self.exit(2, f"{self.prog}: error: {message}\n")


QUICK = {"size": 60, "max_iter": 32, "workers": [1, 2], "sweep": [1, 4, 16], "min_time": 0.0}


def parse_args(argv):
    p = Parser(
        prog="morvata-demo",
        description="Renders a Mandelbrot set by tiles with one thread, ThreadPoolExecutor, "
        "ProcessPoolExecutor, morvata.Executor and plain threads; checks that every render is "
        "identical; prints the time per render and the speedups; then renders it by recursive "
        "subdivision, nested calls on one executor.",
    )
    p.add_argument(
        "--workers",
        type=int_list("worker counts"),
        default=None,
        help="worker counts to run, comma-separated (default: 1, 2, 4, ... up to the cores: "
        + ",".join(map(str, default_workers()))
        + ")",
    )
    p.add_argument(
        "--size",
        type=positive(int),
        default=240,
        help="image width in pixels; the height is four fifths of it (default: %(default)s)",
    )
    p.add_argument(
        "--tile",
        type=positive(int),
        default=2,
        help="side of the tiles in pixels, one task each (default: %(default)s)",
    )
    p.add_argument(
        "--sweep",
        type=int_list("tile sides"),
        default=None,
        help="tile sides of the task-size sweep at the top worker count (default: 1,2,4,8,16,32,64)",
    )
    p.add_argument(
        "--max-iter", type=positive(int), default=64, help="iterations per pixel at most (default: %(default)s)"
    )
    p.add_argument("--runs", type=positive(int), default=3, help="runs per figure, which is their median (default: 3)")
    p.add_argument(
        "--min-time",
        type=float,
        default=0.2,
        help="seconds a run lasts at least, rendering the image again and again (default: %(default)s)",
    )
    p.add_argument(
        "--contenders",
        type=contender_list,
        default=list(CONTENDERS),
        help="which to run, comma-separated, from: " + ", ".join(CONTENDERS) + " (default: all)",
    )
    p.add_argument("--no-recursive", action="store_true", help="skip the recursive render")
    p.add_argument(
        "--out", default="demo-out", help="directory for mandelbrot.png and speedup.png (default: %(default)s)"
    )
    p.add_argument("--no-plot", action="store_true", help="write neither the image nor the plots")
    p.add_argument(
        "--quick",
        action="store_true",
        help="a small image, 1 and 2 workers, tiles of 1, 4 and 16 pixels (and --tile's) and short runs: "
        "a check that everything works",
    )
    args = p.parse_args(argv)
    if args.min_time < 0:
        p.error(f"argument --min-time: expected a number of seconds >= 0, got {args.min_time}")
    if args.quick:
        for key, value in QUICK.items():
            if key in ("workers", "sweep") and getattr(args, key) is not None:
                continue
            setattr(args, key, value)
    if args.workers is None:
        args.workers = default_workers()
    if args.sweep is None:
        args.sweep = [1, 2, 4, 8, 16, 32, 64]
    if args.tile not in args.sweep:
        args.sweep = sorted({*args.sweep, args.tile})
    return args


def main(argv=None):
    """Runs the demo; returns the exit status (1 if any render differed)."""
    args = parse_args(sys.argv[1:] if argv is None else argv)
    width, height = args.size, max(1, args.size * 4 // 5)
    bar, can_plot = optional_packages(args)
    print(
        f"Mandelbrot {width}x{height}, up to {args.max_iter} iterations a pixel; {cores()} cores, "
        f"load average {os.getloadavg()[0]:.1f}; GIL enabled: {sys._is_gil_enabled()}"
    )
    print(
        f"Each figure is the median of {args.runs} runs; a run renders the image as many times as fit "
        f"in {args.min_time:g} s (at least once). Pools are started and their workers parked before the clock."
    )
    image = render_tile((width, height, args.max_iter, 0, 0, width, height))
    try:
        tilings = cut(args, width, height, image)
        figures = flat_renders(args, tilings, bar)
    except Mismatch as e:
        print(f"error: {e.args[0]} rendered a different image", file=sys.stderr)
        return 1
    contenders = {name: CONTENDERS[name] for name in args.contenders}
    tasks = {side: len(tiles) for side, (tiles, _) in tilings.items()}
    top = max(args.workers)
    scaling = workers_table(contenders, args.workers, args.tile, tasks[args.tile], figures)
    sweep = {}
    if "serial" in contenders and len(args.sweep) > 1:
        sweep = sweep_table(contenders, top, args.sweep, tasks, figures)
    failed, recursive = False, {}
    if not args.no_recursive:
        failed, recursive = recursive_renders(args, width, height, image, bar)
    renders = sum(figure.renders for figure in figures.values())
    print(f"\nall {renders} timed renders identical to the one-thread render (sha256 {digest(image)[:16]}...)")
    if not args.no_plot:
        os.makedirs(args.out, exist_ok=True)
        image_path = os.path.join(args.out, "mandelbrot.png")
        write_png(image_path, image, width, height)
        print(f"\nwrote {image_path}")
        if can_plot:
            plot_path = os.path.join(args.out, "speedup.png")
            plot(plot_path, sweep, top, scaling, args.workers, recursive)
            print(f"wrote {plot_path}")
    return 1 if failed else 0


def optional_packages(args):
    """The progress bar maker (a no-op without tqdm) and whether plots can be drawn; says what is missing."""
    make_bar = progress_factory()
    missing = []
    if make_bar is None:
        missing.append("tqdm (progress bars)")
    can_plot = not args.no_plot
    if can_plot:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            missing.append("matplotlib (the plots)")
            can_plot = False
    if missing:
        print(
            f"note: running without {' and '.join(missing)}: pip install tqdm matplotlib "
            "(or pip install '.[demo]' in a clone of morvata)"
        )
    if args.no_plot:
        print("--no-plot: writing neither mandelbrot.png nor speedup.png")

    def bar(label, total):
        if make_bar is None:
            return (lambda name: None), (lambda: None)
        return make_bar(label, total)

    return bar, can_plot


def cut(args, width, height, image):
    """{side: (tiles, each tile's counts)} for every tile size; Mismatch if the tiles make another image."""
    tilings = {}
    for side in args.sweep:
        tiles = make_tiles(width, height, side, args.max_iter)
        pixels = [render_tile(t) for t in tiles]
        if assemble(tiles, pixels, width, height) != image:
            raise Mismatch(f"the {side}x{side} tiles")
        tilings[side] = (tiles, pixels)
    return tilings


def flat_renders(args, tilings, bar):
    """{(contender, workers, side): Figure}: the sweep's tile sizes at the top worker count, then the
    default tiles at the other counts; the one-thread render takes its turns in every group."""
    top = max(args.workers)
    groups = [(side, top) for side in args.sweep] + [(args.tile, n) for n in args.workers if n != top]
    figures = {}
    for side, n in groups:
        tiles, reference = tilings[side]
        step, close = bar(f"{side}x{side} tiles, {n} workers", args.runs * len(args.contenders))
        try:
            result = measure(args.contenders, n, tiles, reference, args.runs, args.min_time, step)
        except Mismatch as e:
            raise Mismatch(CONTENDERS[e.args[0]].label) from None
        finally:
            close()
        for name, figure in result.items():
            figures[name, n, side] = figure
    return figures


def recursive_renders(args, width, height, image, bar):
    """Times the recursive render on Executor and tries it on ThreadPoolExecutor.

    Returns whether a render differed, and {workers: speedup} on Executor.
    """
    job = (width, height, args.max_iter, 0, 0, width, height)
    print(
        "\nRecursive render: a tile whose border has one escape count is filled, any other split in four "
        f"(tiles of {LEAF_SIDE} pixels or less are rendered); the quarters are submitted to the same executor "
        "and waited for"
    )
    # The ThreadPoolExecutor attempts come first, side by side in children,
    # and are over (a deadlock is seen within a second) before any clock starts.
    children = start_children(args.workers, width, height, args.max_iter, stall=2.0)
    try:
        deadline = time.monotonic() + 30
        attempts = {n: collect_child(proc, deadline) for n, proc in children.items()}
    finally:
        for proc in children.values():
            if proc.poll() is None:
                proc.kill()
                proc.communicate()

    expected = subdivide_serially(job)
    failed = False
    results = {}
    for n in args.workers:
        step, close = bar(f"recursive, {n} workers", 2 * args.runs)
        try:
            results[n] = measure_recursive(n, job, expected, args.runs, args.min_time, step)
        except Mismatch:
            print(f"error: the recursive render on Executor({n}) differs from its one-thread render", file=sys.stderr)
            results[n] = "mismatch"
            failed = True
        finally:
            close()
    timed = [result[0]["serial"].seconds for result in results.values() if isinstance(result, tuple)]
    serial = statistics.median(timed) if timed else None
    differ = sum(a != b for a, b in zip(expected, image))
    line = "one thread: "
    if serial:
        line += f"{fmt_time(serial)} a render (the median of its turns beside each worker count); "
    print(line + f"it differs from the plain render in {differ} of {len(expected)} pixels")
    series = recursive_table(results)
    for n, report in attempts.items():
        failed |= attempt_line(n, report, expected, serial)
    return failed, series


def attempt_line(n, report, expected, serial):
    """Prints what the ThreadPoolExecutor attempt with `n` workers did; True if it rendered another image."""
    status, seconds = report["status"], report.get("seconds", 0.0)
    line = f"ThreadPoolExecutor({n}): "
    failed = False
    if status == "done":
        same = report["digest"] == digest(expected)
        failed = not same
        line += f"{fmt_time(seconds)} (one try)"
        if serial:
            line += f", {serial / seconds:.2f}x"
        line += "" if same else ", a different image!"
    elif status == "deadlock":
        waiting = {1: "its one worker waits", 2: "both workers wait"}.get(n, f"all {n} workers wait")
        line += (
            f"deadlocked after {seconds:.2f} s: {waiting} on calls queued behind them "
            f"({report['queued']} queued, none can start)"
        )
    elif status == "stalled":
        line += f"no progress after {seconds:.2f} s, {report['blocked']} of {n} workers waiting"
    elif status == "killed":
        line += "no answer within the deadline; the child was killed"
    else:
        line += f"the child failed: {report['error']}"
    print(line)
    return failed
