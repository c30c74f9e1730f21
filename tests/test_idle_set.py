"""The runtime module's IdleSet: the announce, look again, park protocol
that the executor's workers sleep by."""

import time

import pytest

from morvata import _morvata_runtime as rt


def test_park_without_a_wake_times_out_and_ends_the_announcement():
    s = rt.IdleSet(2)
    s.prepare(0)
    assert s.sleepers() == 1
    start = time.monotonic()
    assert s.park(0, 0.05) is False
    assert time.monotonic() - start >= 0.05
    assert s.sleepers() == 0


def test_cancel_withdraws_the_announcement():
    s = rt.IdleSet(2)
    s.prepare(1)
    s.cancel(1)
    assert s.sleepers() == 0
    assert s.wake(1) is False
    assert s.wake_one() is False


@pytest.mark.parametrize(
    ("announced", "wake", "result", "woken"),
    [
        ([], lambda s: s.wake_one(), False, 0),
        ([0], lambda s: s.wake_one(), True, 1),
        ([2], lambda s: s.wake(2), True, 1),
        ([2], lambda s: s.wake(1), False, 0),
        ([0, 1, 3], lambda s: s.wake_all(), 3, 3),
        ([], lambda s: s.wake_all(), 0, 0),
    ],
)
def test_wakes_reach_only_announced_workers(announced, wake, result, woken):
    s = rt.IdleSet(4)
    for i in announced:
        s.prepare(i)
    assert wake(s) == result
    # A woken worker's park returns at once; the others' time out.
    assert sum(s.park(i, 0.01) for i in announced) == woken
    assert s.sleepers() == 0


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
