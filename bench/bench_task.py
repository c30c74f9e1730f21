"""The executor's task: making, completing and reading a future, and what a queued call costs.

Two contenders, in turns, in one run: the runtime module's ``Task`` (the
executor's future) and ``concurrent.futures.Future`` driven as
``ThreadPoolExecutor`` drives it (a future, a work item and the call's tuple).
"""

import concurrent.futures as cf
import gc
import queue
import statistics
import sys
import threading
import time
import tracemalloc

from common import REPEATS, scaled
from morvata._morvata_runtime import Task

N = 100_000


def noop(*args):
    return None


class _Owner:
    """An executor's scheduler, as the task sees it: told when a thread is about to wait."""

    def block(self, timeout, awaited, only):
        pass

    def unblock(self):
        pass


_OWNER = _Owner()


def make_native(i):
    return Task(noop, (i,), None, _OWNER)


def run_native(task):
    task.run()


def make_stdlib(i):
    future = cf.Future()
    return future, cf.thread._WorkItem(future, (noop, (i,), {}))


class _Ctx:
    def run(self, task):
        fn, args, kwargs = task
        return fn(*args, **kwargs)


_CTX = _Ctx()


def run_stdlib(item):
    item[1].run(_CTX)


def result_of(made):
    return (made[0] if isinstance(made, tuple) else made).result()


CONTENDERS = {
    "native Task": (make_native, run_native),
    "concurrent.futures": (make_stdlib, run_stdlib),
}


def one_thread(make, run, n):
    """Seconds for n rounds of make + run + result() on one thread."""
    start = time.perf_counter()
    for i in range(n):
        made = make(i)
        run(made)
        result_of(made)
    return time.perf_counter() - start


def two_threads(make, run, n):
    """Seconds for n calls made and awaited on this thread and run by another (a queue between)."""
    q = queue.SimpleQueue()

    def worker():
        while (made := q.get()) is not None:
            run(made)
            del made

    t = threading.Thread(target=worker)
    t.start()
    start = time.perf_counter()
    made = [make(i) for i in range(n)]
    put = q.put
    for m in made:
        put(m)
    for m in made:
        result_of(m)
    elapsed = time.perf_counter() - start
    q.put(None)
    t.join()
    return elapsed


def per_call(measure, n):
    """Median seconds per call of each contender, the contenders in turns within every repeat."""
    times = {name: [] for name in CONTENDERS}
    for _ in range(REPEATS):
        for name, (make, run) in CONTENDERS.items():
            times[name].append(measure(make, run, n) / n)
    return {name: statistics.median(t) for name, t in times.items()}


def memory_per_call(make, n):
    """Bytes traced per queued call (the list that keeps them is made before the count)."""
    gc.collect()
    kept = [None] * n
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    for i in range(n):
        kept[i] = make(i + 1000)  # ints past the small-int cache: each call has an argument of its own
    after = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    # The arguments themselves are the caller's, not the queue's.
    arguments = sys.getsizeof(1000) * n
    del kept
    return (after - before - arguments) / n


def tracked_per_call(make, n):
    """Objects the cyclic collector tracks, per queued call."""
    gc.collect()
    gc.disable()
    try:
        before = len(gc.get_objects())
        kept = [make(i) for i in range(n)]
        after = len(gc.get_objects())
    finally:
        gc.enable()
    del kept
    return (after - before - 1) / n  # less the list


def main():
    n = scaled(N)
    print("\n## Task: make + complete + result()  (µs per call; ratio: the contender's time over the native Task's)")
    print(f"{'':28}{'one thread':>14}{'ratio':>8}{'other thread runs':>20}{'ratio':>8}")
    one, two = per_call(one_thread, n), per_call(two_threads, n)
    rows = {name: (one[name], two[name]) for name in CONTENDERS}
    base = rows["native Task"]
    for name, (one, two) in rows.items():
        print(f"{name:28}{one * 1e6:>14.2f}{one / base[0]:>8.2f}{two * 1e6:>20.2f}{two / base[1]:>8.2f}")

    print("\n## Task: memory and collector per queued call (one argument each)")
    print(f"{'':28}{'bytes':>10}{'tracked objects':>18}")
    for name, (make, _run) in CONTENDERS.items():
        print(f"{name:28}{memory_per_call(make, n):>10.0f}{tracked_per_call(make, min(n, 20_000)):>18.2f}")


if __name__ == "__main__":
    main()
