"""Executor: morvata.Executor against ThreadPoolExecutor and a static split, in the same run."""

import asyncio
import concurrent.futures as cf
import os
import random
import statistics
import subprocess
import sys
import threading
import time
import tracemalloc

from common import REPEATS, Rounds, cores, fmt_ratio, print_table, scaled, timed_threads, warm_up
from morvata import Executor
from morvata._morvata_runtime import Channel


def worker_counts():
    """1, 2, 4, 8 and every core."""
    return sorted({n for n in (1, 2, 4, 8) if n <= cores()} | {cores()})


def noop():
    return None


def submit_all(make, workers, n):
    def measure():
        with make(workers) as ex:
            warm_up(ex, workers)
            start = time.perf_counter()
            fs = [ex.submit(noop) for _ in range(n)]
            for f in fs:
                f.result()
            return time.perf_counter() - start

    return measure


def map_all(make, workers, n):
    def measure():
        with make(workers) as ex:
            warm_up(ex, workers)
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


def pool_run(make, workers, calls, iterations):
    with make(workers) as ex:
        warm_up(ex, workers)
        start = time.perf_counter()
        for _ in ex.map(spin, [iterations] * calls):
            pass
        return time.perf_counter() - start


def cpu_bound():
    rows = []
    for label, seconds in (("5 us", 5e-6), ("25 us", 25e-6), ("250 us", 250e-6)):
        iterations = calibrate(seconds)
        calls = max(cores() * 4, int(0.2 / seconds))
        one = statistics.median(static_split(1, calls, iterations) for _ in range(REPEATS))
        for n in worker_counts():
            contenders = [
                lambda: static_split(n, calls, iterations),
                lambda: pool_run(Executor, n, calls, iterations),
            ]
            # At 5 us the stdlib's per-call cost is many times the call's: a
            # round of it takes seconds, so that row leaves it out.
            with_tpe = seconds > 5e-6
            if with_tpe:
                contenders.append(lambda: pool_run(cf.ThreadPoolExecutor, n, calls, iterations))
            r = Rounds(calls, contenders)
            split, ours = (r.rate(i) * one / calls for i in range(2))
            tpe = f"{r.rate(2) * one / calls:.2f}x" if with_tpe else "-"
            rows.append([label, n, f"{split:.2f}x", f"{ours:.2f}x", tpe, fmt_ratio(r.ratio(1, 0))])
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
        warm_up(ex, workers)
        start = time.perf_counter()
        for f in [ex.submit(spin, c) for c in costs]:
            f.result()
        return time.perf_counter() - start


def skewed():
    rng = random.Random(7)
    base = calibrate(20e-6)
    costs = [base * rng.randint(1, 100) for _ in range(scaled(600))]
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


def round_trips_on_one_core(kind, clients, n):
    """Seconds of every no-op submit+result of `clients` threads into a 2-worker pool, all on one core."""
    os.sched_setaffinity(0, {max(os.sched_getaffinity(0))})
    make = Executor if kind == "Executor" else cf.ThreadPoolExecutor
    times = [[] for _ in range(clients)]
    with make(2) as ex:
        warm_up(ex, 2)
        barrier = threading.Barrier(clients)

        def client(i):
            out = times[i]
            barrier.wait()
            for _ in range(n):
                t = time.perf_counter()
                ex.submit(noop).result()
                out.append(time.perf_counter() - t)

        threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    return sorted(x for xs in times for x in xs)


