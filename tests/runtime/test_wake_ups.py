"""No wake-up is lost: every waiting call against the call that must end its wait.

One table of races, each run for many rounds on threads started once and
released together. In each round the waiters announce that they are about to
wait and the wakers act once all have, each side after a pause drawn at
random (none, a spin, a yield, a short sleep; now and then a waker sleeps long
enough for the waiters to be asleep), so that the wake-up lands before, during
and after the waiter goes to sleep. Every wait has a timeout:
a lost wake-up shows as a wait that ran to its timeout and fails the test
instead of hanging it; the other rounds are then cut short.
"""

import asyncio
import queue
import random
import time
from collections import deque
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import pytest

from morvata import AsyncWaitGroup, Channel, ChannelClosed, WaitGroup
from morvata import _morvata_runtime as runtime
from support import SANITIZER

ROUNDS = 100 if SANITIZER else 1000
WAIT = 30.0 if SANITIZER else 10.0  # a wait this long has lost its wake-up
RUN = 500.0 if SANITIZER else 100.0  # every thread of a race has finished by then


@dataclass(frozen=True)
class Race:
    make: Callable[[], Any]  # the state of one round
    waiters: tuple  # each (state, k) -> outcome; waits at most WAIT
    wakers: tuple  # each (state, k) -> outcome
    check: Callable[[Any, list, list], None]  # (state, waiters' outcomes, wakers' outcomes): asserts


class Stopped(Exception):
    """Another thread failed: this one leaves the rounds."""


def outcome_of(call, *args):
    """The call's result, or the class of the exception it raised."""
    try:
        return call(*args)
    except Exception as e:
        return type(e)


def pause(kind, spins):
    if kind == 1:
        for _ in range(spins):
            pass
    elif kind == 2:
        time.sleep(0)
    elif kind == 3:
        time.sleep(0.0002)
    elif kind == 4:
        time.sleep(0.002)


def draw_pause(rng, waker):
    """A pause: (kind, spins). One waker pause in ten is the long sleep."""
    kind = 4 if waker and rng.random() < 0.1 else rng.randrange(4)
    return kind, rng.randrange(300)


def run_race(run_threads, race, rounds, seed):
    n_wait, n_wake = len(race.waiters), len(race.wakers)
    states = [race.make() for _ in range(rounds)]
    arrived = [[False] * n_wait for _ in range(rounds)]
    rng = random.Random(seed)
    pauses = [[draw_pause(rng, i >= n_wait) for i in range(n_wait + n_wake)] for _ in range(rounds)]
    stop = []  # the round in which a thread failed

    def await_waiters(r):
        # Longer than a wait: a waiter still in the last round's lost wait
        # reports it (stop) before this gives up.
        deadline = time.monotonic() + 2 * WAIT
        while not all(arrived[r]):
            if stop:
                raise Stopped
            if time.monotonic() > deadline:
                raise AssertionError(f"round {r}: the waiters never arrived")
            time.sleep(0)

    def work(i):
        outcomes = []
        try:
            for r in range(rounds):
                if stop:
                    break
                if i < n_wait:
                    arrived[r][i] = True
                    pause(*pauses[r][i])
                    start = time.monotonic()
                    outcomes.append(outcome_of(race.waiters[i], states[r], i))
                    if time.monotonic() - start >= WAIT:
                        stop.append(r)  # lost: the rest of the run would only repeat it
                else:
                    await_waiters(r)
                    pause(*pauses[r][i])
                    outcomes.append(outcome_of(race.wakers[i - n_wait], states[r], i - n_wait))
        except Stopped:
            pass
        except BaseException:
            stop.append(-1)
            raise
        return outcomes

    results = run_threads(n_wait + n_wake, work, timeout=RUN)
    done = min(len(r) for r in results)
    for r in range(done):
        try:
            race.check(states[r], [res[r] for res in results[:n_wait]], [res[r] for res in results[n_wait:]])
        except AssertionError as e:
            raise AssertionError(f"round {r}: {e}") from None
    assert not stop, f"a wait lost its wake-up in round {stop[0]}"
    assert done == rounds


def expect(waiters=None, wakers=None):
    """A check that the outcomes are these (None: any)."""

    def check(state, got_waiters, got_wakers):
        if waiters is not None:
            assert got_waiters == waiters, f"waiters: {got_waiters}"
        if wakers is not None:
            assert got_wakers == wakers, f"wakers: {got_wakers}"

    return check


