"""Timeouts the stdlib's waits disagree on: NaN, negative, infinite.

``queue.Queue`` refuses a negative timeout with ``ValueError`` and waits for
ever on NaN; ``threading.Event.wait`` returns ``False`` at once on both. Every
wait of the package takes ``queue.Queue``'s side for negative timeouts (the
wait group too, whose ``wait`` otherwise answers as ``Event.wait`` does) and
refuses NaN the same way, so none of them can wait for ever on one. None of
these waits sleeps: each is refused before it would.
"""

import asyncio
import math

import pytest

from morvata import AsyncWaitGroup, Channel, WaitGroup, select, select_async


def full():
    ch = Channel(1)
    ch.send_nowait(0)
    return ch


def pending():
    wg = WaitGroup()
    wg.add(1)
    return wg


def pending_async():
    wg = AsyncWaitGroup()
    wg.add(1)
    return wg


# name: a wait that takes `timeout`, on something it would have to wait for
WAITS = {
    "recv": lambda t: Channel().recv(timeout=t),
    "recv_many": lambda t: Channel().recv_many(4, timeout=t),
    "send": lambda t: full().send(1, timeout=t),
    "select": lambda t: select([Channel(), (full(), 1)], timeout=t),
    "WaitGroup.wait": lambda t: pending().wait(t),
    "recv_many_async": lambda t: asyncio.run(Channel().recv_many_async(4, timeout=t)),
    "select_async": lambda t: asyncio.run(select_async([Channel()], timeout=t)),
    "AsyncWaitGroup.wait": lambda t: asyncio.run(pending_async().wait(t)),
}

TIMEOUTS = {
    "NaN": (math.nan, ValueError),
    "negative": (-0.5, ValueError),
    "infinity": (math.inf, OverflowError),
}


@pytest.mark.parametrize("wait", list(WAITS))
def test_refused_before_waiting(wait):
    # One case per wait, its timeouts in turn: each costs a refusal, not a test's set-up.
    for value, error in TIMEOUTS.values():
        with pytest.raises(error):
            WAITS[wait](value)
