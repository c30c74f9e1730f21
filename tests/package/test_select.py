"""morvata.select and morvata.select_async: one case of several completes, exactly one."""

import asyncio
import contextlib
import queue
import random
import threading
import time

import pytest

from morvata import Channel, ChannelClosed, select, select_async
from support import SANITIZER, deadline

# How much later than its timeout a wait may end, scaled to the machine: the
# select_async form starts an event loop, which took 4.4 s on 2 instrumented cores.
SLACK = deadline(0.5)
WAIT = 30.0 if SANITIZER else 10.0  # a wait this long has lost its wake-up


def filled(maxsize=0, items=(), close=False):
    ch = Channel(maxsize)
    for item in items:
        ch.send_nowait(item)
    if close:
        ch.close()
    return ch


def select_in_loop(cases, timeout=None):
    return asyncio.run(select_async(cases, timeout))


# Both forms take the same cases and end the same ways.
FORMS = pytest.mark.parametrize("sel", [select, select_in_loop], ids=["select", "select_async"])


def drained(ch):
    out = []
    while True:
        try:
            out.append(ch.recv_nowait())
        except queue.Empty, ChannelClosed:
            return out


# ---- one thread ------------------------------------------------------------------


@FORMS
@pytest.mark.parametrize(
    "make, result, left",
    [
        # (channels, index, item), what each channel holds afterwards
        (lambda: [filled(0, ["a"]), Channel()], (0, "a"), [[], []]),
        (lambda: [Channel(), filled(0, ["b", "c"])], (1, "b"), [[], ["c"]]),
        (lambda: [(filled(1, ["q"]), "x"), filled(0, [None])], (1, None), [["q"], []]),  # None is an item
        (lambda: [filled(1, ["q"]), (Channel(), "x")], None, None),  # either; checked below
        (lambda: [(Channel(1), "x")], (0, None), [["x"]]),
        (lambda: [filled(0, close=True), filled(0, ["z"], close=True)], (1, "z"), [[], []]),
    ],
)
def test_a_ready_case_completes_and_nothing_else_moves(sel, make, result, left):
    cases = make()
    channels = [c[0] if isinstance(c, tuple) else c for c in cases]
    got = sel(cases, timeout=0)
    if result is None:  # a ready receive and a ready send: one of the two, never both
        assert got in [(0, "q"), (1, None)]
        assert [drained(ch) for ch in channels] == ([[], []] if got[0] == 0 else [["q"], ["x"]])
        return
    assert got == result
    assert [drained(ch) for ch in channels] == left


@FORMS
@pytest.mark.parametrize(
    "make, error",
    [
        (lambda: [filled(close=True)], ChannelClosed),  # every receive closed and drained
        (lambda: [filled(close=True), filled(close=True)], ChannelClosed),
        (lambda: [(filled(1, close=True), 1)], ChannelClosed),  # a send case on a closed channel
        (lambda: [(filled(1, [0], close=True), 1)], ChannelClosed),  # closed beats full
        (lambda: [Channel()], TimeoutError),
        (lambda: [filled(close=True), Channel()], TimeoutError),  # an open receive keeps it waiting
        (lambda: [(filled(1, [0]), 1), filled(close=True)], TimeoutError),  # so does a full send
    ],
)
@pytest.mark.parametrize("timeout", [0, 0.05])
def test_what_cannot_proceed_ends_the_select(sel, make, error, timeout):
    cases = make()
    start = time.monotonic()
    with pytest.raises(error):
        sel(cases, timeout=timeout)
    took = time.monotonic() - start
    if error is TimeoutError:
        assert timeout <= took < timeout + SLACK
    else:
        assert took < SLACK  # at once, whatever the timeout
    for c in cases:  # a closed send case put nothing in
        if isinstance(c, tuple):
            assert 1 not in drained(c[0])


