"""Executor.map side by side with ThreadPoolExecutor.map: calls that wait for later calls, timeouts, many maps at once.

Each scenario gets ``make(max_workers)``, an executor of one class, warm
(every worker started, then parked) or cold, and returns what a user sees;
``same`` asserts both classes see the same.
"""

import concurrent.futures as cf
import threading
import time

import pytest

from morvata import Executor
from support import THREAD_SANITIZER, deadline, park_workers, within

pytestmark = pytest.mark.thread_unsafe(reason="starts executors and threads")

WAIT = 10.0
CLASSES = {"morvata": Executor, "stdlib": cf.ThreadPoolExecutor}


@pytest.fixture(params=["cold", "warm"])
def same(request):
    warm = request.param == "warm"

    def observe(cls, scenario):
        made = []

        def make(max_workers):
            ex = cls(max_workers=max_workers)
            made.append(ex)
            if warm:
                park_workers(ex, max_workers, timeout=WAIT)
            return ex

        try:
            return within(deadline(30.0), scenario, make)
        finally:
            for ex in made:
                within(deadline(WAIT), ex.shutdown, True)

    def compare(scenario):
        seen = {name: observe(cls, scenario) for name, cls in CLASSES.items()}
        assert seen["morvata"] == seen["stdlib"]
        return seen["stdlib"]

    return compare


def collect(iterator):
    """The values an iterator yields, and how it ended: ("end",) or (exception type name,)."""
    values = []
    try:
        for v in iterator:
            values.append(v)
    except Exception as e:  # compared by the caller
        return values, (type(e).__name__,)
    return values, ("end",)


def _groups_wait_for_their_last_call(ex, workers, group, n):
    """Calls in groups of `group`: all but the last of each wait for the last; the values and who gave up."""
    last_ran = [threading.Event() for _ in range(n)]
    gave_up = threading.Event()
    bound = deadline(2.0)

    def call(i):
        last = min(n - 1, i - i % group + group - 1)
        if i == last:
            last_ran[i].set()
            return i
        if not last_ran[last].wait(bound) or gave_up.is_set():
            gave_up.set()  # every later wait gives up at once: a pool that never runs the call fails fast
            return None
        return i

    return collect(ex.map(call, range(n), timeout=deadline(WAIT))), gave_up.is_set()


@pytest.mark.slow
@pytest.mark.parametrize(("workers", "group"), [(1, 1), (2, 2), (4, 4), (4, 2), (4, 3)])
def test_a_call_may_wait_for_a_later_call_of_the_same_map(same, workers, group):
    # A pool that starts the calls in order on the next free worker runs each
    # group's last call while the others wait, at most `workers` at a time.
    n = 300
    seen = same(lambda make: _groups_wait_for_their_last_call(make(workers), workers, group, n))
    assert seen == ((list(range(n)), ("end",)), False)


def _yields_what_ended_before_the_timeout(ex, late, n):
    release = threading.Event()

    def call(i):
        if i == late:
            release.wait(WAIT)
        return i

    try:
        # Long enough for the calls before the late one, on any machine; a row
        # waits it out twice (once for each class).
        return collect(ex.map(call, range(n), timeout=deadline(0.1)))
    finally:
        release.set()


@pytest.mark.parametrize("workers", [1, 2, 4])
@pytest.mark.parametrize("late", [0, 3, 100])
def test_a_timeout_yields_every_result_that_ended_before_it(same, workers, late):
    seen = same(lambda make: _yields_what_ended_before_the_timeout(make(workers), late, 400))
    assert seen == (list(range(late)), ("TimeoutError",))


def _maps_from_several_threads(ex, threads, n):
    """`threads` threads started together, each with its own map on one executor: each one's values, and
    how many times each call ran."""
    barrier = threading.Barrier(threads)
    ran = []

    def call(t, i):
        ran.append((t, i))
        if i % 13 == 0:
            time.sleep(0.0005)  # uneven calls: ranges end apart and runners steal
        return t * n + i

    def body(t):
        barrier.wait(WAIT)
        return list(ex.map(call, [t] * n, range(n), timeout=deadline(WAIT)))

    with cf.ThreadPoolExecutor(threads) as readers:
        results = list(readers.map(body, range(threads), timeout=deadline(WAIT)))
    return results, sorted(ran) == sorted((t, i) for t in range(threads) for i in range(n))


@pytest.mark.slow
@pytest.mark.parametrize("workers", [1, 2, 4])
def test_maps_from_several_threads_run_every_call_once(same, workers):
    # Rounds for a lost or doubled call to show; ThreadSanitizer reports the
    # unordered accesses behind one in the first round that makes them.
    for _ in range(2 if THREAD_SANITIZER else 5):
        results, once = same(lambda make: _maps_from_several_threads(make(workers), 3, 400))
        assert once and results == [list(range(t * 400, (t + 1) * 400)) for t in range(3)]


@pytest.mark.parametrize("workers", [1, 2, 4])
@pytest.mark.parametrize("read", [0, 1, 50])
def test_a_closed_map_runs_or_cancels_each_call_once(workers, read):
    # Conservation: every call of the map either ran once or was counted cancelled.
    for _ in range(10):
        ran = []
        ex = Executor(workers)
        try:
            it = ex.map(lambda i: ran.append(i) or i, range(2000))
            assert [next(it) for _ in range(read)] == list(range(read))
            it.close()
        finally:
            within(deadline(WAIT), ex.shutdown, True)
        stats = ex.stats()
        assert len(set(ran)) == len(ran) == stats.tasks_run >= read
        assert stats.tasks_run + stats.tasks_cancelled == 2000
