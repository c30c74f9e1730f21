"""The runtime module's own primitives, called directly: Event, IdleSet and hand_over.

Event is checked side by side with threading.Event, its counterpart; IdleSet
against its announce, look again, park protocol; hand_over against its
promise that a handed-over object is freed by whichever thread drops it last.
"""

import signal
import sys
import threading
import time
import weakref

import pytest

from conftest import SANITIZER
from morvata import Channel, WaitGroup
from morvata import _morvata_runtime as runtime

SLACK = 2.0 if SANITIZER else 0.5  # how much later than its timeout a wait may end
LONG = 30.0  # a wait that should end long before this


# ---- Event, beside threading.Event ------------------------------------------------

# Steps applied to both events, then every reading taken of both.
EVENT_STEPS = [
    pytest.param([], id="new"),
    pytest.param(["set"], id="set"),
    pytest.param(["set", "set"], id="set-twice"),
    pytest.param(["set", "clear"], id="set-clear"),
    pytest.param(["clear"], id="clear-new"),
    pytest.param(["set", "clear", "set"], id="set-clear-set"),
]
EVENT_READINGS = [
    pytest.param(lambda e: e.is_set(), id="is_set"),
    pytest.param(lambda e: e.wait(0), id="wait-0"),
    pytest.param(lambda e: e.wait(0.0), id="wait-0.0"),
    pytest.param(lambda e: e.wait(timeout=0.01), id="wait-positive"),
    pytest.param(lambda e: e.wait(-1) if e.is_set() else "skipped", id="wait-negative-set"),
    pytest.param(lambda e: e.wait(None) if e.is_set() else "skipped", id="wait-None-set"),
    pytest.param(lambda e: e.wait() if e.is_set() else "skipped", id="wait-set"),
    pytest.param(lambda e: e.set(), id="set-returns"),
    pytest.param(lambda e: e.clear(), id="clear-returns"),
]


@pytest.mark.parametrize("steps", EVENT_STEPS)
@pytest.mark.parametrize("reading", EVENT_READINGS)
def test_event_reads_as_threading_event(steps, reading):
    ours, theirs = runtime.Event(), threading.Event()
    for step in steps:
        getattr(ours, step)()
        getattr(theirs, step)()
    got, expected = reading(ours), reading(theirs)
    assert (got, type(got)) == (expected, type(expected))
    assert ours.is_set() is theirs.is_set()


@pytest.mark.parametrize("timeout", [-1, -0.5, -1e300], ids=["-1", "-0.5", "-huge"])
def test_event_negative_timeout_on_a_clear_event_returns_false(timeout):
    assert threading.Event().wait(timeout) is False
    assert runtime.Event().wait(timeout) is False


def test_event_timed_wait_ends_no_earlier_than_its_timeout():
    ev = runtime.Event()
    start = time.monotonic()
    assert ev.wait(0.2) is False
    assert 0.2 <= time.monotonic() - start < 0.2 + SLACK


def test_event_set_wakes_every_waiter(run_threads):
    ev = runtime.Event()
    waiters = 6

    def work(i):
        if i == waiters:
            time.sleep(0.05)  # lets the waiters get to sleep
            ev.set()
            return None
        start = time.monotonic()
        return ev.wait(LONG), time.monotonic() - start

    results = run_threads(waiters + 1, work)
    assert all(woken for woken, _ in results[:waiters])
    assert all(took < LONG / 2 for _, took in results[:waiters])


def test_event_cleared_after_set_makes_later_waits_time_out():
    ev = runtime.Event()
    ev.set()
    assert ev.wait(LONG) is True
    ev.clear()
    assert ev.wait(0.05) is False


def test_event_refuses_arguments_and_subclasses_as_stubbed():
    with pytest.raises(TypeError):
        runtime.Event(1)
    with pytest.raises(TypeError):
        threading.Event(1)
    with pytest.raises(TypeError):
        type("Sub", (runtime.Event,), {})


# ---- IdleSet -----------------------------------------------------------------------


def test_idle_set_counts_announced_workers():
    idle = runtime.IdleSet(3)
    assert idle.sleepers() == 0
    idle.prepare(0)
    idle.prepare(2)
    assert idle.sleepers() == 2
    idle.cancel(0)
    assert idle.sleepers() == 1
    assert idle.park(2, 0) is False  # not woken; the announcement ends with the park
    assert idle.sleepers() == 0


