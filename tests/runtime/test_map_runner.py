"""The runtime's MapCalls: a map's calls taken by runners from ranges, each call's outcome read on its own."""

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
    slot = calls.join()
    totals = [0, 0, 0]
    more = True
    while more:
        *counts, more = calls.run(slot)
        totals = [t + c for t, c in zip(totals, counts)]
    return tuple(totals)


def outcomes(calls):
    """Each call's ("value", v), ("raised", type) or ("cancelled",), in order."""
    seen = []
    for i in range(len(calls)):
        if calls.ended(i) == CANCELLED:
            seen.append(("cancelled",))
            continue
        try:
            seen.append(("value", calls.take(i)))
        except BaseException as e:  # noqa: BLE001 - compared below
            seen.append(("raised", type(e)))
    return seen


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
    ("fn", "args", "seen", "counts"),
    [
        (fails_on(()), [(1,), (2,), (3,)], [("value", 10), ("value", 20), ("value", 30)], (3, 0, 0)),
        (fails_on((2,)), [(1,), (2,), (3,)], [("value", 10), ("raised", ValueError), ("value", 30)], (2, 1, 0)),
        (
            fails_on((1, 3), KeyboardInterrupt),
            [(1,), (2,), (3,)],
            [("raised", KeyboardInterrupt), ("value", 20), ("raised", KeyboardInterrupt)],
            (1, 2, 0),
        ),
        (pow, [(2, 3), (3, 2, 5)], [("value", 8), ("value", 4)], (2, 0, 0)),  # any arity, a native callable
        (fails_on(()), [], [], (0, 0, 0)),
    ],
)
def test_each_call_runs_once_and_its_outcome_is_kept_by_position(fn, args, seen, counts):
    calls = runtime.MapCalls(fn, args, 1)
    assert run_all(calls) == counts
    assert outcomes(calls) == seen


@pytest.mark.parametrize("cancel_at", [0, 1, 5, 39])
@pytest.mark.parametrize("runners", [1, 3])
def test_cancel_stops_every_call_not_started(cancel_at, runners):
    calls = None
    started = []

    def fn(i):
        started.append(i)
        if i == cancel_at:
            assert calls.cancel() >= 0
        return i

    calls = runtime.MapCalls(fn, [(i,) for i in range(40)], runners)
    returned, raised, cancelled_by_runner = run_all(calls)
    seen = outcomes(calls)
    assert raised == 0 and returned == len(started) and started == list(range(cancel_at + 1))
    assert seen == [("value", i) for i in started] + [("cancelled",)] * (40 - len(started))
    assert calls.stopped() and not calls.claimable()
    assert run_all(calls) == (0, 0, 0)  # a runner joining later finds nothing
    assert cancelled_by_runner <= 40 - len(started)


def test_cancel_before_any_runner_takes_every_call():
    calls = runtime.MapCalls(fails_on(()), [(i,) for i in range(10)], 2)
    assert calls.claimable()
    assert calls.cancel() == 10 and calls.cancel() == 0
    assert run_all(calls) == (0, 0, 0)
    assert outcomes(calls) == [("cancelled",)] * 10


def test_the_reader_takes_a_call_as_soon_as_it_ended_while_a_later_one_runs():
    release = threading.Event()

    def fn(i):
        if i == 5:
            assert release.wait(WAIT)
        return i

    calls = runtime.MapCalls(fn, [(i,) for i in range(12)], 1)
    runner = threading.Thread(target=run_all, args=(calls,), daemon=True)
    runner.start()
    try:
        assert [calls.wait(i, deadline(WAIT)) and calls.take(i) for i in range(5)] == [0, 1, 2, 3, 4]
        start = time.monotonic()
        assert not calls.wait(5, 0.05) and calls.ended(5) == 0
        assert time.monotonic() - start >= 0.04  # it waited for the timeout
    finally:
        release.set()
    assert calls.wait(11, deadline(WAIT)) and [calls.take(i) for i in range(5, 12)] == list(range(5, 12))
    runner.join(deadline(WAIT))
    assert not runner.is_alive()


@pytest.mark.parametrize("runners", [2, 4])
@pytest.mark.thread_unsafe(reason="starts runner threads")
def test_a_call_waiting_for_a_later_call_of_its_range_gets_it_run_by_another_runner(runners):
    # Each call but every `runners`-th waits for the next one that is: a
    # runner that took a range must give the call it waits for to a free one.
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

    calls = runtime.MapCalls(fn, [(i,) for i in range(n)], runners)
    on_threads(runners, lambda k: run_all(calls))
    assert [calls.take(i) for i in range(n)] == [True] * n


@pytest.mark.slow
@pytest.mark.thread_unsafe(reason="starts runner threads")
@pytest.mark.parametrize(("runners", "threads"), [(1, 1), (2, 2), (4, 4), (2, 5), (4, 2)])
def test_every_call_runs_exactly_once_however_runners_steal(runners, threads):
    # Threads beyond the slots join as runners without a range of their own;
    # fewer threads than slots leave ranges to steal. Uneven calls make the
    # ranges end at different times, so refills steal often.
    for rounds in range(30):
        n = 1 + rounds * 37 % 700
        ran = []

        def fn(i):
            ran.append(i)
            if i % 7 == 0:
                time.sleep(0)
            return -i

        calls = runtime.MapCalls(fn, [(i,) for i in range(n)], runners)
        counts = on_threads(threads, lambda k: run_all(calls))
        assert sorted(ran) == list(range(n))
        assert sum(c[0] for c in counts) == n and all(c[1] == c[2] == 0 for c in counts)
        assert [calls.take(i) for i in range(n)] == [-i for i in range(n)]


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

        calls = runtime.MapCalls(fn, [(i,) for i in range(n)], runners)

        def body(k):
            if k == runners:
                time.sleep(0.0002)
                return calls.cancel()
            return run_all(calls)

        got = on_threads(runners + 1, body)
        by_sweep, counts = got[runners], got[:runners]
        seen = outcomes(calls)
        done = [i for i, o in enumerate(seen) if o[0] == "value"]
        assert sorted(ran) == done
        assert sum(c[0] for c in counts) == len(done)
        assert by_sweep + sum(c[2] for c in counts) == n - len(done)


def test_a_waiting_reader_is_released_by_cancel():
    calls = runtime.MapCalls(fails_on(()), [(1,)], 1)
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
    fn.calls = runtime.MapCalls(fn, [(1,), (2,)], 1)
    del fn
    gc.collect()
    assert collected.is_set()


@pytest.mark.parametrize(
    ("make", "error"),
    [
        (lambda: runtime.MapCalls(abs, ((1,),), 1), TypeError),  # calls: a list
        (lambda: runtime.MapCalls(abs, [[1]], 1), TypeError),  # each call's arguments: a tuple
        (lambda: runtime.MapCalls(abs, [(1,)], -1), OverflowError),  # runners: a count
        (lambda: runtime.MapCalls(abs, [(1,)], 1).take(0), ValueError),  # not run
        (lambda: runtime.MapCalls(abs, [(1,)], 1).ended(1), IndexError),
        (lambda: runtime.MapCalls(abs, [(1,)], 1).wait(1, 0), IndexError),
    ],
)
def test_bad_arguments(make, error):
    with pytest.raises(error):
        make()


def test_a_taken_outcome_cannot_be_taken_again():
    calls = runtime.MapCalls(abs, [(-1,)], 1)
    run_all(calls)
    assert calls.take(0) == 1
    with pytest.raises(ValueError, match="taken"):
        calls.take(0)
