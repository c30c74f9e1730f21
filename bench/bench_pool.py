"""NativeWorkerPool drain throughput against SimpleQueue, private deques and ThreadPoolExecutor."""

import collections
import queue
from concurrent.futures import ThreadPoolExecutor

from common import Rounds, cores, fmt_rate, fmt_ratio, median_rate, print_table, scaled, thread_counts, timed_threads
from morvata import NativeWorkerPool, ThreadPoolClosedError

TASKS = scaled(1_000_000)


noop = tuple  # a static type: immortal, and calling it returns the immortal empty tuple


def make_tasks(fresh):
    # Immortal tasks (one static builtin type, shared) show the pool's own cost;
    # distinct task objects pay the cross-thread reference-count handoff.
    if fresh:
        return [(lambda: None) for _ in range(TASKS)]
    return [noop] * TASKS


def pool_drain(n, fresh):
    """One drain of TASKS tasks by n workers; returns seconds."""

    def measure():
        pool = NativeWorkerPool(n)
        for t in make_tasks(fresh):
            pool.push_global(t)
        pool.close()

        def make(i):
            def work():
                pop = pool.pop_work
                try:
                    while True:
                        task = pop(i)
                        if task is not None:
                            task()
                except ThreadPoolClosedError:
                    pass

            return work

        return timed_threads(n, make)

    return measure


def simple_queue_drain(n, fresh):
    def measure():
        q = queue.SimpleQueue()
        for t in make_tasks(fresh):
            q.put(t)

        def make(i):
            def work():
                get = q.get_nowait
                try:
                    while True:
                        task = get()
                        if task is not None:  # the pool loop's shape
                            task()
                except queue.Empty:
                    pass

            return work

        return timed_threads(n, make)

    return measure


def private_deques_drain(n, fresh):
    def measure():
        tasks = make_tasks(fresh)
        parts = [collections.deque(tasks[i::n]) for i in range(n)]
        # The deques hold the only references, as the pool and the queue do,
        # so each worker frees the tasks it drops here too.
        del tasks

        def make(i):
            def work():
                pop = parts[i].popleft
                try:
                    while True:
                        task = pop()
                        if task is not None:  # the pool loop's shape
                            task()
                except IndexError:
                    pass

            return work

        return timed_threads(n, make)

    return measure


def executor(n):
    count = scaled(50_000)

    def measure():
        import time

        with ThreadPoolExecutor(n) as ex:
            t = time.perf_counter()
            for f in [ex.submit(noop) for _ in range(count)]:
                f.result()
            return time.perf_counter() - t

    return median_rate(count, measure)


def push_local(n):
    per = scaled(200_000)

    def measure():
        pool = NativeWorkerPool(n)

        def make(i):
            def work():
                push, pop = pool.push_local, pool.pop_work
                for _ in range(per):
                    push(i, noop)
                    pop(i)

            return work

        return timed_threads(n, make)

    return median_rate(n * per, measure)


def main():
    for fresh in (False, True):
        rows = []
        for n in thread_counts(cores()):
            r = Rounds(TASKS, [pool_drain(n, fresh), private_deques_drain(n, fresh), simple_queue_drain(n, fresh)])
            rows.append(
                [
                    n,
                    fmt_rate(r.rate(0)),
                    fmt_rate(r.rate(1)),
                    fmt_rate(r.rate(2)),
                    fmt_ratio(r.ratio(0, 1)),
                    fmt_ratio(r.ratio(0, 2)),
                ]
            )
        kind = "distinct task objects" if fresh else "one shared immortal task"
        print_table(
            f"Drain {TASKS} tasks, {kind} (goals: >= 0.9x ideal; >= 2x SimpleQueue at 8)",
            ["workers", "pool", "ideal (own deque)", "SimpleQueue", "vs ideal", "vs SimpleQueue"],
            rows,
        )
    rows = [[n, fmt_rate(executor(n)), fmt_rate(push_local(n))] for n in thread_counts(cores())]
    print_table("Reference lines", ["threads", "ThreadPoolExecutor submit+result", "push_local+pop_work pairs"], rows)


if __name__ == "__main__":
    main()
