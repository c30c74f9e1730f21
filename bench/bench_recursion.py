"""Recursion that waits on its own executor: the tree sum and a chain of waits, at every worker count.

The tree sum (depth 12, 4,096 leaves of about 100 us) submits both halves at
every node and waits for them, through futures and through task groups. Its
ceiling is the static split of the same leaves over N plain threads; its
goal is a speedup of at least 0.8 times the worker count. The stdlib's pool
runs beside it, in a child process with a deadline, since it deadlocks once
every worker waits. The chain is calls that each wait on the next: its time
per level should not grow with the depth. The third table says where one
wait's time goes: how long the awaited call takes to start on a worker of
its own after its waiter began to wait, and the waiter to resume after it
ended, beside a parked worker's wake-up in the same process.
"""

import json
import os
import statistics
import subprocess
import sys
import time

from bench_executor import calibrate, spin, split_run
from common import REPEATS, cores, print_table, warm_up
from morvata import Executor

DEPTH = 12
LEAF = None  # spin() iterations of a leaf, set by the child from its argument


def tree(ex, depth):
    """Each node submits both halves and waits for their futures."""
    if depth == 0:
        return spin(LEAF)
    left = ex.submit(tree, ex, depth - 1)
    right = ex.submit(tree, ex, depth - 1)
    return left.result() + right.result()


def grouped_tree(ex, depth):
    """Each node runs both halves as a task group."""
    if depth == 0:
        return spin(LEAF)
    with ex.group() as g:
        halves = [g.submit(grouped_tree, ex, depth - 1) for _ in range(2)]
    return halves[0].result() + halves[1].result()


def chain(ex, n):
    return 0 if n == 0 else 1 + ex.submit(chain, ex, n - 1).result()


def child(kind, workers, scenario, arg):
    """One run, in this (child) process: a dict of seconds and the threads the executor used."""
    global LEAF
    import concurrent.futures as cf

    if scenario == "chain":
        run = lambda ex: chain(ex, arg)  # noqa: E731
    else:
        LEAF = arg
        run = (lambda ex: tree(ex, DEPTH)) if scenario == "tree" else (lambda ex: grouped_tree(ex, DEPTH))
    if kind == "serial":
        start = time.perf_counter()
        tree(_Serial(), DEPTH)
        return {"seconds": time.perf_counter() - start}
    make = Executor if kind == "Executor" else cf.ThreadPoolExecutor
    with make(workers) as ex:
        warm_up(ex, workers)
        start = time.perf_counter()
        try:
            run(ex)
            error = None
        except Exception as e:  # reported: a chain past the executor's limit fails with a clear error
            error = f"{type(e).__name__}: {e}"
        seconds = time.perf_counter() - start
        out = {"seconds": seconds, "error": error}
        if kind == "Executor":
            stats = ex.stats()
            out["threads"] = stats.largest
            out["spares"] = getattr(stats, "spares", 0)
        return out


class _Serial:
    """One thread doing the same work inline: the baseline for speedups."""

    def submit(self, fn, *args):
        import concurrent.futures as cf

        f = cf.Future()
        f.set_result(fn(*args))
        return f


