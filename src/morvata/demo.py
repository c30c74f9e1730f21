"""``python -m morvata.demo``: the executor rendering a Mandelbrot set, against what users would pick instead.

The image is cut into square tiles, one task each. Tiles inside the set cost
the full iteration count and tiles outside almost nothing, so the tasks are
uneven and load balance shows. Three measurements:

- the default tiles (2x2 pixels, tens of microseconds a task) at 1, 2, 4, ...
  workers: where the cost of handing a call to a worker matters;
- a task-size sweep at the top worker count: the same image cut into tiles from
  1x1 to 64x64 pixels (a few microseconds to tens of milliseconds a task);
- a recursive render: a tile whose border has a single escape count is filled,
  any other is split in four, and the quarters are submitted to the same
  executor and waited for. On ``ThreadPoolExecutor`` that deadlocks once every
  worker waits, so that attempt runs in a child process with a deadline.

Timings: every pool is started (all its workers running, then parked) before
its clock starts; the contenders take turns, run by run; a run renders the
image as many times as fit in ``--min-time`` seconds (at least once) and a
figure is the median over ``--runs`` runs of the time per render. Progress bars
move between runs, never inside one. Every render must match the one-thread
render pixel for pixel, or the demo fails.

Optional: ``tqdm`` draws the progress bars, ``matplotlib`` the speedup plots.
Without them the tables are still printed.
"""

import argparse
import concurrent.futures as cf
import hashlib
import itertools
import json
import os
import statistics
import struct
import subprocess
import sys
import threading
import time
import zlib

from . import _morvata_runtime
from .executor import Executor

# ---- the workload ---------------------------------------------------------------

# The view: the whole set, with the bulb and the cardioid in the middle; the
# image's height is four fifths of its width, the view's own proportions.
X_MIN, X_MAX, Y_MIN, Y_MAX = -2.2, 0.8, -1.2, 1.2


def render_tile(job):
    """Escape counts (0 inside the set, else 1..255) of one tile's pixels, row by row, as bytes.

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


def make_tiles(width, height, side, max_iter):
    """Square tiles of `side` pixels (cut short at the right and bottom edges), in row-major order."""
    return [
        (width, height, max_iter, x, y, min(x + side, width), min(y + side, height))
        for y in range(0, height, side)
        for x in range(0, width, side)
    ]


def assemble(tiles, results, width, height):
    """The whole image's escape counts, row by row."""
    image = bytearray(width * height)
    for (_, _, _, x0, y0, x1, y1), pixels in zip(tiles, results):
        w = x1 - x0
        for row in range(y1 - y0):
            start = (y0 + row) * width + x0
            image[start : start + w] = pixels[row * w : (row + 1) * w]
    return bytes(image)


def digest(pixels):
    return hashlib.sha256(pixels).hexdigest()


def write_png(path, image, width, height):
    """A colour PNG of the escape counts, written with zlib alone."""
    palette = bytearray()
    for n in range(256):
        if n == 0:
            palette += b"\x00\x00\x00"
        else:
            t = (n % 64) / 64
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


# ---- the recursive render -----------------------------------------------------------

# Tiles with a side at most this long are rendered pixel by pixel.
LEAF_SIDE = 12


def subdivide(job, split):
    """The tile's escape counts, by recursive subdivision.

    A tile whose border has a single escape count is filled with it (the set
    and its escape bands have no holes at this scale); any other is cut in four
    and ``split(quarters)`` returns the quarters' counts, in order.
    """
    width, height, max_iter, x0, y0, x1, y1 = job
    w, h = x1 - x0, y1 - y0
    if w <= LEAF_SIDE or h <= LEAF_SIDE:
        return render_tile(job)
    border = b"".join(
        render_tile((width, height, max_iter, *edge))
        for edge in (
            (x0, y0, x1, y0 + 1),  # the top row
            (x0, y1 - 1, x1, y1),  # the bottom row
            (x0, y0 + 1, x0 + 1, y1 - 1),  # the left column between them
            (x1 - 1, y0 + 1, x1, y1 - 1),  # the right column
        )
    )
    if border.count(border[:1]) == len(border):
        return border[:1] * (w * h)
    mx, my = x0 + w // 2, y0 + h // 2
    a, b, c, d = split(
        [
            (width, height, max_iter, x0, y0, mx, my),
            (width, height, max_iter, mx, y0, x1, my),
            (width, height, max_iter, x0, my, mx, y1),
            (width, height, max_iter, mx, my, x1, y1),
        ]
    )
    wl, wr = mx - x0, x1 - mx
    rows = [a[r * wl : (r + 1) * wl] + b[r * wr : (r + 1) * wr] for r in range(my - y0)]
    rows += [c[r * wl : (r + 1) * wl] + d[r * wr : (r + 1) * wr] for r in range(y1 - my)]
    return b"".join(rows)