@FORMS
@pytest.mark.parametrize(
    "cases, timeout, error, message",
    [
        ([], None, ValueError, "select() needs at least one case"),
        ([1], None, TypeError, "a select() case is a Channel (to receive from) or a (Channel, item) tuple (to send)"),
        ([(Channel(),)], None, TypeError, "a select() case is a Channel"),
        ([(Channel(), 1, 2)], None, TypeError, "a select() case is a Channel"),
        ([Channel()], -1, ValueError, "'timeout' must be a non-negative number"),
        ([Channel()], "1", TypeError, "'<' not supported between instances of 'str' and 'int'"),
        ([Channel()], 2**70, OverflowError, "timestamp out of range for C PyTime_t"),
        (None, None, TypeError, "'NoneType' object is not iterable"),
    ],
)
def test_bad_arguments_are_refused(sel, cases, timeout, error, message):
    with pytest.raises(error) as caught:
        sel(cases, timeout)
    assert str(caught.value).startswith(message)


@FORMS
def test_cases_may_be_any_iterable(sel):
    ch = filled(0, [1])
    assert sel(iter([Channel(), ch]), timeout=0) == (1, 1)
    assert sel(c for c in [(ch, 2)]) == (0, None)
    assert drained(ch) == [2]


@FORMS
@pytest.mark.parametrize("ready, among", [(2, 2), (2, 4), (4, 4), (3, 8)])
def test_ready_cases_are_chosen_at_random(sel, ready, among):
    # Ready cases placed together (the last ones), so that a scan from a
    # random start would favour the first of them.
    rounds = 600 if sel is select_in_loop else 4000
    channels = [Channel() for _ in range(among)]
    counts = [0] * among
    for ch in channels[among - ready :]:
        ch.send_nowait(0)
    if sel is select:
        for _ in range(rounds):
            i, _ = select(channels, timeout=0)
            counts[i] += 1
            channels[i].send_nowait(0)
    else:

        async def main():
            for _ in range(rounds):
                i, _ = await select_async(channels, timeout=0)
                counts[i] += 1
                channels[i].send_nowait(0)

        asyncio.run(main())
    assert counts[: among - ready] == [0] * (among - ready)
    share = rounds / ready
    for c in counts[among - ready :]:  # within 6 standard deviations of a fair share
        assert abs(c - share) < 6 * (share * (1 - 1 / ready)) ** 0.5


@FORMS
def test_a_fan_in_drains_until_every_channel_is_closed(sel):
    channels = [filled(0, [(k, n) for n in range(50)], close=True) for k in range(4)]
    got = []
    while True:
        try:
            i, item = sel(channels, timeout=0)
        except ChannelClosed:
            break
        assert item[0] == i
        got.append(item)
    assert sorted(got) == [(k, n) for k in range(4) for n in range(50)]
    for k in range(4):  # each channel's items in its own order
        assert [n for j, n in got if j == k] == list(range(50))


def test_the_same_channel_twice():
    ch = filled(1, ["q"])
    assert select([ch, ch], timeout=0)[1] == "q"
    assert select([(ch, "s"), ch], timeout=0) == (0, None)  # room again: the send is ready, the receive not
    assert select([ch, (ch, "t")], timeout=0) == (0, "s")


@pytest.mark.thread_unsafe(reason="starts its own threads")
def test_a_list_of_cases_changed_meanwhile_by_another_thread(run_threads):
    # select reads a list of cases where it is. Another thread replaces its
    # items meanwhile with channels that hold one item each, drains each
    # channel it took out and drops it: every item is received once, by a
    # select or by that drain, and none twice.
    # As many cases as a select reads in place, so that its reads and tries
    # of them take long enough for the other thread to land in between.
    rounds = 300 if SANITIZER else 3000
    cases = [filled(0, [("first", k)]) for k in range(64)]
    got, left = [], []

    def role(i):
        if i == 0:
            for _ in range(rounds):
                with contextlib.suppress(TimeoutError):
                    got.append(select(cases, timeout=0)[1])
        else:
            rng = random.Random(i)
            for r in range(rounds):
                j = rng.randrange(len(cases))
                old, cases[j] = cases[j], filled(0, [("next", r)])
                left.extend(drained(old))
                del old  # its last reference: the channel is freed here

    run_threads(2, role, timeout=WAIT)
    left.extend(item for ch in cases for item in drained(ch))
    sent = [("first", k) for k in range(64)] + [("next", r) for r in range(rounds)]
    assert sorted(got + left) == sorted(sent)


