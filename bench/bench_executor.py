"""Executor: morvata.Executor against ThreadPoolExecutor and a static split, in the same run."""

import asyncio
import concurrent.futures as cf
import random
import statistics
import threading
import time

from common import REPEATS, Rounds, cores, fmt_ratio, print_table, scaled, timed_threads
from morvata import Executor


def worker_counts():
    return [n for n in (1, 2, 4, 8, 16) if n <= cores()]


def noop():
    return None


def submit_all(make, workers, n):
    def measure():
        with make(workers) as ex:
            warm(ex, workers)
            start = time.perf_counter()
            fs = [ex.submit(noop) for _ in range(n)]
            for f in fs:
                f.result()
            return time.perf_counter() - start

    return measure


def map_all(make, workers, n):
    def measure():
        with make(workers) as ex:
            warm(ex, workers)
            start = time.perf_counter()
            for _ in ex.map(abs, range(n)):
                pass
            return time.perf_counter() - start

    return measure


def spin(iterations):
    x = 0
    for i in range(iterations):
        x += i * i
    return x


def calibrate(seconds):
    """Iterations of spin() that take about `seconds` on one thread."""
    n = 1000
    while True:
        start = time.perf_counter()
        spin(n)
        took = time.perf_counter() - start
        if took > 0.01:
            return max(1, int(n * seconds / took))
        n *= 4