def subdivide_serially(job):
    return subdivide(job, lambda quarters: [subdivide_serially(q) for q in quarters])


class Abandoned(Exception):
    """The recursive render was given up: its calls stopped making progress."""


class Nested:
    """One recursive render on an executor: each call submits its quarters to it and waits for them.

    The waits look every few milliseconds whether the render was abandoned, so
    that a render stuck in its waits can be unwound; `steps` counts the calls
    made, `blocked` the calls waiting longer than a look, for telling a stuck
    render from a slow one (a futex-based wait group as an atomic counter: a
    contended ``threading.Lock`` would cost a timed render tens of milliseconds).
    """

    POLL = 0.05

    def __init__(self, executor):
        self.executor = executor
        self.abandoned = False
        self.steps = itertools.count()
        self._blocked = _morvata_runtime.WaitGroup()

    @property
    def blocked(self):
        return self._blocked.count

    def call(self, job):
        next(self.steps)
        return subdivide(job, self.split)

    def split(self, quarters):
        futures = [self.executor.submit(self.call, q) for q in quarters]
        # Waited for last first: on Executor a waiting worker has the quarter
        # it waits for run first by a spare worker, from the back, while
        # idle workers take the first ones from the front of the queue; by
        # the time it reaches those, they have had the longest to finish.
        return [self.wait(f) for f in reversed(futures)][::-1]

    def wait(self, future):
        try:
            return future.result(timeout=self.POLL)
        except cf.TimeoutError:
            pass
        self._blocked.add(1)
        try:
            while True:
                if self.abandoned:
                    raise Abandoned
                try:
                    return future.result(timeout=self.POLL)
                except cf.TimeoutError:
                    pass
        finally:
            self._blocked.done()

    def render(self, job, stall=2.0):
        """The image's counts; raises Abandoned (and is spent) when no call started for `stall` seconds."""
        root = self.executor.submit(self.call, job)
        last, last_change = None, time.monotonic()
        while True:
            try:
                return root.result(timeout=self.POLL)
            except cf.TimeoutError:
                pass
            now = time.monotonic()
            steps = self.progress()
            if steps != last:
                last, last_change = steps, now
            if now - last_change > stall:
                self.abandoned = True
                try:
                    root.result(timeout=10 * self.POLL + 5)  # the waits unwind
                except Abandoned, cf.TimeoutError:
                    pass
                raise Abandoned

    def progress(self):
        # The count's value without a step of its own: its repr holds it.
        return repr(self.steps)


def recursive_attempt_in_child(workers, width, height, max_iter, stall, limit=20.0):
    """Runs the recursive render on a ThreadPoolExecutor; prints one JSON line; ends the process.

    Run in a child interpreter: a deadlocked pool's threads never end, and
    ``os._exit`` leaves them behind instead of waiting for them at exit (also
    after an exception or Ctrl-C). Gives up after `limit` seconds.
    """
    report = {"status": "failed", "error": "interrupted"}
    try:
        pool = cf.ThreadPoolExecutor(workers)
        nested = Nested(pool)
        start = time.perf_counter()
        root = pool.submit(nested.call, (width, height, max_iter, 0, 0, width, height))
        last, last_change = None, time.monotonic()
        while True:
            try:
                pixels = root.result(timeout=0.02)
                report = {"status": "done", "seconds": time.perf_counter() - start, "digest": digest(pixels)}
                break
            except cf.TimeoutError:
                pass
            now = time.monotonic()
            steps = nested.progress()
            if steps != last:
                last, last_change = steps, now
            # Every worker waits on a call that only a free worker could start.
            deadlock = nested.blocked >= workers and now - last_change > 0.25
            if deadlock or now - last_change > stall or time.perf_counter() - start > limit:
                report = {
                    "status": "deadlock" if deadlock else "stalled",
                    "seconds": time.perf_counter() - start,
                    "blocked": nested.blocked,
                    "queued": pool._work_queue.qsize(),
                }
                break
    except BaseException as e:
        report = {"status": "failed", "error": f"{type(e).__name__}: {e}"}
    finally:
        sys.stdout.write(json.dumps(report) + "\n")
        sys.stdout.flush()
        os._exit(0)