@pytest.mark.thread_unsafe(reason="starts its own threads")
def test_a_select_inside_a_sort_of_its_own_list_of_cases(run_threads):
    # The sort holds the list's lock while its key runs; a select on that
    # list from the key, on the same thread, must not wait for it. The list
    # reads as empty while it is being sorted, as it does to any reader.
    cases = [filled(0, [k]) for k in range(3)]
    seen = []

    def key(ch):
        try:
            seen.append(select(cases, timeout=0))
        except ValueError as e:
            seen.append(str(e))
        return ch.qsize()

    run_threads(1, lambda i: cases.sort(key=key), timeout=WAIT)
    assert seen == ["select() needs at least one case"] * 3
    assert sorted(item for ch in cases for item in drained(ch)) == [0, 1, 2]


@pytest.mark.thread_unsafe(reason="starts its own threads")
@pytest.mark.parametrize("container", [list, tuple])
@pytest.mark.parametrize("side", ["send", "receive"])
def test_a_select_that_completes_at_once_wakes_a_waiting_coroutine(container, side):
    # The case a select completes without waiting wakes whoever waits on the
    # other side of its channel, here a coroutine on another thread's loop.
    ch = Channel(1) if side == "receive" else Channel()
    if side == "receive":
        ch.send_nowait("q")
    outcome = []

    async def wait():
        outcome.append(await ch.recv_async() if side == "send" else await ch.send_async("s"))

    t = threading.Thread(target=lambda: asyncio.run(asyncio.wait_for(wait(), WAIT)))
    t.start()
    try:
        end = time.monotonic() + WAIT
        stats = ch.statistics
        while (stats().waiting_receivers if side == "send" else stats().waiting_senders) == 0:
            assert time.monotonic() < end, "the coroutine never waited"
            time.sleep(0.001)
        cases = container([(ch, "x")] if side == "send" else [ch])
        assert select(cases, timeout=0) == ((0, None) if side == "send" else (0, "q"))
    finally:
        t.join(WAIT)
    assert outcome == (["x"] if side == "send" else [None])
    assert drained(ch) == ([] if side == "send" else ["s"])


# ---- waiting -------------------------------------------------------------------


@pytest.mark.thread_unsafe(reason="starts its own threads")
@FORMS
@pytest.mark.parametrize("k", range(3))
def test_a_waiting_select_wakes_for_any_case(sel, k):
    channels = [Channel(), Channel(), filled(1, ["q"])]
    cases = [channels[0], channels[1], (channels[2], "s")]
    result = []
    t = threading.Thread(target=lambda: result.append(sel(cases, timeout=WAIT)))
    t.start()
    try:
        time.sleep(0.05)
        if k == 2:
            assert channels[2].recv(timeout=WAIT) == "q"  # room for the send case
        else:
            channels[k].send(("item", k))
    finally:
        t.join(WAIT)
    assert result == [(k, ("item", k) if k < 2 else None)]
    assert [drained(ch) for ch in channels] == [[], [], ["s"] if k == 2 else ["q"]]


@pytest.mark.thread_unsafe(reason="starts its own threads")
@FORMS
def test_close_wakes_a_select_only_when_no_case_is_left(sel):
    a, b = Channel(), Channel()
    outcome = []

    def wait():
        try:
            outcome.append(sel([a, b], timeout=WAIT))
        except ChannelClosed as e:
            outcome.append(type(e))

    t = threading.Thread(target=wait)
    t.start()
    try:
        time.sleep(0.05)
        a.close()  # b is still open: the select goes on waiting
        time.sleep(0.05)
        assert outcome == []
        b.close()
    finally:
        t.join(WAIT)
    assert outcome == [ChannelClosed]


def test_a_cancelled_select_async_completes_nothing():
    async def main():
        full, empty = filled(1, ["q"]), Channel()
        task = asyncio.create_task(select_async([(full, "late"), empty]))
        await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        # The wake-up a cancelled select was handed goes on: a later receiver
        # and a later sender are not left waiting.
        return full, empty

    full, empty = asyncio.run(main())
    assert drained(full) == ["q"] and drained(empty) == []
    assert (full.statistics().waiting_senders, empty.statistics().waiting_receivers) == (0, 0)


