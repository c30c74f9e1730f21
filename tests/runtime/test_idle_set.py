"""The runtime module's IdleSet: the announce, look again, park protocol
that the executor's workers sleep by."""

import threading
import time

import pytest

from morvata import _morvata_runtime as rt
from support import SANITIZER

SLACK = 2.0 if SANITIZER else 0.5  # how much later than its timeout a park may end
WAIT = 30.0  # a park that should end long before this


@pytest.mark.parametrize("timeout", [0, 0.0, 0.05, 0.1])
def test_park_without_a_wake_times_out_and_ends_the_announcement(timeout):
    s = rt.IdleSet(2)
    s.prepare(0)
    assert s.sleepers() == 1
    start = time.monotonic()
    assert s.park(0, timeout) is False
    assert timeout <= time.monotonic() - start < timeout + SLACK
    assert s.sleepers() == 0


def test_cancel_withdraws_the_announcement():
    s = rt.IdleSet(2)
    s.prepare(1)
    s.cancel(1)
    assert s.sleepers() == 0
    assert s.wake(1) is False
    assert s.wake_one() is False


# (the set's size, workers announced, the calls made then, what each returned, sleepers after
# them, the workers still announced that then park, how many of those parks
# return woken)
WAKES = [
    pytest.param(4, [], lambda s: [s.wake_one()], [False], 0, [], 0, id="wake_one-none-announced"),
    pytest.param(4, [0], lambda s: [s.wake_one()], [True], 1, [0], 1, id="wake_one"),
    pytest.param(4, [2], lambda s: [s.wake(2)], [True], 1, [2], 1, id="wake-announced"),
    pytest.param(4, [2], lambda s: [s.wake(1)], [False], 1, [2], 0, id="wake-unannounced"),
    pytest.param(4, [0, 1, 3], lambda s: [s.wake_all()], [3], 3, [0, 1, 3], 3, id="wake_all"),
    pytest.param(4, [], lambda s: [s.wake_all()], [0], 0, [], 0, id="wake_all-none-announced"),
    pytest.param(2, [0, 1], lambda s: [s.wake(0)], [True], 2, [0, 1], 1, id="wake-one-of-two"),
    pytest.param(2, [0, 1], lambda s: [s.wake(0), s.wake(0)], [True, False], 2, [0, 1], 1, id="wake-twice"),
    pytest.param(2, [0, 1], lambda s: [s.wake_one(), s.wake_one(), s.wake_one()], [True, True, False], 2, [0, 1], 2,
                 id="wake_one-past-the-announced"),
    pytest.param(4, [0, 1, 2, 3], lambda s: [s.wake_one() for _ in range(4)], [True] * 4, 4, [0, 1, 2, 3], 4,
                 id="wake_one-spreads-over-the-workers"),
    pytest.param(2, [0, 1], lambda s: [s.wake_all(), s.wake_all()], [2, 0], 2, [0, 1], 2, id="wake_all-twice"),
    pytest.param(3, [0, 2], lambda s: [s.cancel(0)], [None], 1, [2], 0, id="cancel-one"),
    pytest.param(2, [0, 1], lambda s: [s.cancel(0), s.wake(0), s.wake_one()], [None, False, True], 1, [1], 1,
                 id="cancel-then-wake"),
    pytest.param(2, [0, 1], lambda s: [s.cancel(0), s.cancel(1), s.wake_one(), s.wake_all()],
                 [None, None, False, 0], 0, [], 0, id="all-cancelled"),
]  # fmt: skip


@pytest.mark.parametrize("park_timeout", [0, 0.01])
@pytest.mark.parametrize(("size", "announced", "calls", "returned", "sleepers", "parking", "woken"), WAKES)
def test_wakes_reach_only_announced_workers(size, announced, calls, returned, sleepers, parking, woken, park_timeout):
    s = rt.IdleSet(size)
    assert s.sleepers() == 0
    for i in announced:
        s.prepare(i)
    assert s.sleepers() == len(announced)
    assert calls(s) == returned
    # A woken worker still counts until its park ends the announcement.
    assert s.sleepers() == sleepers
    # A woken worker's park returns at once, woken; the others' time out.
    assert sum(s.park(i, park_timeout) for i in parking) == woken
    assert s.sleepers() == 0


def test_wake_before_park_is_kept():
    # The wake-up lands between the announcement and the park: the park
    # returns at once, woken.
    s = rt.IdleSet(2)
    s.prepare(1)
    assert s.wake(1) is True
    start = time.monotonic()
    assert s.park(1, WAIT) is True
    assert time.monotonic() - start < WAIT / 2
    assert s.sleepers() == 0
    assert s.wake(1) is False  # running again: nothing to wake