# ---- Event, WaitGroup, Future ------------------------------------------------------


def event_race(waiters):
    return Race(
        make=runtime.Event,
        waiters=(lambda ev, k: ev.wait(WAIT),) * waiters,
        wakers=(lambda ev, k: ev.set(),),
        check=expect([True] * waiters, [None]),
    )


def wait_group_race(waiters, dones):
    def make():
        wg = WaitGroup()
        wg.add(dones)
        return wg

    def check(wg, got_waiters, got_wakers):
        assert got_waiters == [True] * waiters and wg.count == 0

    return Race(make, (lambda wg, k: wg.wait(WAIT),) * waiters, (lambda wg, k: wg.done(),) * dones, check)


def future_race(waiters):
    def check(fut, got_waiters, got_wakers):
        assert got_waiters == ["result"] * waiters

    return Race(
        make=lambda: runtime.Task(abs),
        waiters=(lambda f, k: f.result(timeout=WAIT),) * waiters,
        wakers=(lambda f, k: f.set_result("result"),),
        check=check,
    )


def awaited(make_coroutine):
    """A waiter that awaits the coroutine on an event loop of its own, at most WAIT seconds."""

    def wait(state, k):
        async def bounded():
            return await asyncio.wait_for(make_coroutine(state), WAIT)

        return asyncio.run(bounded())

    return wait


def async_wait_group_race(waiters, dones):
    def make():
        wg = AsyncWaitGroup()
        wg.add(dones)
        return wg

    def check(wg, got_waiters, got_wakers):
        assert got_waiters == [None] * waiters and wg.count == 0

    return Race(make, (awaited(lambda wg: wg.wait()),) * waiters, (lambda wg, k: wg.done(),) * dones, check)


# ---- IdleSet: the executor's workers parking against producers ---------------------


@dataclass
class Workers:
    idle: Any
    work: deque  # what the producers made visible, taken by the workers


def idle_race(workers, producers, wake, looks=0):
    """Each worker takes one item: announce, look again, park until woken; `wake` by the producers.

    With `looks`, a worker the set counts a looker looks that many times,
    ends looking and looks once more before it parks (the executor's loop):
    a producer that finds a looker wakes nobody.
    """
    items = workers // producers  # per producer

    def make():
        return Workers(runtime.IdleSet(workers), deque())

    def look(s):
        if looks and s.idle.begin_looking():
            try:
                for _ in range(looks):
                    if s.work:
                        return s.work.popleft()
            except IndexError:
                pass
            finally:
                s.idle.end_looking()
        return s.work.popleft()

    def worker(s, k):
        while True:
            s.idle.prepare(k)
            try:
                item = look(s)
            except IndexError:
                pass
            else:
                # A producer may have woken this worker, still announced, for
                # another item than the one its last look took: the cancel
                # spends that wake-up, so pass one on while work is left, as
                # the executor's worker loop does after such a take.
                s.idle.cancel(k)
                if s.work:
                    s.idle.wake_one()
                return item
            if not s.idle.park(k, WAIT):
                return "park timed out"
            try:
                item = s.work.popleft()
            except IndexError:
                continue  # another worker's last look took it: announce again
            if looks and s.work:
                # A looker took the wake-ups of every producer that found it
                # looking and passed one on: each worker woken so passes one
                # on while work is left, as the executor's loop does.
                s.idle.wake_one()
            return item

    def producer(s, k):
        for n in range(items):
            s.work.append((k, n))  # visible before the wake-up
            wake(s.idle, k)

    def check(s, got_workers, got_producers):
        made = [(k, n) for k in range(producers) for n in range(items)]
        assert sorted(got_workers, key=repr) == sorted(made, key=repr)
        assert s.idle.sleepers() == 0 and s.idle.lookers() == 0 and not s.work

    return Race(make, (worker,) * workers, (producer,) * producers, check)


def announced_idle_race(size, worker, wake):
    """One worker announced before the round parks; `wake` must find it among `size`."""

    def make():
        idle = runtime.IdleSet(size)
        idle.prepare(worker)
        return idle

    def check(idle, got_workers, got_wakers):
        assert got_workers == [True] and got_wakers == [True]
        assert idle.sleepers() == 0

    return Race(make, (lambda idle, k: idle.park(worker, WAIT),), (lambda idle, k: wake(idle),), check)


# ---- Channel -------------------------------------------------------------------------