def oversubscribed():
    """Round trips with more runnable threads than cores (each kind in a child process pinned to one core)."""
    n = scaled(20_000)
    code = (
        "import sys; sys.path.insert(0, sys.argv[1]); import bench_executor as b; "
        "xs = b.round_trips_on_one_core(sys.argv[2], 3, int(sys.argv[3])); "
        "print(xs[len(xs) // 2], xs[int(len(xs) * 0.99)], xs[-1], sum(x > 0.02 for x in xs))"
    )
    here = os.path.dirname(os.path.abspath(__file__))
    runs = {"Executor": [], "ThreadPoolExecutor": []}
    for _ in range(min(3, REPEATS)):
        for kind, out in runs.items():  # in turns
            done = subprocess.run([sys.executable, "-c", code, here, kind, str(n)], capture_output=True, text=True)
            out.append([float(v) for v in done.stdout.split()])
    rows = []
    for kind, out in runs.items():
        p50, p99, worst, late = (statistics.median(col) for col in zip(*out, strict=True))
        rows.append([kind, f"{p50 * 1e6:.0f}", f"{p99 * 1e6:.0f}", f"{worst * 1e3:.2f}", f"{late:.0f}"])
    print_table(
        f"One core, 3 client threads, 2 workers: {n} no-op submit+result round trips each (medians of runs)",
        ["executor", "p50 (us)", "p99 (us)", "worst (ms)", "over 20 ms"],
        rows,
    )


def many_submitters(make, threads, n):
    def measure():
        with make(cores()) as ex:
            warm_up(ex, cores())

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


# ---- work conservation, nested waits, threads, idle CPU ---------------------


def held_behind(make, workers, instant):
    """How many instant calls, submitted right after a long one, start only after it ends."""
    with make(workers) as ex:
        warm_up(ex, workers)
        ended = []
        long_call = ex.submit(lambda: (time.sleep(0.3), ended.append(time.perf_counter())))
        starts = [f.result() for f in [ex.submit(time.perf_counter) for _ in range(instant)]]
        long_call.result()
        return sum(s >= ended[0] for s in starts)


def work_conservation():
    instant = scaled(400)
    rows = []
    for n in [w for w in (2, 4) if w <= cores()]:
        ours = max(held_behind(Executor, n, instant) for _ in range(REPEATS))
        tpe = max(held_behind(cf.ThreadPoolExecutor, n, instant) for _ in range(REPEATS))
        rows.append([n, instant, ours, tpe])
    print_table(
        f"Work conservation: of {instant} instant calls submitted after one 0.3 s call, how many start only after "
        f"it ends (worst of {REPEATS}; 0 is right)",
        ["workers", "calls", "Executor", "ThreadPoolExecutor"],
        rows,
    )


LEAF = None  # spin() iterations of a leaf call, set by the child from its argument


def leaf(_=None):
    return spin(LEAF)


def nested_map(ex, outer):
    """`outer` tasks, each waiting on a map and a submit of the same executor."""

    def task(_):
        return sum(ex.map(leaf, range(20))) + ex.submit(leaf).result()

    return sum(f.result() for f in [ex.submit(task, i) for i in range(outer)])


def tree_sum(ex, depth):
    """A divide-and-conquer sum: each node submits both halves and waits for them."""
    if depth == 0:
        return leaf()
    left = ex.submit(tree_sum, ex, depth - 1)
    right = ex.submit(tree_sum, ex, depth - 1)
    return left.result() + right.result()


class _Serial:
    """One thread doing the same work inline: the baseline for speedups."""

    def submit(self, fn, *args):
        f = cf.Future()
        f.set_result(fn(*args))
        return f

    def map(self, fn, *iterables):
        return map(fn, *iterables, strict=False)


def nested_once(kind, workers, scenario, leaf_iterations):
    """Seconds for one run of a nested scenario (run in a child process, which a deadlock cannot stall)."""
    global LEAF
    LEAF = leaf_iterations
    run = (lambda ex: nested_map(ex, 16)) if scenario == "nested map" else (lambda ex: tree_sum(ex, 12))
    if kind == "serial":
        start = time.perf_counter()
        run(_Serial())
        return time.perf_counter() - start
    make = Executor if kind == "Executor" else cf.ThreadPoolExecutor
    with make(workers) as ex:
        warm_up(ex, workers)
        start = time.perf_counter()
        run(ex)
        return time.perf_counter() - start


