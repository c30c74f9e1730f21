"""Timing helpers shared by the benchmarks.

Every figure is the median of several runs, and every table sets the core's
figure beside a standard-library peer measured in the same run, because the
machines these run on are shared and noisy.
"""

import os
import statistics
import threading
import time

# The demo's: one home for the machine's core count, the tables' layout and
# starting a pool's workers before a clock starts.
from morvata.demo.measure import cores
from morvata.demo.report import print_table
from morvata.demo.warm import warm_up

__all__ = [
    "REPEATS",
    "SCALE",
    "Rounds",
    "cores",
    "fmt_rate",
    "fmt_ratio",
    "median_rate",
    "print_table",
    "scaled",
    "thread_counts",
    "timed_threads",
    "warm_up",
]

REPEATS = int(os.environ.get("MORVATA_BENCH_REPEATS", "5"))
SCALE = float(os.environ.get("MORVATA_BENCH_SCALE", "1"))


def thread_counts(limit):
    """1, 2, 4, 8 capped at ``limit`` (at least 1)."""
    return [n for n in (1, 2, 4, 8) if n <= max(1, limit)]


def scaled(n):
    return max(1, int(n * SCALE))


def timed_threads(n, make_target):
    """Starts ``n`` threads at a barrier and returns the seconds until all end.

    ``make_target(i)`` is called before the clock starts and returns the
    thread's body, so setup stays out of the measurement.
    """
    bodies = [make_target(i) for i in range(n)]
    barrier = threading.Barrier(n + 1)

    def run(body):
        barrier.wait()
        body()

    threads = [threading.Thread(target=run, args=(body,)) for body in bodies]
    for t in threads:
        t.start()
    barrier.wait()
    start = time.perf_counter()
    for t in threads:
        t.join()
    return time.perf_counter() - start


def median_rate(items, measure):
    """Median items per second over REPEATS calls of ``measure()`` (seconds)."""
    return statistics.median(items / measure() for _ in range(REPEATS))


class Rounds:
    """Rates of several contenders measured in turns, REPEATS rounds of one each.

    Taking turns keeps a drift of the machine's speed (other tenants, clock
    changes) from landing on one contender only; a ratio is the median of the
    ratios within each round.
    """

    def __init__(self, items, measures):
        self.rates = [[] for _ in measures]
        for _ in range(REPEATS):
            for rates, measure in zip(self.rates, measures):
                rates.append(items / measure())

    def rate(self, i):
        return statistics.median(self.rates[i])

    def ratio(self, i, j):
        return statistics.median(a / b for a, b in zip(self.rates[i], self.rates[j]))


def fmt_rate(r):
    return f"{r / 1e6:.2f} M/s"


def fmt_ratio(r):
    return f"{r:.2f}x"
