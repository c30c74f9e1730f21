"""The runtime module's Event, side by side with threading.Event, its counterpart."""

import threading
import time

import pytest

from morvata import _morvata_runtime as rt
from support import SANITIZER

SLACK = 2.0 if SANITIZER else 0.5  # how much later than its timeout a wait may end
WAIT = 20.0  # a wait that should end long before this

EVENTS = [rt.Event, threading.Event]
EVENT_IDS = ["Event", "threading.Event"]

# Steps applied to both events, then every reading taken of both.
STEPS = [
    pytest.param([], id="new"),
    pytest.param(["set"], id="set"),
    pytest.param(["set", "set"], id="set-twice"),
    pytest.param(["set", "clear"], id="set-clear"),
    pytest.param(["clear"], id="clear-new"),
    pytest.param(["set", "clear", "set"], id="set-clear-set"),
]
READINGS = [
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


@pytest.mark.parametrize("steps", STEPS)
@pytest.mark.parametrize("reading", READINGS)
def test_reads_as_threading_event(steps, reading):
    ours, theirs = rt.Event(), threading.Event()
    for step in steps:
        getattr(ours, step)()
        getattr(theirs, step)()
    got, expected = reading(ours), reading(theirs)
    assert (got, type(got)) == (expected, type(expected))
    assert ours.is_set() is theirs.is_set()


@pytest.mark.parametrize("make", EVENTS, ids=EVENT_IDS)
def test_flag_follows_set_and_clear(make):
    e = make()
    assert e.is_set() is False
    assert e.wait(0) is False
    e.set()
    e.set()
    assert e.is_set() is True
    assert e.wait() is True
    assert e.wait(timeout=5) is True
    assert e.wait(WAIT) is True
    e.clear()
    assert e.is_set() is False
    assert e.wait(0.05) is False


@pytest.mark.parametrize("make", EVENTS, ids=EVENT_IDS)
@pytest.mark.parametrize("timeout", [-1, -0.5, -1e300], ids=["-1", "-0.5", "-huge"])
def test_negative_timeout_on_a_clear_event_returns_false(make, timeout):
    assert make().wait(timeout) is False


@pytest.mark.parametrize("make", EVENTS, ids=EVENT_IDS)
@pytest.mark.parametrize("timeout", [0.05, 0.2])
def test_timed_wait_ends_at_its_timeout(make, timeout):
    e = make()
    start = time.monotonic()
    assert e.wait(timeout) is False
    assert timeout <= time.monotonic() - start < timeout + SLACK


@pytest.mark.parametrize("make", EVENTS, ids=EVENT_IDS)
@pytest.mark.parametrize("warm", [False, True], ids=["cold", "warm"])
def test_one_set_wakes_every_waiter(make, warm, run_threads):
    e = make()
    waiters = 8

    def body(i):
        if i == waiters:
            time.sleep(0.2 if warm else 0)  # warm: every waiter is asleep by then
            e.set()
            return None
        start = time.monotonic()
        return e.wait(WAIT), time.monotonic() - start

    results = run_threads(waiters + 1, body)
    assert [woken for woken, _ in results[:waiters]] == [True] * waiters
    # A wait that missed the wake-up and found the flag only at its timeout
    # would also return True: it must end long before then.
    assert all(took < WAIT / 2 for _, took in results[:waiters])


@pytest.mark.parametrize("make", EVENTS, ids=EVENT_IDS)
def test_refuses_arguments(make):
    with pytest.raises(TypeError):
        make(1)


def test_event_is_not_subclassable():
    with pytest.raises(TypeError):
        type("Sub", (rt.Event,), {})