def in_child(kind, workers, scenario, leaf_iterations, deadline):
    """Median seconds of `nested_once` over runs in child processes, or None if one missed the deadline."""
    code = (
        "import sys; sys.path.insert(0, sys.argv[1]); import bench_executor as b; "
        "print(b.nested_once(sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5])))"
    )
    here = os.path.dirname(os.path.abspath(__file__))
    times = []
    # Three runs: each is a child process of its own, which costs more than the run.
    for _ in range(min(3, REPEATS) if kind != "ThreadPoolExecutor" else 1):
        args = [sys.executable, "-c", code, here, kind, str(workers), scenario, str(leaf_iterations)]
        try:
            out = subprocess.run(args, capture_output=True, text=True, timeout=deadline, check=True)
        except subprocess.TimeoutExpired:
            return None
        times.append(float(out.stdout.split()[-1]))
    return statistics.median(times)


def nested_waits():
    leaf_iterations = calibrate(100e-6)
    rows = []
    for scenario in ("nested map", "tree sum"):
        serial = in_child("serial", 1, scenario, leaf_iterations, 60)
        for n in worker_counts():
            if n not in (1, 2, 4, cores()):
                continue
            ours = in_child("Executor", n, scenario, leaf_iterations, max(3.0, 20 * serial))
            tpe = in_child("ThreadPoolExecutor", n, scenario, leaf_iterations, max(2.0, 3 * serial))
            rows.append(
                [
                    scenario,
                    n,
                    "deadlocked" if ours is None else f"{ours * 1e3:.0f} ms",
                    "-" if ours is None else f"{serial / ours:.2f}x",
                    "deadlocked" if tpe is None else f"{tpe * 1e3:.0f} ms",
                ]
            )
    print_table(
        "Nested waits: 16 tasks each waiting on map(20 calls) and a submit; a tree sum of depth 12 (each node "
        "submits both halves and waits); 100 us leaves; speedup over one thread; each run in a child process with a "
        "deadline",
        ["scenario", "workers", "Executor", "speedup", "ThreadPoolExecutor"],
        rows,
    )


def threads_started(make, workers):
    before = threading.active_count()
    with make(workers) as ex:
        ex.submit(noop).result()
        time.sleep(0.3)  # what starts in the background has started
        return threading.active_count() - before


def idle_cpu(make, workers):
    """Share of one core the process uses over 1 s while a warm pool of `workers` is parked."""
    with make(workers) as ex:
        warm_up(ex, workers)
        cpu, wall = time.process_time(), time.perf_counter()
        time.sleep(1.0)
        return (time.process_time() - cpu) / (time.perf_counter() - wall)


def footprint():
    rows = [
        [
            "threads started by a 1000-worker executor for one call",
            threads_started(Executor, 1000),
            threads_started(cf.ThreadPoolExecutor, 1000),
        ],
        [
            f"CPU of a parked {cores()}-worker pool over 1 s (% of a core)",
            f"{idle_cpu(Executor, cores()) * 100:.2f}",
            f"{idle_cpu(cf.ThreadPoolExecutor, cores()) * 100:.2f}",
        ],
    ]
    print_table("Footprint", ["measure", "Executor", "ThreadPoolExecutor"], rows)


# ---- the per-call goals: each figure beside its peer and its goal, in one run -------


class _Small:
    """The floor's object: as small as a Python object with a class of its own gets."""

    __slots__ = ()


def floor(n):
    """One small object made, pushed on a queue (the executor's) and kept in a list, per call; one thread."""

    def measure():
        queue = Channel(0)
        send = queue.send_nowait
        kept = []
        keep = kept.append
        start = time.perf_counter()
        for _ in range(n):
            o = _Small()
            send(o)
            keep(o)
        took = time.perf_counter() - start
        while len(queue):
            queue.recv_nowait()
        return took

    return measure


