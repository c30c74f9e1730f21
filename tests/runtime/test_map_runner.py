"""The runtime's MapCalls: a map's calls started in order by any number of runners, each outcome read on its own."""

import gc
import threading
import time

import pytest

from morvata import _morvata_runtime as runtime
from support import deadline

WAIT = 10.0
RAN, CANCELLED = 1, 2


def fails_on(bad, exc=ValueError):
    def fn(x):
        if x in bad:
            raise exc(x)
        return x * 10

    return fn


def run_all(calls):
    """Runs `calls` as one runner to the end; its (returned, raised, cancelled)."""
    totals = [0, 0, 0]
    more = True
    while more:
        *counts, more = calls.run()
        totals = [t + c for t, c in zip(totals, counts)]
    return tuple(totals)


def outcomes(calls):
    """Each call's ("value", v), ("raised", type) or ("cancelled",), in order, read as the map's iterator does."""
    seen = []
    while (i := calls.position()) < len(calls):
        try:
            seen.append(("value", next(calls)))
        except StopIteration:
            assert calls.ended(i) == CANCELLED, "read before every call ended"
            return seen + [("cancelled",)] * (len(calls) - i)
        except BaseException as e:  # compared below
            seen.append(("raised", type(e)))
    return seen


def values(calls, n):
    """The first `n` values, each waited for."""
    got = []
    for i in range(n):
        assert calls.wait(i, deadline(WAIT)) and calls.position() == i
        got.append(next(calls))
    return got


