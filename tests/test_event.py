"""The runtime module's Event, side by side with threading.Event."""

import threading
import time

import pytest

from morvata import _morvata_runtime as rt

EVENTS = [rt.Event, threading.Event]


@pytest.mark.parametrize("make", EVENTS, ids=["Event", "threading.Event"])
def test_flag_follows_set_and_clear(make):
    e = make()
    assert e.is_set() is False
    assert e.wait(0) is False
    e.set()
    e.set()
    assert e.is_set() is True
    assert e.wait() is True
    assert e.wait(timeout=5) is True
    e.clear()
    assert e.is_set() is False
    start = time.monotonic()
    assert e.wait(0.05) is False
    assert time.monotonic() - start >= 0.05


@pytest.mark.parametrize("make", EVENTS, ids=["Event", "threading.Event"])
@pytest.mark.parametrize("warm", [False, True], ids=["cold", "warm"])
def test_one_set_wakes_every_waiter(make, warm, run_threads):
    e = make()
    waiters = 8

    def body(i):
        if i == waiters:
            time.sleep(0.2 if warm else 0)  # warm: every waiter is asleep by then
            e.set()
            return True
        return e.wait(20)

    assert run_threads(waiters + 1, body) == [True] * (waiters + 1)


def test_event_is_not_subclassable():
    with pytest.raises(TypeError):
        type("Sub", (rt.Event,), {})