@pytest.mark.thread_unsafe(reason="starts its own threads")
def test_select_async_on_several_loops_and_threads():
    # Coroutines on three loops and two threads select over the same channels
    # while a producer feeds them: every item is received once.
    channels = [Channel(4) for _ in range(3)]
    per = 300 if SANITIZER else 2000
    got = []
    lock = threading.Lock()

    async def consume_async():
        mine = []
        while True:
            try:
                mine.append((await select_async(channels, timeout=WAIT))[1])
            except ChannelClosed:
                return mine

    def consume():
        mine = []
        while True:
            try:
                mine.append(select(channels, timeout=WAIT)[1])
            except ChannelClosed:
                break
        with lock:
            got.extend(mine)

    def consume_in_loop():
        mine = asyncio.run(consume_async())
        with lock:
            got.extend(mine)

    def produce(k):
        for n in range(per):
            channels[k].send((k, n), timeout=WAIT)
        channels[k].close()

    threads = [threading.Thread(target=f) for f in [consume_in_loop] * 3 + [consume] * 2]
    threads += [threading.Thread(target=produce, args=(k,)) for k in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(WAIT * 3)
    assert not any(t.is_alive() for t in threads)
    assert sorted(got) == [(k, n) for k in range(3) for n in range(per)]


# ---- races -----------------------------------------------------------------------
#
# Each race runs its threads once, through many rounds: every round has
# channels of its own, so the threads meet at every stage of the race however
# fast the machine (a thread start per round would cost far more than the
# race). Selects wait at most WAIT: a lost wake-up fails the round.

ROUNDS = 40 if SANITIZER else 400


def sync_selector():
    return contextlib.nullcontext(select)


@contextlib.contextmanager
def loop_selector():
    """select_async on an event loop of the calling thread, one call at a time."""
    loop = asyncio.new_event_loop()
    try:
        yield lambda cases, timeout=None: loop.run_until_complete(select_async(cases, timeout))
    finally:
        loop.close()


def pause(rng):
    """A few microseconds or none, so that each side is sometimes first."""
    n = rng.randrange(4)
    if n == 3:
        time.sleep(0)
    else:
        for _ in range(n * 20):
            pass


def shared_selects(sel, rounds, rng):
    """Two selects over the same two channels, an item sent to each: each select gets one."""
    chans = [(Channel(), Channel()) for _ in range(rounds)]
    got = [[None, None] for _ in range(rounds)]

    def selector(i):
        with sel() as s:
            for r in range(rounds):
                pause(rng[i])
                got[r][i] = s(chans[r], timeout=WAIT)

    def sender(i):
        for r in range(rounds):
            pause(rng[i])
            chans[r][i - 2].send_nowait((i - 2, r))

    def check():
        for r in range(rounds):
            assert sorted(got[r]) == [(0, (0, r)), (1, (1, r))], f"round {r}"
            assert drained(chans[r][0]) == drained(chans[r][1]) == []

    return [selector, selector, sender, sender], check


def select_against_close(sel, rounds, rng):
    """A select draining two channels while their producers send and close them."""
    chans = [(Channel(), Channel()) for _ in range(rounds)]
    counts = [[rng[0].randrange(3) for _ in range(2)] for _ in range(rounds)]
    got = [[] for _ in range(rounds)]

    def selector(i):
        with sel() as s:
            for r in range(rounds):
                while True:
                    try:
                        got[r].append(s(chans[r], timeout=WAIT)[1])
                    except ChannelClosed:
                        break

    def producer(i):
        k = i - 1
        for r in range(rounds):
            pause(rng[i])
            for n in range(counts[r][k]):
                chans[r][k].send_nowait((k, n))
            chans[r][k].close()

    def check():
        for r in range(rounds):
            expected = [(k, n) for k in range(2) for n in range(counts[r][k])]
            assert sorted(got[r]) == expected, f"round {r}"

    return [selector, producer, producer], check


def send_case_against_close(sel, rounds, rng):
    """A send case waiting on a full channel, and a receive case, while both channels close."""
    chans = [(filled(1, ["q"]), Channel()) for _ in range(rounds)]
    outcome = [None] * rounds

    def selector(i):
        with sel() as s:
            for r in range(rounds):
                full, other = chans[r]
                try:
                    outcome[r] = s([(full, "s"), other], timeout=WAIT)
                except ChannelClosed:
                    outcome[r] = ChannelClosed

    def closer(i):
        for r in range(rounds):
            pause(rng[i])
            chans[r][0].close()
            chans[r][1].close()

    def check():
        for r in range(rounds):
            # The send was refused (or, with both closed, nothing was left):
            # "s" never landed in a closed channel.
            assert outcome[r] is ChannelClosed, f"round {r}"
            assert drained(chans[r][0]) == ["q"] and drained(chans[r][1]) == []

    return [selector, closer], check


def select_against_timeout(sel, rounds, rng):
    """A select with a short timeout against a send: the item is received once, by it or later."""
    chans = [(Channel(), Channel()) for _ in range(rounds)]
    got = [None] * rounds
    timeouts = [rng[0].choice([0, 0, 1e-5, 1e-4, 1e-3]) for _ in range(rounds)]

    def selector(i):
        with sel() as s:
            for r in range(rounds):
                try:
                    got[r] = s(chans[r], timeout=timeouts[r])
                except TimeoutError:
                    got[r] = TimeoutError
                pause(rng[i])

    def sender(i):
        for r in range(rounds):
            pause(rng[i])
            chans[r][r % 2].send_nowait(r)

    def check():
        for r in range(rounds):
            left = drained(chans[r][0]) + drained(chans[r][1])
            if got[r] is TimeoutError:
                assert left == [r], f"round {r}: the timed-out select took the item"
            else:
                assert got[r] == (r % 2, r) and left == [], f"round {r}"

    return [selector, sender], check


def send_case_against_receive_case(sel, rounds, rng):
    """A send case on a full channel, while another select receives from that channel.

    The receiver's take makes room for the send case; a third thread feeds
    both selects' other cases. Each select completes exactly one case.
    """
    chans = [(filled(1, [("q", r)]), Channel(), Channel()) for r in range(rounds)]
    sent = [None] * rounds
    received = [None] * rounds

    def sending_select(i):
        with sel() as s:
            for r in range(rounds):
                shared, mine, _ = chans[r]
                sent[r] = s([(shared, ("s", r)), mine], timeout=WAIT)

    def receiving_select(i):
        with sel() as s:
            for r in range(rounds):
                shared, _, mine = chans[r]
                pause(rng[i])
                received[r] = s([shared, mine], timeout=WAIT)

    def feeder(i):
        for r in range(rounds):
            pause(rng[i])
            chans[r][1].send_nowait(("b", r))
            pause(rng[i])
            chans[r][2].send_nowait(("c", r))

    def check():
        for r in range(rounds):
            shared, b, c = chans[r]
            left = drained(shared) + drained(b) + drained(c)
            items = [("q", r), ("b", r), ("c", r)]
            assert sent[r] in [(0, None), (1, ("b", r))], f"round {r}"
            if sent[r][0] == 0:
                items.append(("s", r))
            else:
                items.remove(("b", r))
            assert received[r][0] in (0, 1)
            out = [received[r][1]] + left
            assert sorted(out) == sorted(items), f"round {r}: {sent[r]} {received[r]} {left}"

    return [sending_select, receiving_select, feeder], check


RACES = [shared_selects, select_against_close, send_case_against_close, select_against_timeout]
RACES.append(send_case_against_receive_case)


@pytest.mark.slow
@pytest.mark.thread_unsafe(reason="starts its own threads")
@pytest.mark.parametrize("selector", [sync_selector, loop_selector], ids=["select", "select_async"])
@pytest.mark.parametrize("race", RACES, ids=[r.__name__ for r in RACES])
def test_select_races_lose_and_duplicate_nothing(run_threads, race, selector, request):
    rounds = ROUNDS if selector is sync_selector else ROUNDS // 2
    seed = request.node.callspec.id
    roles, check = race(selector, rounds, [random.Random(f"{seed}-{i}") for i in range(4)])
    run_threads(len(roles), lambda i: roles[i](i), timeout=WAIT * 4)
    check()