def start_recursive_children(worker_counts, width, height, max_iter, stall):
    code = (
        "import sys\n"
        "from morvata.demo import recursive_attempt_in_child as run\n"
        "run(*map(int, sys.argv[1:5]), float(sys.argv[5]))\n"
    )
    return {
        n: subprocess.Popen(
            [sys.executable, "-c", code, str(n), str(width), str(height), str(max_iter), str(stall)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for n in worker_counts
    }


def collect_recursive_child(proc, deadline):
    """The child's report, or a report of its being killed at the deadline."""
    try:
        out, err = proc.communicate(timeout=max(0.1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        return {"status": "killed"}
    for line in out.splitlines():
        try:
            return json.loads(line)
        except ValueError:
            continue
    return {"status": "failed", "error": (err.strip().splitlines() or ["no output"])[-1]}


# ---- contenders -------------------------------------------------------------------
#
# Each contender is built with its worker count, starts all its workers at
# once (so that none is started inside a timed run), renders a list of tiles
# as often as asked, and is closed at the end.


def start_workers(executor, workers):
    """Has `executor` start `workers` workers: each call holds one until all have started."""
    list(executor.map(time.sleep, [0.02] * workers))


class Serial:
    label = "one thread"

    def __init__(self, workers):
        pass

    def render(self, tiles):
        return [render_tile(t) for t in tiles]

    def close(self):
        pass


class ThreadPoolMap:
    label = "ThreadPoolExecutor.map"

    def __init__(self, workers):
        self.pool = cf.ThreadPoolExecutor(workers)
        start_workers(self.pool, workers)

    def render(self, tiles):
        return list(self.pool.map(render_tile, tiles))

    def close(self):
        self.pool.shutdown()


def map_chunksize(tasks, workers):
    """A sixteenth of each worker's share, as ``Executor.map`` picks by itself."""
    return max(1, tasks // (16 * workers))


class ProcessPoolMap:
    label = "ProcessPoolExecutor.map"

    def __init__(self, workers):
        self.workers = workers
        self.pool = cf.ProcessPoolExecutor(workers)
        start_workers(self.pool, workers)

    def render(self, tiles):
        return list(self.pool.map(render_tile, tiles, chunksize=map_chunksize(len(tiles), self.workers)))

    def close(self):
        self.pool.shutdown()


class ExecutorMap:
    label = "Executor.map"

    def __init__(self, workers):
        self.pool = Executor(workers)
        start_workers(self.pool, workers)

    def render(self, tiles):
        return list(self.pool.map(render_tile, tiles))

    def close(self):
        self.pool.shutdown()


class ExecutorSubmit(ExecutorMap):
    label = "Executor.submit"

    def render(self, tiles):
        futures = [self.pool.submit(render_tile, t) for t in tiles]
        return [f.result() for f in futures]


class StaticSplit:
    """Plain threads, each rendering every n-th tile: no queue at all, the ceiling for the executors.

    The threads start once and park on a futex event before each render's clock
    starts; the render sets it and waits for all of them on a wait group.
    """

    label = "threads, static split"

    class Job:
        __slots__ = ("tiles", "go", "done", "parts")

        def __init__(self, tiles, workers):
            self.tiles = tiles
            self.go = _morvata_runtime.Event()
            self.done = _morvata_runtime.WaitGroup()
            self.done.add(workers)
            # A list per thread: the threads never write to one shared list,
            # whose lock they would contend for as they finish together.
            self.parts = [[] for _ in range(workers)]

    def __init__(self, workers):
        self.workers = workers
        # Each thread is handed the first job; the next job is published before
        # the current one is released, and a thread reads it before it says it
        # is done: none can miss one or skip one (reading the first job itself,
        # a slow-starting thread could find the second).
        self.next = self.Job(None, workers)
        self.threads = [threading.Thread(target=self.run, args=(i, self.next), daemon=True) for i in range(workers)]
        for t in self.threads:
            t.start()

    def run(self, i, job):
        while True:
            job.go.wait()
            if job.tiles is None:
                return
            job.parts[i].extend([render_tile(t) for t in job.tiles[i :: self.workers]])
            following = self.next
            job.done.done()
            job = following

    def render(self, tiles):
        job, self.next = self.next, self.Job(None, self.workers)
        job.tiles = tiles
        job.go.set()
        job.done.wait()
        results = [None] * len(tiles)
        for i, part in enumerate(job.parts):
            results[i :: self.workers] = part
        return results

    def close(self):
        self.next.go.set()
        for t in self.threads:
            t.join()


CONTENDERS = {
    "serial": Serial,
    "threadpool": ThreadPoolMap,
    "processpool": ProcessPoolMap,
    "map": ExecutorMap,
    "submit": ExecutorSubmit,
    "threads": StaticSplit,
}


class Mismatch(Exception):
    """A contender rendered a different image from the one-thread render."""


def timed_renders(render, min_time):
    """Calls `render` until `min_time` seconds have passed (at least once): the renders, and the seconds per render."""
    renders = []
    start = time.perf_counter()
    while True:
        renders.append(render())
        elapsed = time.perf_counter() - start
        if elapsed >= min_time:
            return renders, elapsed / len(renders)


def measure(names, workers, tiles, reference, runs, min_time, progress):
    """Median seconds per render and renders per run of each contender, taking turns run by run.

    Every pool is started and warmed on a few tiles first, and left to park.
    Raises Mismatch when a render differs from `reference`.
    """
    pools = {}
    try:
        for name in names:
            pools[name] = CONTENDERS[name](workers)
        warm = tiles[: 4 * workers]
        for name, pool in pools.items():
            if pool.render(warm) != reference[: len(warm)]:
                raise Mismatch(name)
        samples = {name: [] for name in names}
        passes = {name: [] for name in names}
        for _ in range(runs):
            for name, pool in pools.items():
                time.sleep(0.01)  # the workers park again
                renders, per_render = timed_renders(lambda: pool.render(tiles), min_time)
                samples[name].append(per_render)
                passes[name].append(len(renders))
                for pixels in renders:
                    if pixels != reference:
                        raise Mismatch(name)
                del renders
                progress(name)
        return {name: (statistics.median(samples[name]), min(passes[name]), sum(passes[name])) for name in names}
    finally:
        for pool in pools.values():
            pool.close()


def measure_recursive(workers, job, expected, runs, min_time, progress):
    """Median seconds per recursive render on an Executor with `workers` workers, and the spare
    workers it started for waiting ones; None if it got stuck."""
    with Executor(workers) as ex:
        start_workers(ex, workers)
        nested = Nested(ex)
        try:
            if nested.render(job) != expected:
                raise Mismatch("recursive")
            time.sleep(0.05)
            samples = []
            for _ in range(runs):
                time.sleep(0.01)  # the workers park again
                renders, per_render = timed_renders(lambda: nested.render(job), min_time)
                samples.append(per_render)
                if any(pixels != expected for pixels in renders):
                    raise Mismatch("recursive")
                progress("recursive")
        except Abandoned:
            return None
        stats = ex.stats()
    return statistics.median(samples), stats.spares


def measure_recursive_serially(job, runs, min_time):
    samples = []
    for _ in range(runs):
        count, start = 0, time.perf_counter()
        while True:
            pixels = subdivide_serially(job)
            count += 1
            elapsed = time.perf_counter() - start
            if elapsed >= min_time:
                break
        samples.append(elapsed / count)
    return statistics.median(samples), pixels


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
        help="a small image, 1 and 2 workers, three tile sizes and short runs: a check that everything works",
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


def print_table(header, rows, left=1):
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


def plot(path, sweep, sweep_workers, scaling, workers):
    """Two panels: speedup against task size (log x) at the top count, and against workers."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (left, right) = plt.subplots(1, 2, figsize=(12, 4.8), dpi=110)
    for label, points in sweep.items():
        xs = sorted(points)
        left.plot(xs, [points[x] for x in xs], marker="o", label=label)
    left.axhline(sweep_workers, color="0.8", linestyle="--", label="ideal")
    left.set_xscale("log")
    left.set_xlabel("mean time per task on one thread (seconds)")
    left.set_ylabel("speedup over one thread")
    left.set_title(f"task size, {sweep_workers} workers")
    right.plot(workers, workers, color="0.8", linestyle="--", label="ideal")
    for label, points in scaling.items():
        xs = sorted(points)
        right.plot(xs, [points[x] for x in xs], marker="o", label=label)
    right.set_xscale("log", base=2)
    right.set_xticks(workers, [str(w) for w in workers])
    right.set_xlabel("workers")
    right.set_ylabel("speedup over one thread")
    right.set_title("workers")
    for ax in (left, right):
        ax.grid(True, alpha=0.3)
        ax.legend(fontsize="small")
    fig.suptitle("Mandelbrot tiles on free-threaded CPython")
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    width, height = args.size, max(1, args.size * 4 // 5)
    top = max(args.workers)
    names = args.contenders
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
    print(
        f"Mandelbrot {width}x{height}, up to {args.max_iter} iterations a pixel; {cores()} cores, "
        f"GIL enabled: {sys._is_gil_enabled()}"
    )
    print(
        f"Each figure is the median of {args.runs} runs; a run renders the image as many times as fit "
        f"in {args.min_time:g} s (at least once). Pools are started and their workers parked before the clock."
    )

    def bar(label, total):
        if make_bar is None:
            return (lambda name: None), (lambda: None)
        return make_bar(label, total)

    # The reference render, one thread, and each tile size's tiles.
    reference_image = render_tile((width, height, args.max_iter, 0, 0, width, height))
    tilings = {}
    for side in args.sweep:
        tiles = make_tiles(width, height, side, args.max_iter)
        pixels = [render_tile(t) for t in tiles]
        if assemble(tiles, pixels, width, height) != reference_image:
            print(f"error: the {side}x{side} tiles rendered a different image", file=sys.stderr)
            return 1
        tilings[side] = (tiles, pixels)

    # (contender, workers, side) -> (seconds per render, renders per run)
    figures = {}
    renders = 0
    groups = [(side, top) for side in args.sweep] + [(args.tile, n) for n in args.workers if n != top]
    try:
        for side, n in groups:
            tiles, reference = tilings[side]
            group = [name for name in names if name != "serial" or n == top]
            step, close = bar(f"{side}x{side} tiles, {n} workers", args.runs * len(group))
            try:
                result = measure(group, n, tiles, reference, args.runs, args.min_time, step)
            finally:
                close()
            for name, value in result.items():
                figures[name, n, side] = value
                renders += value[2]
    except Mismatch as e:
        print(f"error: {CONTENDERS[str(e)].label} rendered a different image", file=sys.stderr)
        return 1

    def base(side):
        return figures.get(("serial", top, side), (None,))[0]

    tiles = tilings[args.tile][0]
    mean_task = base(args.tile) / len(tiles) if base(args.tile) else None
    print(
        f"\nTiles of {args.tile}x{args.tile} pixels: {len(tiles)} tasks"
        + (f" of {fmt_time(mean_task)} on average (one thread)" if mean_task else "")
    )
    rows = []
    for name in names:
        for n in [1] if name == "serial" else args.workers:
            key = (name, top if name == "serial" else n, args.tile)
            if key not in figures:
                continue
            t, passes, _ = figures[key]
            tpe = figures.get(("threadpool", n, args.tile))
            rows.append(
                [
                    CONTENDERS[name].label,
                    "1" if name == "serial" else n,
                    fmt_time(t),
                    passes,
                    f"{base(args.tile) / t:.2f}x" if base(args.tile) else "-",
                    f"{tpe[0] / t:.2f}x" if tpe and name != "serial" else "-",
                ]
            )
    print_table(["contender", "workers", "per render", "renders/run", "vs one thread", "vs ThreadPoolExecutor"], rows)
    if "processpool" in names:
        print("(ProcessPoolExecutor.map is given a chunksize of a sixteenth of each worker's share, as Executor.map")
        print(" picks by itself: with the default of 1, every tile travels to a process and back on its own)")

    sweep_rows, sweep_series = [], {}
    if base(args.tile) is not None and len(args.sweep) > 1:
        print(f"\nTask-size sweep at {top} workers: speedup over one thread")
        others = [name for name in names if name != "serial"]
        for side in args.sweep:
            serial = base(side)
            task = serial / len(tilings[side][0])
            row = [f"{side}x{side}", len(tilings[side][0]), fmt_time(task)]
            for name in others:
                speedup = serial / figures[name, top, side][0]
                sweep_series.setdefault(CONTENDERS[name].label, {})[task] = speedup
                row.append(f"{speedup:.2f}x")
            sweep_rows.append(row)
        print_table(["tiles", "tasks", "per task", *(CONTENDERS[n].label for n in others)], sweep_rows)

    recursive_failed = False
    if not args.no_recursive:
        recursive_failed = recursive_section(args, width, height, reference_image, bar)

    print(
        f"\nall {renders} timed renders identical to the one-thread render (sha256 {digest(reference_image)[:16]}...)"
    )

    if not args.no_plot:
        os.makedirs(args.out, exist_ok=True)
        image_path = os.path.join(args.out, "mandelbrot.png")
        write_png(image_path, reference_image, width, height)
        print(f"\nwrote {image_path}")
        if can_plot:
            scaling = {}
            for (name, n, side), (t, *_) in figures.items():
                if side == args.tile and name != "serial" and base(side):
                    scaling.setdefault(CONTENDERS[name].label, {})[n] = base(side) / t
            plot_path = os.path.join(args.out, "speedup.png")
            plot(plot_path, sweep_series, top, scaling, args.workers)
            print(f"wrote {plot_path}")
    return 1 if recursive_failed else 0


def recursive_section(args, width, height, reference_image, bar):
    """Times the recursive render on Executor and tries it on ThreadPoolExecutor; True if a render differed."""
    job = (width, height, args.max_iter, 0, 0, width, height)
    print(
        "\nRecursive render: a tile whose border has one escape count is filled, any other split in four "
        f"(tiles of {LEAF_SIDE} pixels or less are rendered); the quarters are submitted to the same executor "
        "and waited for"
    )
    # The ThreadPoolExecutor attempts come first, side by side in children,
    # and are over (a deadlock is seen within a second) before any clock starts.
    children = start_recursive_children(args.workers, width, height, args.max_iter, stall=2.0)
    try:
        deadline = time.monotonic() + 30
        attempts = {n: collect_recursive_child(proc, deadline) for n, proc in children.items()}
    finally:
        for proc in children.values():
            if proc.poll() is None:
                proc.kill()
                proc.communicate()

    serial, expected = measure_recursive_serially(job, args.runs, args.min_time)
    differ = sum(a != b for a, b in zip(expected, reference_image))
    print(
        f"one thread: {fmt_time(serial)} a render; it differs from the plain render in {differ} of "
        f"{len(expected)} pixels"
    )
    failed = False
    rows = []
    for n in args.workers:
        step, close = bar(f"recursive, {n} workers", args.runs)
        try:
            measured = measure_recursive(n, job, expected, args.runs, args.min_time, step)
        except Mismatch:
            print(f"error: the recursive render on Executor({n}) differs from its one-thread render", file=sys.stderr)
            failed = True
            continue
        finally:
            close()
        if measured is None:
            rows.append(["Executor", n, "stuck (no call started for 2 s)", "-", "-", "-"])
        else:
            t, spares = measured
            rows.append(["Executor", n, fmt_time(t), f"{serial / t:.2f}x", f"{serial / t / n:.2f}", spares])
    print_table(["executor", "workers", "per render", "vs one thread", "per worker", "spare workers"], rows)
    for n, report in attempts.items():
        status, seconds = report["status"], report.get("seconds", 0.0)
        line = f"ThreadPoolExecutor({n}): "
        if status == "done":
            same = report["digest"] == digest(expected)
            failed |= not same
            line += f"{fmt_time(seconds)} (one try), {serial / seconds:.2f}x" + ("" if same else ", a different image!")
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


if __name__ == "__main__":
    sys.exit(main())
