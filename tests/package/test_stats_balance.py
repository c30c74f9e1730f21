"""``Executor.stats()`` balances after every way a call can end.

Once ``shutdown(wait=True)`` has returned, every accepted call has run,
raised or been cancelled, exactly once: ``submitted`` equals ``tasks_run +
tasks_failed + tasks_cancelled``, nothing is queued or running, and
``tasks_run + tasks_failed`` is the number of calls that did run.
"""

import collections
import threading
import time

import pytest

from morvata import Executor
from support import deadline, park_workers, within

pytestmark = pytest.mark.thread_unsafe(reason="starts executors and threads of its own")

WAIT = 10.0


class Calls:
    """A call that counts its runs by key, blocking while `gate` is closed for the keys in `hold`."""

    def __init__(self, hold=()):
        self.runs = collections.Counter()
        self.lock = threading.Lock()
        self.gate = threading.Event()
        self.hold = hold

    def __call__(self, key, fail=False):
        with self.lock:
            self.runs[key] += 1
        if key in self.hold:
            self.gate.wait(WAIT)
        if fail:
            raise ValueError(key)
        return key


def balance(ex, calls, others=0):
    """What must hold once `ex` is shut down: (submitted, ended), (queued, running), runs counted, run twice.

    `others`: the calls it ran that were not `calls` (a warm-up's).
    """
    s = ex.stats()
    return (
        (s.submitted, s.tasks_run + s.tasks_failed + s.tasks_cancelled),
        (s.queued, s.running),
        (s.tasks_run + s.tasks_failed - others, sum(calls.runs.values())),
        [k for k, n in calls.runs.items() if n > 1],
    )


def _map_closed(ex, calls):
    it = ex.map(calls, range(100))
    next(it)
    it.close()


def _map_timed_out(ex, calls):
    with pytest.raises(TimeoutError):
        list(ex.map(calls, range(100), timeout=0.05))


def _map_dropped_unread(ex, calls):
    ex.map(calls, range(100))


def _map_raises(ex, calls):
    with pytest.raises(ValueError):
        list(ex.map(calls, range(100), [k == 0 for k in range(100)]))


def _submits_cancelled(ex, calls):
    fs = [ex.submit(calls, k) for k in range(50)]
    fs[-1].cancel()
    fs += [ex.submit_to(k % 2, calls, 100 + k) for k in range(10)]
    ex.shutdown(wait=False, cancel_futures=True)


def _map_cancelled_by_shutdown(ex, calls):
    it = ex.map(calls, range(100))
    ex.shutdown(wait=False, cancel_futures=True)
    del it


def _nested(ex, calls):
    def tree(n, key):
        calls(1000 + key)
        if n:
            return sum(f.result(WAIT) for f in [ex.submit(tree, n - 1, 2 * key + i) for i in (0, 1)])
        return 1

    assert ex.submit(tree, 5, 1).result(WAIT) == 32


ENDINGS = [
    ("a map closed after its first result", _map_closed),
    ("a map that timed out", _map_timed_out),
    ("a map never read", _map_dropped_unread),
    ("a map whose call raised", _map_raises),
    ("submits and submit_to, cancelled", _submits_cancelled),
    ("a map cancelled by shutdown", _map_cancelled_by_shutdown),
    ("nested waits", _nested),
]


@pytest.mark.parametrize("name, ending", ENDINGS, ids=[e[0] for e in ENDINGS])
def test_stats_balance_after(name, ending):
    calls = Calls(hold={1, 2})
    ex = Executor(2)

    def scenario():
        ending(ex, calls)
        calls.gate.set()
        ex.shutdown(wait=True)

    within(deadline(WAIT), scenario)
    (submitted, ended), pending, (counted, ran), twice = balance(ex, calls)
    assert submitted and submitted == ended and pending == (0, 0) and counted == ran and not twice


def test_stats_balance_when_a_shutdown_lands_between_a_maps_runners():
    # A map is queued once per worker. A shutdown that closes the queue after
    # its first runner was queued, and that runner ran calls, refuses the map;
    # those calls were run, and must have been counted as submitted. Threads
    # calling map while another shuts down hit this window about one round in
    # five; here the first wake-up (a private hook of the map's) waits for the
    # first call, then shuts the executor down.
    calls = Calls()
    ex = Executor(4)
    park_workers(ex, 4, timeout=WAIT)
    warm_up = ex.stats().tasks_run
    wake = ex._wake_one

    def wake_then_shut_down():
        ex._wake_one = wake
        woke = wake()
        end = time.monotonic() + deadline(WAIT)
        while not calls.runs and time.monotonic() < end:
            time.sleep(0.001)
        ex.shutdown(wait=False)
        return woke

    ex._wake_one = wake_then_shut_down
    with pytest.raises(RuntimeError, match="after shutdown"):
        within(deadline(WAIT), ex.map, calls, range(100))
    within(deadline(WAIT), ex.shutdown, True)
    (submitted, ended), pending, (counted, ran), twice = balance(ex, calls, warm_up)
    assert ran and (submitted, pending, counted, twice) == (ended, (0, 0), ran, [])