@pytest.mark.parametrize(
    "steps, woken, sleepers",
    [
        # (steps between prepare(0)/prepare(1) and the parks, what each wake returned, sleepers before the parks)
        pytest.param(lambda s: [s.wake(0)], [True], 2, id="wake-announced"),
        pytest.param(lambda s: [s.wake(0), s.wake(0)], [True, False], 2, id="wake-twice"),
        pytest.param(lambda s: [s.wake_one(), s.wake_one(), s.wake_one()], [True, True, False], 2, id="wake_one"),
        pytest.param(lambda s: [s.wake_all(), s.wake_all()], [2, 0], 2, id="wake_all"),
        pytest.param(lambda s: [s.cancel(0), s.wake(0), s.wake_one()], [None, False, True], 1, id="cancel-then-wake"),
        pytest.param(lambda s: [s.cancel(0), s.cancel(1), s.wake_one(), s.wake_all()], [None, None, False, 0], 0,
                     id="all-cancelled"),
    ],
)  # fmt: skip
def test_idle_set_wakes_only_announced_workers(steps, woken, sleepers):
    idle = runtime.IdleSet(2)
    idle.prepare(0)
    idle.prepare(1)
    assert steps(idle) == woken
    # A woken worker still counts until its park ends it.
    assert idle.sleepers() == sleepers


def test_idle_set_wake_before_park_is_kept():
    # The wake-up lands between the announcement and the park: the park
    # returns at once, woken.
    idle = runtime.IdleSet(2)
    idle.prepare(1)
    assert idle.wake(1) is True
    start = time.monotonic()
    assert idle.park(1, LONG) is True
    assert time.monotonic() - start < LONG / 2
    assert idle.sleepers() == 0
    assert idle.wake(1) is False  # running again: nothing to wake


def test_idle_set_wake_one_spreads_over_the_workers():
    idle = runtime.IdleSet(4)
    for i in range(4):
        idle.prepare(i)
    for _ in range(4):
        assert idle.wake_one() is True
    assert [idle.park(i, 0) for i in range(4)] == [True] * 4  # each woken exactly once
    assert idle.sleepers() == 0


@pytest.mark.parametrize("timeout", [0, 0.0, 0.1])
def test_idle_set_park_times_out_unwoken(timeout):
    idle = runtime.IdleSet(1)
    idle.prepare(0)
    start = time.monotonic()
    assert idle.park(0, timeout) is False
    assert timeout <= time.monotonic() - start < timeout + SLACK
    assert idle.sleepers() == 0


def test_idle_set_parked_worker_is_woken_from_another_thread(run_threads):
    idle = runtime.IdleSet(2)

    def work(i):
        if i == 0:
            idle.prepare(1)
            return idle.park(1, None)  # no limit: the other thread wakes it
        while idle.sleepers() == 0:
            time.sleep(0)
        time.sleep(0.05)  # most likely asleep by now
        return idle.wake(1)

    try:
        assert run_threads(2, work, timeout=LONG) == [True, True]
    finally:
        idle.wake_all()  # a park that missed its wake-up ends, so the process can exit
    assert idle.sleepers() == 0


# Calls out of the protocol's order: the count of sleepers must not drift, or
# wake_one's shortcut (no sleepers, no search) and sleepers() go wrong for good.
OUT_OF_ORDER = [
    pytest.param(lambda s: s.park(0, 0), id="park-unannounced"),
    pytest.param(lambda s: s.cancel(0), id="cancel-unannounced"),
    pytest.param(lambda s: (s.prepare(0), s.prepare(0), s.park(0, 0)), id="prepare-twice"),
    pytest.param(lambda s: (s.prepare(0), s.park(0, 0), s.cancel(0)), id="cancel-after-park"),
]


@pytest.mark.xfail(strict=True, reason="IdleSet counts a park or cancel without prepare (and a second prepare)")
@pytest.mark.parametrize("steps", OUT_OF_ORDER)
def test_idle_set_out_of_order_calls_leave_the_count_alone(steps):
    idle = runtime.IdleSet(2)
    try:
        steps(idle)
    except RuntimeError:
        pass  # refusing the call is as good as ignoring it
    assert idle.sleepers() == 0


@pytest.mark.parametrize("workers", [1, 7, 2**20])
def test_idle_set_sizes(workers):
    idle = runtime.IdleSet(workers)
    idle.prepare(workers - 1)
    assert idle.wake_one() is True and idle.park(workers - 1, 0) is True
    with pytest.raises(IndexError, match="worker index out of range"):
        idle.prepare(workers)


# ---- waits and Ctrl-C ----------------------------------------------------------------


def _group(count):
    wg = WaitGroup()
    wg.add(count)
    return wg