@pytest.mark.parametrize("warm", [False, True], ids=["cold", "warm"])
def test_every_parked_worker_is_woken_once(warm, run_threads):
    workers = 6
    s = rt.IdleSet(workers)
    for i in range(workers):
        s.prepare(i)

    def body(i):
        if i == workers:
            time.sleep(0.2 if warm else 0)
            woke = 0
            deadline = time.monotonic() + 20
            while woke < workers and time.monotonic() < deadline:
                woke += s.wake_one()
            return woke
        return s.park(i, 20)

    assert run_threads(workers + 1, body) == [True] * workers + [workers]
    assert s.sleepers() == 0


def test_parked_worker_without_a_timeout_is_woken_from_another_thread(run_threads):
    s = rt.IdleSet(2)

    def work(i):
        if i == 0:
            s.prepare(1)
            return s.park(1, None)  # no limit: the other thread wakes it
        while s.sleepers() == 0:
            time.sleep(0)
        time.sleep(0.05)  # most likely asleep by now
        return s.wake(1)

    try:
        assert run_threads(2, work, timeout=WAIT) == [True, True]
    finally:
        s.wake_all()  # a park that missed its wake-up ends, so the process can exit
    assert s.sleepers() == 0


# Calls out of the protocol's order: the count of sleepers must not drift, or
# wake_one's shortcut (no sleepers, no search) and sleepers() go wrong for good.
OUT_OF_ORDER = [
    pytest.param(lambda s: s.park(0, 0), id="park-unannounced"),
    pytest.param(lambda s: s.cancel(0), id="cancel-unannounced"),
    pytest.param(lambda s: (s.prepare(0), s.prepare(0), s.park(0, 0)), id="prepare-twice"),
    pytest.param(lambda s: (s.prepare(0), s.park(0, 0), s.cancel(0)), id="cancel-after-park"),
]


@pytest.mark.parametrize("steps", OUT_OF_ORDER)
def test_out_of_order_calls_leave_the_count_alone(steps):
    s = rt.IdleSet(2)
    try:
        steps(s)
    except RuntimeError:
        pass  # refusing the call is as good as ignoring it
    assert s.sleepers() == 0


@pytest.mark.parametrize("workers", [1, 7, rt.MAX_WORKERS])
def test_sizes(workers):
    s = rt.IdleSet(workers)
    s.prepare(workers - 1)
    assert s.wake_one() is True and s.park(workers - 1, 0) is True
    with pytest.raises(IndexError, match="worker index out of range"):
        s.prepare(workers)


@pytest.mark.parametrize("workers", [0, rt.MAX_WORKERS + 1])
def test_sizes_past_the_limit_are_refused(workers):
    # MAX_WORKERS is the executor's limit on max_workers too: one number.
    with pytest.raises(ValueError, match=r"^workers must be between 1 and 2\*\*20$"):
        rt.IdleSet(workers)


# (woken before the linger, whether linger returns woken)
@pytest.mark.parametrize("woken_first", [True, False], ids=["woken", "not-woken"])
def test_linger_reports_a_wake_up_and_keeps_the_announcement(woken_first):
    s = rt.IdleSet(2)
    s.prepare(1)
    if woken_first:
        assert s.wake(1) is True
    start = time.monotonic()
    assert s.linger(1, 0.01) is woken_first
    assert time.monotonic() - start < (0.01 if woken_first else 0.01 + SLACK)
    assert s.sleepers() == 1  # still announced: park() ends it
    assert s.park(1, 0) is woken_first
    assert s.sleepers() == 0


@pytest.mark.thread_unsafe
def test_linger_ends_at_a_wake_up_from_another_thread():
    s = rt.IdleSet(1)
    s.prepare(0)
    waker = threading.Timer(0.01, s.wake, (0,))
    waker.start()
    try:
        assert s.linger(0, WAIT) is True
    finally:
        waker.join()
    assert s.park(0, 0) is True


def test_a_looker_is_not_woken_and_lookers_are_few():
    # A producer that finds a worker looking wakes nobody: wake_one says
    # yes (the looker looks again after end_looking), and the announced
    # worker stays unwoken. One looker at a time: a second is refused.
    s = rt.IdleSet(2)
    s.prepare(0)
    s.prepare(1)
    assert s.begin_looking() is True
    assert s.begin_looking() is False
    assert s.lookers() == 1
    assert s.wake_one() is True
    assert s.park(1, 0) is False  # nobody was woken
    s.end_looking()
    assert s.lookers() == 0
    assert s.wake_one() is True and s.park(0, 0) is True  # now the announced one is
    assert s.sleepers() == 0