def mark(met):
    return "yes" if met else "NO"


def submit_goals():
    n = scaled(20_000)
    rows = []
    for w, goal in ((1, 8.0), (4, 20.0)):
        if w > cores():
            continue
        r = Rounds(n, [floor(n), submit_all(Executor, w, n), submit_all(cf.ThreadPoolExecutor, w, n)])
        us = [1e6 / r.rate(i) for i in range(3)]
        over_floor = r.ratio(0, 1)  # the floor's rate over ours: our time in floors
        vs_tpe = r.ratio(1, 2)
        floor_goal = "<= 1.50x" if w == 4 else "-"
        rows.append(
            [
                w,
                f"{us[0]:.2f}",
                f"{us[1]:.2f}",
                f"{us[2]:.2f}",
                f"{over_floor:.2f}x",
                floor_goal,
                f"{vs_tpe:.1f}x",
                f">= {goal:.0f}x",
                mark(vs_tpe >= goal and (w != 4 or over_floor <= 1.5)),
            ]
        )
    print_table(
        f"Goal: no-op submit + result() per call (us; {n} submits, then every result; floor: one small object + "
        "one queue push + one list append)",
        ["workers", "floor", "Executor", "ThreadPoolExecutor", "Executor/floor", "goal", "TPE/Executor", "goal", "met"],
        rows,
    )