def static_split(workers, calls, iterations):
    """N plain threads lined up at a barrier, each running 1/N of the calls."""
    share = [calls // workers + (i < calls % workers) for i in range(workers)]
    return split_run([[iterations] * k for k in share])


def split_run(shares):
    """Seconds for one plain thread per share, started together, to spin through its costs."""

    def make(i):
        mine = shares[i]

        def body():
            for c in mine:
                spin(c)

        return body

    return timed_threads(len(shares), make)


def warm(ex, workers):
    """Every worker thread started, so that start-up is not timed."""
    for f in [ex.submit(time.sleep, 0.005) for _ in range(workers)]:
        f.result()
    if isinstance(ex, Executor):
        ex._shared.spawning.wait()


def pool_run(make, workers, calls, iterations):
    with make(workers) as ex:
        warm(ex, workers)
        start = time.perf_counter()
        for _ in ex.map(spin, [iterations] * calls):
            pass
        return time.perf_counter() - start


def cpu_bound():
    rows = []
    for label, seconds in (("25 us", 25e-6), ("250 us", 250e-6), ("2.5 ms", 2.5e-3)):
        iterations = calibrate(seconds)
        calls = max(cores() * 4, int(0.4 / seconds))
        one = statistics.median(static_split(1, calls, iterations) for _ in range(REPEATS))
        for n in worker_counts():
            r = Rounds(
                calls,
                [
                    lambda: static_split(n, calls, iterations),
                    lambda: pool_run(Executor, n, calls, iterations),
                    lambda: pool_run(cf.ThreadPoolExecutor, n, calls, iterations),
                ],
            )
            split, ours, tpe = (r.rate(i) * one / calls for i in range(3))
            rows.append([label, n, f"{split:.2f}x", f"{ours:.2f}x", f"{tpe:.2f}x", fmt_ratio(r.ratio(1, 0))])
    print_table(
        "CPU-bound pure-Python tasks (map): speedup over one thread",
        ["task", "workers", "static split", "Executor", "ThreadPoolExecutor", "Executor/split"],
        rows,
    )


def skewed_split(workers, costs):
    """The static split of the same calls: thread i runs every N-th one."""
    return split_run([costs[i::workers] for i in range(workers)])


def skewed_executor(workers, costs):
    with Executor(workers) as ex:
        warm(ex, workers)
        start = time.perf_counter()
        for f in [ex.submit(spin, c) for c in costs]:
            f.result()
        return time.perf_counter() - start


def skewed():
    rng = random.Random(7)
    base = calibrate(20e-6)
    costs = [base * rng.randint(1, 100) for _ in range(scaled(2000))]
    total = sum(costs)
    one = static_split(1, 1, total) / total  # seconds per iteration on one thread
    rows = []
    for n in worker_counts():
        bound = max(total / n, max(costs)) * one
        spans, splits = [], []
        for _ in range(REPEATS):
            spans.append(skewed_executor(n, costs))
            splits.append(skewed_split(n, costs))
        span = statistics.median(spans)
        rows.append([n, f"{span / bound:.2f}x", f"{statistics.median(splits) / bound:.2f}x"])
    print_table(
        "Skewed work (1-100x, seeded), submit: makespan / max(total/N, longest); the static split shows "
        "how far threads themselves scale",
        ["workers", "Executor", "static split"],
        rows,
    )


def latency(make, busy):
    """Median and p99 of submit-to-start and end-to-result, in ms."""
    stop = threading.Event()
    hogs = [
        threading.Thread(target=lambda: [spin(10_000) for _ in iter(stop.is_set, True)])
        for _ in range(cores() if busy else 0)
    ]
    for t in hogs:
        t.start()
    starts, ends = [], []
    try:
        with make(2) as ex:
            ex.submit(noop).result()
            for _ in range(scaled(200)):
                time.sleep(0.002)  # the workers go back to sleep
                t0 = time.perf_counter()
                began, finished = ex.submit(lambda: (time.perf_counter(), time.perf_counter())).result(), None
                finished = time.perf_counter()
                starts.append(began[0] - t0)
                ends.append(finished - began[1])
    finally:
        stop.set()
        for t in hogs:
            t.join()

    def q(xs, p):
        xs = sorted(xs)
        return xs[min(len(xs) - 1, int(p * len(xs)))] * 1e3

    return q(starts, 0.5), q(starts, 0.99), q(ends, 0.5), q(ends, 0.99)


def wakeups():
    rows = []
    for busy in (False, True):
        for name, make in (("Executor", Executor), ("ThreadPoolExecutor", cf.ThreadPoolExecutor)):
            a, b, c, d = latency(make, busy)
            rows.append(
                [
                    "every core busy" if busy else "idle",
                    name,
                    f"{a:.3f}",
                    f"{b:.3f}",
                    f"{c:.3f}",
                    f"{d:.3f}",
                ]
            )
    print_table(
        "Wake-up latency (ms): submit to an idle executor until the task starts; task end until result() returns",
        ["machine", "executor", "start p50", "start p99", "result p50", "result p99"],
        rows,
    )


def many_submitters(make, threads, n):
    def measure():
        with make(cores()) as ex:
            warm(ex, cores())

            def body():
                for f in [ex.submit(noop) for _ in range(n // threads)]:
                    f.result()

            return timed_threads(threads, lambda i: body)

    return measure


def run_in_executor(make, n):
    def measure():
        async def main():
            loop = asyncio.get_running_loop()
            if make is not None:
                loop.set_default_executor(make(cores()))
            await loop.run_in_executor(None, noop)
            start = time.perf_counter()
            await asyncio.gather(*(loop.run_in_executor(None, noop) for _ in range(n)))
            return time.perf_counter() - start

        return asyncio.run(main())

    return measure


def main():
    n = scaled(100_000)
    rows = []
    for w in worker_counts():
        r = Rounds(n, [submit_all(Executor, w, n), submit_all(cf.ThreadPoolExecutor, w, n)])
        rows.append([w, f"{r.rate(0) / 1e3:.0f} k/s", f"{r.rate(1) / 1e3:.0f} k/s", fmt_ratio(r.ratio(0, 1))])
    print_table(
        f"No-op submit of {n} tasks, then result() of all", ["workers", "Executor", "ThreadPoolExecutor", "ratio"], rows
    )

    m = scaled(1_000_000)
    w = min(4, cores())
    r = Rounds(m, [map_all(Executor, w, m), map_all(cf.ThreadPoolExecutor, w, m // 10)])
    # The stdlib peer runs a tenth of the calls (it takes over 10 s a round otherwise): rates compare.
    print_table(
        f"map() of no-op calls, {w} workers",
        ["Executor", "ThreadPoolExecutor", "ratio"],
        [[f"{r.rate(0) / 1e6:.2f} M/s", f"{r.rate(1) / 10 / 1e6:.3f} M/s", fmt_ratio(r.ratio(0, 1) * 10)]],
    )

    rows = []
    for threads in [t for t in (1, 4, 8) if t <= cores()]:
        r = Rounds(n, [many_submitters(Executor, threads, n), many_submitters(cf.ThreadPoolExecutor, threads, n)])
        rows.append([threads, f"{r.rate(0) / 1e3:.0f} k/s", f"{r.rate(1) / 1e3:.0f} k/s", fmt_ratio(r.ratio(0, 1))])
    print_table(
        "Submit (then result) from several threads into one executor",
        ["threads", "Executor", "ThreadPoolExecutor", "ratio"],
        rows,
    )

    k = scaled(10_000)
    r = Rounds(k, [run_in_executor(Executor, k), run_in_executor(None, k)])
    print_table(
        f"asyncio: {k} loop.run_in_executor calls",
        ["Executor", "default executor", "ratio"],
        [[f"{r.rate(0) / 1e3:.0f} k/s", f"{r.rate(1) / 1e3:.0f} k/s", fmt_ratio(r.ratio(0, 1))]],
    )
    cpu_bound()
    skewed()
    wakeups()