def channel_race(maxsize, prefill, waiters, wakers, check):
    def make():
        ch = Channel(maxsize)
        for item in prefill:
            ch.send_nowait(item)
        return ch

    return Race(make, tuple(waiters), tuple(wakers), check)


def drained(ch):
    return [ch.recv_nowait() for _ in range(ch.qsize())]


def conserved(sent, waiters_receive):
    """Every item sent (and queued before) is received once, or left queued."""

    def check(ch, got_waiters, got_wakers):
        got = got_waiters if waiters_receive else got_wakers
        assert all(x not in (queue.Empty, queue.Full) for x in got_waiters + got_wakers), (got_waiters, got_wakers)
        flat = [x for g in got for x in (g if isinstance(g, list) else [g]) if x is not None]
        assert sorted(flat + drained(ch), key=repr) == sorted(sent, key=repr)

    return check


def recv(ch, k):
    return ch.recv(timeout=WAIT)


def recv_many(ch, k):
    return ch.recv_many(8, timeout=WAIT)


def send_numbered(ch, k):
    return ch.send(("sent", k), timeout=WAIT)


def send_nowait_numbered(ch, k):
    return ch.send_nowait(("sent", k))


def send_then_take(ch, k):
    ch.send(("sent", k), timeout=WAIT)
    return ch.recv_nowait()


def recv_nowait(ch, k):
    return ch.recv_nowait()


def first_in_first_out(ch, got_waiters, got_wakers):
    # The waker takes what was queued first, which lets the send in; the
    # sender then takes its own item back.
    assert got_wakers == ["queued"] and got_waiters == [("sent", 0)]
    assert ch.qsize() == 0


def close(ch, k):
    return ch.close()


def send_then_close(ch, k):
    ch.send_nowait(("sent", 0))
    ch.close()


def closed_everywhere(ch, got_waiters, got_wakers):
    assert got_waiters == [ChannelClosed] * len(got_waiters)
    assert ch.closed and not drained_after_close(ch)


def drained_after_close(ch):
    out = []
    while True:
        try:
            out.append(ch.recv_nowait())
        except ChannelClosed:
            return out


def one_item_then_closed(ch, got_waiters, got_wakers):
    # The item sent before the close reaches exactly one receiver; the others see the close.
    assert sorted(got_waiters, key=repr) == sorted([("sent", 0)] + [ChannelClosed] * (len(got_waiters) - 1), key=repr)


def full_then_closed(ch, got_waiters, got_wakers):
    # A send waiting on a full channel is refused by the close; what was queued stays receivable.
    assert got_waiters == [ChannelClosed] * len(got_waiters)
    assert drained_after_close(ch) == ["queued"]


SENT2 = [("sent", 0), ("sent", 1)]
recv_async = awaited(lambda ch: ch.recv_async())
send_async = awaited(lambda ch: ch.send_async(("sent", 0)))