def in_child(kind, workers, scenario, arg, deadline, runs):
    """The median run of `child` over `runs` child processes, or None if one missed the deadline."""
    code = (
        "import sys, json; sys.path.insert(0, sys.argv[1]); import bench_recursion as b; "
        "print(json.dumps(b.child(sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]))))"
    )
    here = os.path.dirname(os.path.abspath(__file__))
    results = []
    for _ in range(runs):
        args = [sys.executable, "-c", code, here, kind, str(workers), scenario, str(arg)]
        try:
            out = subprocess.run(args, capture_output=True, text=True, timeout=deadline, check=True)
        except subprocess.TimeoutExpired:
            return None
        results.append(json.loads(out.stdout.splitlines()[-1]))
    results.sort(key=lambda r: r["seconds"])
    return results[len(results) // 2]


def worker_counts():
    """1, 2, 4, 8, ... up to every core, and every core."""
    counts, n = [], 1
    while n < cores():
        counts.append(n)
        n *= 2
    return counts + [cores()]


def trees():
    leaf = calibrate(100e-6)
    runs = min(3, REPEATS)
    serial = in_child("serial", 1, "tree", leaf, 120, runs)["seconds"]
    rows = []
    split_serial = None  # the split at one thread (worker_counts() starts at 1)
    for n in worker_counts():
        split = statistics.median(
            split_run([[leaf] * (2**DEPTH // n + (i < 2**DEPTH % n)) for i in range(n)]) for _ in range(runs)
        )
        # The split's own one-thread time is its baseline: it runs in this process, the others in children.
        if split_serial is None:
            split_serial = split
        cells = [n, f"{split_serial / split:.2f}x"]
        for scenario in ("tree", "grouped"):
            ours = in_child("Executor", n, scenario, leaf, max(10.0, 20 * serial), runs)
            if ours is None or ours["error"]:
                cells += ["deadlocked" if ours is None else ours["error"], "-", "-"]
                continue
            speedup = serial / ours["seconds"]
            cells += [f"{speedup:.2f}x", f"{speedup / n:.2f}", f"{ours['threads']} ({ours['spares']} spares)"]
        tpe = in_child("ThreadPoolExecutor", n, "tree", leaf, max(3.0, 3 * serial), 1)
        cells.append("deadlocked" if tpe is None else f"{serial / tpe['seconds']:.2f}x")
        rows.append(cells)
    print_table(
        f"Recursive tree sum, depth {DEPTH} ({2**DEPTH} leaves of 100 us); speedup over one thread (serial "
        f"{serial * 1e3:.0f} ms); per worker: speedup / workers (goal >= 0.8); threads: workers and spares started; "
        "each run in a child process with a deadline",
        [
            "workers",
            "static split",
            "futures",
            "per worker",
            "threads",
            "task groups",
            "per worker",
            "threads",
            "ThreadPoolExecutor",
        ],
        rows,
    )


def chains():
    rows = []
    errors = set()
    workers = min(4, cores())
    for depth in (250, 500, 1000):
        ours = in_child("Executor", workers, "chain", depth, 60.0, min(3, REPEATS))
        tpe = in_child("ThreadPoolExecutor", workers, "chain", depth, 3.0, 1)
        if ours is None:
            cells = ["deadlocked", "-", "-"]
        elif ours["error"]:
            errors.add(ours["error"])
            cells = [f"fails: {ours['error'].partition(':')[0]}", "-", f"{ours['threads']} ({ours['spares']} spares)"]
        else:
            cells = [
                f"{ours['seconds'] * 1e3:.0f} ms",
                f"{ours['seconds'] / depth * 1e6:.0f} us",
                f"{ours['threads']} ({ours['spares']} spares)",
            ]
        rows.append([depth, *cells, "deadlocked" if tpe is None else f"{tpe['seconds'] * 1e3:.0f} ms"])
    print_table(
        f"A chain of calls that each wait on the next, Executor({workers}); each run in a child process with a "
        "deadline",
        ["depth", "Executor", "per level", "threads", "ThreadPoolExecutor"],
        rows,
    )
    for error in sorted(errors):
        print(f"  fails: {error}")


def timed_tree(ex, depth, key, marks):
    """The tree sum, noting when each call starts, and when each node's wait on its left half begins and
    ends: marks[key] = start; marks[-key] = (wait begun, left half ended, waiter resumed)."""
    marks[key] = time.perf_counter_ns()
    if depth == 0:
        spin(LEAF)
        return time.perf_counter_ns()
    left = ex.submit(timed_tree, ex, depth - 1, 2 * key, marks)
    right = ex.submit(timed_tree, ex, depth - 1, 2 * key + 1, marks)
    waited = time.perf_counter_ns()
    ended = left.result()
    marks[-key] = (waited, ended, time.perf_counter_ns())
    right.result()
    return time.perf_counter_ns()


def wait_child(workers, leaf):
    """In this (child) process: for every node's wait on its left half, how long after the wait began
    that call started, and how long after it ended the waiter resumed (microseconds); and a parked
    core worker's wake-up (submit to start) in the same process, for scale."""
    global LEAF
    LEAF = leaf
    marks = {}
    with Executor(workers) as ex:
        warm_up(ex, workers)
        ex.submit(timed_tree, ex, DEPTH, 1, marks).result()
        stats = ex.stats()
        wake = []
        for _ in range(100):
            time.sleep(0.002)  # the worker parks
            t = time.perf_counter_ns()
            wake.append((ex.submit(time.perf_counter_ns).result() - t) / 1e3)
    starts, resumes, early = [], [], 0
    for key in range(1, 2**DEPTH):
        waited, ended, resumed = marks[-key]
        started = marks[2 * key]
        if started > waited:
            starts.append((started - waited) / 1e3)
        else:
            early += 1
        resumes.append((resumed - ended) / 1e3)
    return {"starts": starts, "early": early, "resumes": resumes, "wake": wake, "spares": stats.spares}


def waits():
    """Where the time of one nested wait goes, at one worker and at every core."""
    leaf = calibrate(100e-6)
    code = (
        "import sys, json; sys.path.insert(0, sys.argv[1]); import bench_recursion as b; "
        "print(json.dumps(b.wait_child(int(sys.argv[2]), int(sys.argv[3]))))"
    )
    here = os.path.dirname(os.path.abspath(__file__))
    rows = []
    for n in sorted({1, cores()}):
        out = subprocess.run(
            [sys.executable, "-c", code, here, str(n), str(leaf)],
            capture_output=True,
            text=True,
            timeout=120,
            check=True,
        )
        r = json.loads(out.stdout.splitlines()[-1])

        def pct(xs, q):
            xs = sorted(xs)
            return f"{xs[min(len(xs) - 1, int(q * len(xs)))]:.0f}" if xs else "-"

        rows.append(
            [
                n,
                f"{pct(r['starts'], 0.5)} / {pct(r['starts'], 0.9)}",
                f"{r['early']} of {2**DEPTH - 1}",
                f"{pct(r['resumes'], 0.5)} / {pct(r['resumes'], 0.9)}",
                pct(r["wake"], 0.5),
                r["spares"],
                f"{os.getloadavg()[0]:.1f}",
            ]
        )
    print_table(
        f"Where a nested wait's time goes: the tree sum (depth {DEPTH}), each node's wait on its left half; "
        "microseconds, p50 / p90; one run in a child process",
        [
            "workers",
            "awaited call starts after the wait began",
            "started before the wait",
            "waiter resumes after the call ended",
            "parked worker's wake-up p50",
            "spares",
            "load",
        ],
        rows,
    )


def main(part=None):
    """All three tables, or one: ``recursion:trees``, ``recursion:chains`` or ``recursion:waits``."""
    if part in (None, "trees"):
        trees()
    if part in (None, "chains"):
        chains()
    if part in (None, "waits"):
        waits()


if __name__ == "__main__":
    main()