def _full(maxsize):
    ch = Channel(maxsize)
    for i in range(maxsize):
        ch.send_nowait(i)
    return ch


def _announced(workers):
    idle = runtime.IdleSet(workers)
    idle.prepare(0)
    return idle


# Every wait that Python code can be in, each with a long timeout: SIGINT
# must end it with KeyboardInterrupt at once, as it ends the stdlib's waits.
INTERRUPTIBLE = [
    pytest.param(threading.Event, lambda e: e.wait(LONG), id="threading.Event.wait"),
    pytest.param(runtime.Event, lambda e: e.wait(LONG), id="Event.wait"),
    pytest.param(lambda: _group(1), lambda g: g.wait(LONG), id="WaitGroup.wait"),
    pytest.param(lambda: Channel(1), lambda ch: ch.recv(timeout=LONG), id="Channel.recv"),
    pytest.param(lambda: Channel(1), lambda ch: ch.recv_many(4, timeout=LONG), id="Channel.recv_many"),
    pytest.param(lambda: _full(1), lambda ch: ch.send(1, timeout=LONG), id="Channel.send"),
    pytest.param(lambda: _announced(1), lambda s: s.park(0, LONG), id="IdleSet.park"),
]


@pytest.mark.thread_unsafe(reason="the signal goes to the main thread")
@pytest.mark.parametrize("make, wait", INTERRUPTIBLE)
def test_waits_end_with_keyboard_interrupt_on_sigint(make, wait):
    main = threading.main_thread().ident
    if threading.get_ident() != main:
        pytest.skip("Python runs signal handlers on the main thread only")
    obj = make()
    delay = 0.1
    waiting, cancelled = [], []

    def send():
        # Counted from when the main thread is about to wait, not from this
        # thread's start, which on a busy machine can take longer than the delay.
        deadline = time.monotonic() + LONG
        while not waiting and time.monotonic() < deadline:
            time.sleep(0.001)
        time.sleep(delay)
        if not cancelled:
            signal.pthread_kill(main, signal.SIGINT)

    sender = threading.Thread(target=send)
    sender.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            start = time.monotonic()
            waiting.append(True)
            wait(obj)
        took = time.monotonic() - start
    finally:
        cancelled.append(True)  # if the wait ended some other way
        waiting.append(True)
        sender.join(LONG)
    assert took < delay + SLACK


# ---- hand_over ---------------------------------------------------------------------


class Item:
    pass


@pytest.mark.parametrize(
    "make",
    [Item, list, lambda: "a" * 100, lambda: 10**40, lambda: None, lambda: 5, lambda: runtime.Event()],
    ids=["instance", "list", "str", "big-int", "None", "small-int", "native"],
)
def test_hand_over_returns_the_same_object_with_one_more_reference(make):
    obj = make()
    before = sys.getrefcount(obj)
    handed = [runtime.hand_over(obj) for _ in range(100)]
    assert all(h is obj for h in handed)
    if before < 2**30:  # immortal objects keep their count
        assert sys.getrefcount(obj) == before + 100
    del handed
    assert sys.getrefcount(obj) == before


def test_hand_over_from_many_threads_keeps_the_count(run_threads):
    obj = Item()
    ref = weakref.ref(obj)
    before = sys.getrefcount(obj)
    handed = run_threads(8, lambda i: [runtime.hand_over(obj) for _ in range(1000)])
    assert sys.getrefcount(obj) == before + 8000
    # Dropped by threads other than those that took them.
    run_threads(8, lambda i: handed[(i + 1) % 8].clear())
    assert sys.getrefcount(obj) == before
    obj = None
    assert ref() is None


def test_handed_over_object_is_freed_by_the_last_thread_to_drop_it():
    # The maker hands the object over, drops its own references and blocks
    # (detached). The receiver's drop is then the last, and frees it there
    # and then instead of queueing it for the blocked maker.
    box, refs = [], []
    made, finish = threading.Event(), threading.Event()

    def maker():
        item = Item()
        refs.append(weakref.ref(item))
        box.append(runtime.hand_over(item))
        del item
        made.set()
        finish.wait(LONG)

    t = threading.Thread(target=maker)
    t.start()
    try:
        assert made.wait(LONG)
        time.sleep(0.1)  # lets the maker get into its wait
        box.clear()
        assert refs[0]() is None
    finally:
        finish.set()
        t.join(LONG)
    assert not t.is_alive()


def test_hand_over_takes_one_positional_argument():
    for call in (lambda: runtime.hand_over(), lambda: runtime.hand_over(1, 2), lambda: runtime.hand_over(obj=1)):
        with pytest.raises(TypeError):
            call()