RACES = [
    pytest.param(event_race(1), id="Event.wait-vs-set"),
    pytest.param(event_race(3), id="Event.wait-x3-vs-set"),
    pytest.param(wait_group_race(1, 1), id="WaitGroup.wait-vs-last-done"),
    pytest.param(wait_group_race(2, 3), id="WaitGroup.wait-x2-vs-3-dones"),
    pytest.param(future_race(1), id="Future.result-vs-set_result"),
    pytest.param(future_race(3), id="Future.result-x3-vs-set_result"),
    pytest.param(async_wait_group_race(1, 1), id="AsyncWaitGroup.wait-vs-last-done"),
    pytest.param(async_wait_group_race(2, 2), id="AsyncWaitGroup.wait-x2-vs-2-dones"),
    pytest.param(idle_race(1, 1, lambda idle, k: idle.wake_one()), id="IdleSet.park-vs-wake_one"),
    pytest.param(idle_race(3, 3, lambda idle, k: idle.wake_one()), id="IdleSet.park-x3-vs-wake_one-x3"),
    pytest.param(
        idle_race(3, 3, lambda idle, k: idle.wake_one(), looks=20), id="IdleSet.look-and-park-x3-vs-wake_one-x3"
    ),
    pytest.param(idle_race(2, 1, lambda idle, k: idle.wake_all()), id="IdleSet.park-x2-vs-wake_all"),
    pytest.param(idle_race(1, 1, lambda idle, k: idle.wake(0)), id="IdleSet.park-vs-wake"),
    pytest.param(announced_idle_race(1, 0, lambda idle: idle.wake(0)), id="IdleSet.announced-park-vs-wake"),
    pytest.param(announced_idle_race(4, 2, lambda idle: idle.wake_one()), id="IdleSet.announced-park-vs-wake_one"),
    pytest.param(
        channel_race(0, [], [recv], [send_nowait_numbered], conserved([("sent", 0)], True)),
        id="Channel.recv-vs-send",
    ),
    pytest.param(
        channel_race(0, [], [recv, recv], [send_nowait_numbered] * 2, conserved(SENT2, True)),
        id="Channel.recv-x2-vs-send-x2",
    ),
    pytest.param(
        channel_race(4, [], [recv_many], [send_nowait_numbered], conserved([("sent", 0)], True)),
        id="Channel.recv_many-vs-send",
    ),
    pytest.param(
        channel_race(0, [], [recv_many], [send_nowait_numbered], conserved([("sent", 0)], True)),
        id="Channel.recv_many-unbounded-vs-send",
    ),
    pytest.param(
        channel_race(1, ["queued"], [send_numbered], [recv], conserved(["queued", ("sent", 0)], False)),
        id="Channel.send-on-full-vs-recv",
    ),
    pytest.param(
        channel_race(1, ["queued"], [send_numbered] * 2, [recv] * 2, conserved(["queued"] + SENT2, False)),
        id="Channel.send-on-full-x2-vs-recv-x2",
    ),
    pytest.param(
        channel_race(1, ["queued"], [send_then_take], [recv_nowait], first_in_first_out),
        id="Channel.send-on-full-vs-recv_nowait",
    ),
    pytest.param(
        channel_race(0, [], [recv_async, recv], [send_nowait_numbered] * 2, conserved(SENT2, True)),
        id="Channel.recv_async-and-recv-vs-send-x2",
    ),
    pytest.param(
        channel_race(1, ["queued"], [send_async], [recv], conserved(["queued", ("sent", 0)], False)),
        id="Channel.send_async-on-full-vs-recv",
    ),
    pytest.param(channel_race(0, [], [recv, recv_many], [close], closed_everywhere), id="Channel.recv-vs-close"),
    pytest.param(channel_race(0, [], [recv_async], [close], closed_everywhere), id="Channel.recv_async-vs-close"),
    pytest.param(
        channel_race(0, [], [recv, recv], [send_then_close], one_item_then_closed),
        id="Channel.recv-x2-vs-send-then-close",
    ),
    pytest.param(
        channel_race(1, ["queued"], [send_numbered], [close], full_then_closed),
        id="Channel.send-on-full-vs-close",
    ),
]


@pytest.mark.parametrize("race", RACES)
def test_no_wake_up_is_lost(run_threads, race, request):
    run_race(run_threads, race, ROUNDS, seed=request.node.callspec.id)


# A waiter that completes through its own look stays enlisted until it
# leaves, so a notification may claim it for a change it never used: room
# made after its send took the last room, or an item sent after its receive
# took the last item. Leaving must hand that claim to the waiter queued
# behind it, or that one sleeps while what it waits for is there. The steps
# run in one thread, in the order that loses the wake-up.
@pytest.mark.parametrize(
    "fill, case, look, make_ready",
    [
        pytest.param(
            None,
            lambda ch, i: (ch, i),
            lambda ch: ch.send_nowait("taken"),
            lambda ch: ch.recv_nowait(),
            id="send: room made after the send took the last room",
        ),
        pytest.param(
            "queued",
            lambda ch, i: ch,
            lambda ch: ch.recv_nowait(),
            lambda ch: ch.send_nowait("sent"),
            id="recv: item sent after the receive took the last item",
        ),
    ],
)
def test_a_claim_on_a_waiter_that_completed_by_itself_is_passed_on(fill, case, look, make_ready):
    ch = runtime.Channel(1)
    if fill is not None:
        ch.send_nowait(fill)
    woken = []
    first = runtime.Waiter(lambda: woken.append("first"))
    second = runtime.Waiter(lambda: woken.append("second"))
    first.enlist([case(ch, "first")])
    look(ch)  # the first waiter's own look completes its case
    second.enlist([case(ch, "second")])  # nothing for it now: it waits
    make_ready(ch)  # notifies the oldest waiter enlisted: the first
    assert woken == ["first"]
    first.leave()
    assert woken == ["first", "second"]
    assert second.claimed == 0
    second.leave()
