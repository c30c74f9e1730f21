"""No lost wake-ups: every kind of wait of the runtime module against the
call that ends it, started together, many rounds.

A lost wake-up leaves the waiter asleep until its timeout, which each round
reports as a failure (the timeout is long enough that nothing else can make
it pass), so a fault fails the test rather than hanging it.
"""

import os
import queue
import random
import time

import pytest

from morvata import _morvata_runtime as rt

SCALE = float(os.environ.get("MORVATA_STRESS_SCALE", "1"))
ROUNDS = max(20, int(300 * SCALE))
WAIT = 20.0


def idle_park_race():
    s = rt.IdleSet(1)
    s.prepare(0)
    return s, lambda: s.park(0, WAIT), lambda: s.wake(0), lambda woken: woken is True and s.sleepers() == 0


def idle_wake_one_race():
    s = rt.IdleSet(4)
    s.prepare(2)
    return s, lambda: s.park(2, WAIT), lambda: s.wake_one(), lambda woken: woken is True and s.sleepers() == 0


def event_race():
    e = rt.Event()
    return e, lambda: e.wait(WAIT), e.set, lambda got: got is True


def wait_group_race():
    w = rt.WaitGroup()
    w.add(1)
    return w, lambda: w.wait(timeout=WAIT), w.done, lambda got: got is True and w.count == 0


def recv_race():
    ch = rt.Channel(0)
    return ch, lambda: ch.recv(timeout=WAIT), lambda: ch.send_nowait("x"), lambda got: got == "x"


def recv_many_race():
    ch = rt.Channel(0)
    return ch, lambda: ch.recv_many(8, timeout=WAIT), lambda: ch.send_nowait("x"), lambda got: got == ["x"]


def send_race():
    ch = rt.Channel(1)
    ch.send_nowait("old")

    def sent():
        ch.send("new", timeout=WAIT)
        return ch.recv_nowait()

    return ch, sent, ch.recv_nowait, lambda got: got == "new"


def close_race():
    ch = rt.Channel(0)

    def closed():
        try:
            ch.recv(timeout=WAIT)
        except rt.ChannelClosed:
            return "closed"
        except queue.Empty:
            return "timed out"
        return "item"

    return ch, closed, ch.close, lambda got: got == "closed"


RACES = {
    "IdleSet.park/wake": idle_park_race,
    "IdleSet.park/wake_one": idle_wake_one_race,
    "Event.wait/set": event_race,
    "WaitGroup.wait/done": wait_group_race,
    "Channel.recv/send": recv_race,
    "Channel.recv_many/send": recv_many_race,
    "Channel.send/recv": send_race,
    "Channel.recv/close": close_race,
}


@pytest.mark.parametrize("race", list(RACES))
def test_no_lost_wake_up(race, run_threads):
    rng = random.Random(race)
    for round_ in range(ROUNDS):
        # Some rounds let the waiter fall asleep first, some race it to sleep.
        delay = rng.choice([0, 0, 0.0002, 0.002])
        obj, wait, wake, check = RACES[race]()

        def side(i, wait=wait, wake=wake, delay=delay):
            if i == 0:
                try:
                    return wait()
                except queue.Empty, queue.Full:
                    return "timed out"
            if delay:
                time.sleep(delay)
            return wake()

        got, _ = run_threads(2, side, timeout=2 * WAIT)
        assert check(got), f"round {round_}: the waiter ended with {got!r}"