def on_threads(count, body):
    """body(k) on `count` threads started together; their return values, by k. Fails instead of hanging."""
    barrier = threading.Barrier(count)
    box = [None] * count

    def start(k):
        barrier.wait(WAIT)
        box[k] = body(k)

    threads = [threading.Thread(target=start, args=(k,), daemon=True) for k in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(deadline(WAIT))
        assert not t.is_alive(), "a runner did not end"
    return box


@pytest.mark.parametrize(
    ("fn", "iterables", "seen", "counts"),
    [
        (fails_on(()), ([1, 2, 3],), [("value", 10), ("value", 20), ("value", 30)], (3, 0, 0)),
        (fails_on((2,)), ((1, 2, 3),), [("value", 10), ("raised", ValueError), ("value", 30)], (2, 1, 0)),
        (
            fails_on((1, 3), KeyboardInterrupt),
            (range(1, 4),),
            [("raised", KeyboardInterrupt), ("value", 20), ("raised", KeyboardInterrupt)],
            (1, 2, 0),
        ),
        (pow, ([2, 3], [3, 2, 1], [5, 5]), [("value", 3), ("value", 4)], (2, 0, 0)),  # zip: to the shortest
        (lambda x: x, ([(1, 2)],), [("value", (1, 2))], (1, 0, 0)),  # one iterable: its item is the argument
        (fails_on(()), ([],), [], (0, 0, 0)),
        (fails_on(()), (), [], (0, 0, 0)),
    ],
)
def test_each_call_runs_once_and_its_outcome_is_kept_by_position(fn, iterables, seen, counts):
    calls = runtime.MapCalls(fn, iterables)
    assert run_all(calls) == counts
    assert outcomes(calls) == seen


@pytest.mark.parametrize("cancel_at", [0, 1, 5, 39])
def test_cancel_stops_every_call_not_started(cancel_at):
    calls = None
    started = []

    def fn(i):
        started.append(i)
        if i == cancel_at:
            assert calls.cancel() >= 0
        return i

    calls = runtime.MapCalls(fn, (range(40),))
    returned, raised, cancelled_by_runner = run_all(calls)
    seen = outcomes(calls)
    assert raised == 0 and returned == len(started) and started == list(range(cancel_at + 1))
    assert seen == [("value", i) for i in started] + [("cancelled",)] * (40 - len(started))
    assert calls.stopped() and not calls.claimable()
    assert run_all(calls) == (0, 0, 0)  # a runner joining later finds nothing
    assert cancelled_by_runner == 0  # cancel() took every call not started


def test_cancel_before_any_runner_takes_every_call():
    calls = runtime.MapCalls(fails_on(()), (range(10),))
    assert calls.claimable()
    assert calls.cancel() == 10 and calls.cancel() == 0
    assert run_all(calls) == (0, 0, 0)
    assert outcomes(calls) == [("cancelled",)] * 10


@pytest.mark.thread_unsafe(reason="starts a runner thread")
def test_the_reader_takes_a_call_as_soon_as_it_ended_while_a_later_one_runs():
    release = threading.Event()

    def fn(i):
        if i == 5:
            assert release.wait(WAIT)
        return i

    calls = runtime.MapCalls(fn, (range(12),))
    runner = threading.Thread(target=run_all, args=(calls,), daemon=True)
    runner.start()
    try:
        assert values(calls, 5) == [0, 1, 2, 3, 4]
        start = time.monotonic()
        assert not calls.wait(5, 0.05) and calls.ended(5) == 0 and list(calls) == []
        assert time.monotonic() - start >= 0.04  # it waited for the timeout
    finally:
        release.set()
    assert calls.wait(11, deadline(WAIT)) and list(calls) == list(range(5, 12))
    runner.join(deadline(WAIT))
    assert not runner.is_alive()


@pytest.mark.parametrize("runners", [2, 4])
@pytest.mark.thread_unsafe(reason="starts runner threads")
def test_a_call_waiting_for_later_calls_finds_them_started_by_the_other_runners(runners):
    # In groups of `runners` calls, all but the last wait for the last: with
    # calls started in order on the next free runner, at most runners - 1
    # wait at once and the last of their group is the next to start.
    n = 60 * runners
    makers = [threading.Event() for _ in range(n)]
    gave_up = threading.Event()

    def fn(i):
        last = i - i % runners + runners - 1
        if i == last:
            makers[i].set()
            return True
        if not makers[last].wait(deadline(2.0)):
            gave_up.set()
        return not gave_up.is_set()

    calls = runtime.MapCalls(fn, (range(n),))
    on_threads(runners, lambda k: run_all(calls))
    assert list(calls) == [True] * n


@pytest.mark.slow
@pytest.mark.thread_unsafe(reason="starts runner threads")
@pytest.mark.parametrize("threads", [1, 2, 4, 8])
def test_every_call_runs_exactly_once_however_many_runners(threads):
    for rounds in range(30):
        n = 1 + rounds * 37 % 700
        ran = []

        def fn(i):
            ran.append(i)
            if i % 7 == 0:
                time.sleep(0)
            return -i

        calls = runtime.MapCalls(fn, (range(n),))
        counts = on_threads(threads, lambda k: run_all(calls))
        assert sorted(ran) == list(range(n))
        assert sum(c[0] for c in counts) == n and all(c[1] == c[2] == 0 for c in counts)
        assert list(calls) == [-i for i in range(n)] and calls.position() == n


@pytest.mark.thread_unsafe(reason="starts runner threads")
@pytest.mark.parametrize("runners", [1, 2, 4])
def test_a_cancel_racing_the_runners_takes_each_call_once(runners):
    # Every call either ran or was cancelled, by a runner or by cancel(), and
    # each cancelled call was counted by exactly one of them.
    for _ in range(20):
        n = 500
        ran = []
        calls = None

        def fn(i):
            ran.append(i)
            return i

        calls = runtime.MapCalls(fn, (range(n),))

        def body(k):
            if k == runners:
                time.sleep(0.0002)
                return calls.cancel()
            return run_all(calls)

        got = on_threads(runners + 1, body)
        by_sweep, counts = got[runners], got[:runners]
        seen = outcomes(calls)
        done = [i for i, o in enumerate(seen) if o[0] == "value"]
        # The reader stops at the first cancelled call: a runner may have
        # taken a call, then seen the stop and cancelled it, while another
        # runner had already started a later one (ran, but never read, as
        # the stdlib's map leaves a future it could not cancel).
        assert set(done) <= set(ran) and len(set(ran)) == len(ran)
        assert sum(c[0] for c in counts) == len(ran)
        assert by_sweep + sum(c[2] for c in counts) == n - len(ran)


@pytest.mark.thread_unsafe(reason="starts a timer thread")
def test_a_waiting_reader_is_released_by_cancel():
    calls = runtime.MapCalls(fails_on(()), ([1],))
    t = threading.Timer(0.05, calls.cancel)
    t.start()
    assert calls.wait(0, deadline(WAIT)) and calls.ended(0) == CANCELLED
    t.join()


def test_its_references_are_collected_in_a_cycle():
    collected = threading.Event()

    class Fn:
        def __call__(self, x):
            return x

        def __del__(self):
            collected.set()

    fn = Fn()
    fn.calls = runtime.MapCalls(fn, ([1, 2],))
    del fn
    gc.collect()
    assert collected.is_set()


def broken_iterable():
    yield 1
    raise KeyError("read")


def taken_input_error():
    calls = runtime.MapCalls(abs, (broken_iterable(),))
    assert len(calls) == 1
    raise calls.take_input_error()


@pytest.mark.parametrize(
    ("make", "error"),
    [
        (lambda: runtime.MapCalls(abs, [[1]]), TypeError),  # iterables: a tuple
        (lambda: runtime.MapCalls(abs, (1,)), TypeError),  # of iterables
        (taken_input_error, KeyError),  # read to the end at once; the call read before the error is kept
        (lambda: runtime.MapCalls(abs, ([1],)).ended(1), IndexError),
        (lambda: runtime.MapCalls(abs, ([1],)).wait(1, 0), IndexError),
        (lambda: runtime.MapCalls(abs, ([1],)).settle(1), IndexError),
    ],
)
def test_bad_arguments(make, error):
    with pytest.raises(error):
        make()


def test_the_iterator_stops_at_a_call_not_ended_and_goes_on_once_it_has():
    calls = runtime.MapCalls(abs, ([-1, -2],))
    assert list(calls) == [] and calls.position() == 0 and calls.settle(0) == 0
    assert calls.run() == (2, 0, 0, False)
    assert calls.run() == (0, 0, 0, False)  # a runner that comes late finds nothing
    assert calls.settle(0) == RAN and list(calls) == [1, 2] and calls.position() == 2 and list(calls) == []
