"""``Executor.stats()`` balances after every way a call can end.

Once ``shutdown(wait=True)`` has returned, every accepted call has run,
raised or been cancelled, exactly once: ``submitted`` equals ``tasks_run +
tasks_failed + tasks_cancelled``, nothing is queued or running, and
``tasks_run + tasks_failed`` is the number of calls that did run.
"""

import collections
import concurrent.futures as cf
import threading
import time

import pytest

from morvata import Executor
from support import deadline, within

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


def balance(ex, calls):
    """What must hold once `ex` is shut down: (submitted, ended), (queued, running), runs counted, run twice."""
    s = ex.stats()
    return (
        (s.submitted, s.tasks_run + s.tasks_failed + s.tasks_cancelled),
        (s.queued, s.running),
        (s.tasks_run + s.tasks_failed, sum(calls.runs.values())),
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


def test_stats_balance_when_maps_race_shutdown():
    # Threads call map until the executor refuses; a map refused after one
    # of its runners was queued had that runner's calls run, uncounted.
    for _ in range(6):
        calls = Calls()
        ex = Executor(8)
        go = threading.Barrier(5, timeout=WAIT)

        def client(t):
            go.wait()
            for m in range(200):
                try:
                    list(ex.map(calls, range(m * 16, m * 16 + 16)))
                except RuntimeError, cf.CancelledError:
                    return

        threads = [threading.Thread(target=client, args=(t,)) for t in range(4)]
        for t in threads:
            t.start()
        go.wait()
        time.sleep(0.001)
        within(deadline(WAIT), ex.shutdown, True)
        for t in threads:
            t.join(deadline(WAIT))
        assert not any(t.is_alive() for t in threads)
        (submitted, ended), pending, (counted, ran), _ = balance(ex, calls)
        assert (submitted, pending, counted) == (ended, (0, 0), ran)