def submitters_into(make, workers, threads, n):
    """Seconds for `threads` threads, started together, each to submit n/threads no-op calls then wait for them."""

    def measure():
        with make(workers) as ex:
            warm_up(ex, workers)

            def body():
                for f in [ex.submit(noop) for _ in range(n // threads)]:
                    f.result()

            return timed_threads(threads, lambda i: body)

    return measure


def submitter_goals():
    n = scaled(80_000)
    rows = []
    for threads in (1, 2, 4, 8):
        r = Rounds(n, [submitters_into(Executor, 8, threads, n), submitters_into(cf.ThreadPoolExecutor, 8, threads, n)])
        ours = r.rate(0)
        rows.append(
            [
                threads,
                f"{ours / 1e3:.0f} k/s",
                f"{r.rate(1) / 1e3:.0f} k/s",
                fmt_ratio(r.ratio(0, 1)),
                ">= 1000 k/s" if threads == 8 else "-",
                mark(ours >= 1e6) if threads == 8 else "-",
            ]
        )
    print_table(
        f"Goal: {n} no-op submit + result() from several threads into 8 workers (calls/s in all)",
        ["submitters", "Executor", "ThreadPoolExecutor", "ratio", "goal", "met"],
        rows,
    )


def submit_run(workers, calls, iterations):
    def measure():
        with Executor(workers) as ex:
            warm_up(ex, workers)
            start = time.perf_counter()
            for f in [ex.submit(spin, iterations) for _ in range(calls)]:
                f.result()
            return time.perf_counter() - start

    return measure


def fine_grained_goals():
    rows = []
    for label, seconds, goals in (("5 us", 5e-6, (0.95, 0.8)), ("1 us", 1e-6, (0.8, None))):
        iterations = calibrate(seconds)
        calls = scaled(int(0.2 / seconds))
        for n in (2, 4, 8):
            if n > cores():
                continue
            r = Rounds(
                calls,
                [
                    lambda: static_split(n, calls, iterations),
                    lambda: pool_run(Executor, n, calls, iterations),
                    submit_run(n, calls, iterations),
                ],
            )
            by_map, by_submit = r.ratio(1, 0), r.ratio(2, 0)
            map_goal, submit_goal = goals
            met = by_map >= map_goal and (submit_goal is None or by_submit >= submit_goal)
            rows.append(
                [
                    label,
                    n,
                    f"{r.rate(0) / 1e3:.0f} k/s",
                    f"{by_map:.2f}x",
                    f">= {map_goal:.2f}x",
                    f"{by_submit:.2f}x",
                    "-" if submit_goal is None else f">= {submit_goal:.2f}x",
                    mark(met),
                ]
            )
    print_table(
        "Goal: fine-grained CPU-bound calls (about 0.2 s of work in all): Executor.map and submit against the static "
        "split (N plain threads lined up at a barrier, 1/N of the calls each), in turns",
        ["call", "workers", "static split", "map/split", "goal", "submit/split", "goal", "met"],
        rows,
    )


def queued_bytes(make, n):
    """Bytes traced per call queued behind a busy worker (the futures kept in a list made before the count)."""
    with make(1) as ex:
        gate = threading.Event()
        busy = ex.submit(gate.wait, 60)
        kept = [None] * n
        tracemalloc.start()
        before = tracemalloc.get_traced_memory()[0]
        for i in range(n):
            kept[i] = ex.submit(noop)
        after = tracemalloc.get_traced_memory()[0]
        tracemalloc.stop()
        gate.set()
        busy.result()
        for f in kept:
            f.result()
        return (after - before) / n


def memory_and_wake_up_goals():
    n = scaled(20_000)
    ours = statistics.median(queued_bytes(Executor, n) for _ in range(3))
    tpe = statistics.median(queued_bytes(cf.ThreadPoolExecutor, n) for _ in range(3))
    rows = [["memory per queued call (bytes)", f"{ours:.0f}", f"{tpe:.0f}", "<= 150", mark(ours <= 150)]]
    wake = {}
    for _ in range(3):  # in turns
        for name, make in (("Executor", Executor), ("ThreadPoolExecutor", cf.ThreadPoolExecutor)):
            wake.setdefault(name, []).append(latency(make, False)[0])
    a, b = statistics.median(wake["Executor"]), statistics.median(wake["ThreadPoolExecutor"])
    rows.append(["wake-up of a parked worker, p50 (us)", f"{a * 1e3:.0f}", f"{b * 1e3:.0f}", "<= 50", mark(a <= 0.05)])
    print_table(
        "Goal: memory per queued call; submit to a parked executor until its call starts",
        ["measure", "Executor", "ThreadPoolExecutor", "goal", "met"],
        rows,
    )


def goals():
    submit_goals()
    submitter_goals()
    fine_grained_goals()
    memory_and_wake_up_goals()


def main(part=None):
    if part == "goals":
        goals()
        return
    goals()
    n = scaled(20_000)
    rows = []
    for w in worker_counts():
        r = Rounds(n, [submit_all(Executor, w, n), submit_all(cf.ThreadPoolExecutor, w, n)])
        rows.append([w, f"{r.rate(0) / 1e3:.0f} k/s", f"{r.rate(1) / 1e3:.0f} k/s", fmt_ratio(r.ratio(0, 1))])
    print_table(
        f"No-op submit of {n} tasks, then result() of all", ["workers", "Executor", "ThreadPoolExecutor", "ratio"], rows
    )

    m = scaled(500_000)
    w = min(4, cores())
    r = Rounds(m, [map_all(Executor, w, m), map_all(cf.ThreadPoolExecutor, w, m // 50)])
    # The stdlib peer runs a fiftieth of the calls (it takes over 10 s a round otherwise): rates compare.
    print_table(
        f"map() of no-op calls, {w} workers",
        ["Executor", "ThreadPoolExecutor", "ratio"],
        [[f"{r.rate(0) / 1e6:.2f} M/s", f"{r.rate(1) / 50 / 1e6:.3f} M/s", fmt_ratio(r.ratio(0, 1) * 50)]],
    )

    rows = []
    k = scaled(10_000)
    for threads in [t for t in (1, 4, 8) if t <= cores()]:
        r = Rounds(k, [many_submitters(Executor, threads, k), many_submitters(cf.ThreadPoolExecutor, threads, k)])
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
    oversubscribed()
    work_conservation()
    nested_waits()
    footprint()
