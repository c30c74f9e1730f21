"""WaitGroup (threads) and AsyncWaitGroup (coroutines), with Go's rules."""

import asyncio
import gc
import operator
import re
import threading
import time
import weakref

import pytest

from morvata import AsyncWaitGroup, WaitGroup
from support import SANITIZER, Index


@pytest.fixture(params=[WaitGroup, AsyncWaitGroup])
def make_group(request):
    """The class: each test (and each thread of a parallel run) makes its own group."""
    return request.param


@pytest.mark.parametrize(
    "steps, count",
    [
        (lambda g: g.add(), 1),
        (lambda g: g.add(5), 5),
        (lambda g: (g.add(3), g.done()), 2),
        (lambda g: (g.add(3), g.add(-3)), 0),
        (lambda g: g.add(0), 0),
        (lambda g: g.add(delta=2), 2),
    ],
)
def test_counting(make_group, steps, count):
    group = make_group()
    steps(group)
    assert group.count == count


@pytest.mark.parametrize(
    "steps, message",
    [
        (lambda g: g.done(), "WaitGroup counter went negative: too many done() calls"),
        (lambda g: g.add(-1), "WaitGroup counter went negative: add() with negative delta"),
    ],
)
def test_going_negative_raises_and_changes_nothing(make_group, steps, message):
    group = make_group()
    group.add(0)
    with pytest.raises(RuntimeError, match=re.escape(message)):
        steps(group)
    assert group.count == 0
    group.add(2)
    with pytest.raises(RuntimeError):
        group.add(-3)
    assert group.count == 2


def test_task_counts_its_block_also_on_an_exception(make_group):
    group = make_group()
    with group.task():
        assert group.count == 1
    with pytest.raises(KeyError):
        with group.task():
            raise KeyError
    assert group.count == 0


@pytest.mark.thread_unsafe(reason="starts its own threads")
def test_wait_for_threads():
    wg = WaitGroup()
    assert wg.wait() is True  # zero already
    wg.add(8)
    start = time.monotonic()
    assert wg.wait(timeout=0.1) is False
    assert time.monotonic() - start >= 0.1
    threads = [threading.Thread(target=lambda: (time.sleep(0.01), wg.done())) for _ in range(8)]
    for t in threads:
        t.start()
    assert wg.wait(timeout=30) is True
    for t in threads:
        t.join()
    with pytest.raises(ValueError):
        wg.wait(timeout=-1)


def test_many_waiters_all_wake(run_threads):
    wg = WaitGroup()
    wg.add(1)
    woke = []

    def work(i):
        if i == 8:
            time.sleep(0.05)
            wg.done()
        else:
            woke.append(wg.wait(timeout=30))

    run_threads(9, work)
    assert woke == [True] * 8


@pytest.mark.thread_unsafe(reason="starts its own threads")
def test_async_wait_with_done_from_threads_and_another_loop():
    wg = AsyncWaitGroup()

    async def other_loop():
        await asyncio.sleep(0.01)
        wg.done()

    async def main():
        await wg.wait()  # zero: returns at once
        wg.add(4)
        threads = [threading.Thread(target=lambda: (time.sleep(0.01), wg.done())) for _ in range(3)]
        threads.append(threading.Thread(target=lambda: asyncio.run(other_loop())))
        for t in threads:
            t.start()
        await asyncio.wait_for(asyncio.gather(wg.wait(), wg.wait()), 30)
        for t in threads:
            t.join()
        return wg.count

    assert asyncio.run(main()) == 0


def test_async_done_on_the_same_loop():
    async def main():
        wg = AsyncWaitGroup()
        wg.add(1)

        async def work():
            with wg.task():
                await asyncio.sleep(0.01)
            wg.done()

        asyncio.create_task(work())
        await asyncio.wait_for(wg.wait(), 30)

    asyncio.run(main())


def test_a_cancelled_async_wait_is_unregistered():
    wg = AsyncWaitGroup()
    wg.add(1)
    refs = []

    async def main():
        task = asyncio.create_task(wg.wait())
        await asyncio.sleep(0.01)
        refs.append(weakref.ref(asyncio.get_running_loop()))
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    gc.collect()
    assert refs[0]() is None  # the wait group kept neither the future nor its loop
    wg.done()  # no waiter left to wake


@pytest.mark.parametrize(
    ("timeout", "done_after", "outcome"),
    [
        (0, None, TimeoutError),  # outstanding work and no time: times out at once
        (0.05, None, TimeoutError),
        (30, 0.01, None),  # done well within the timeout
        (0, "before", None),  # already zero: no timeout applies
        (None, 0.01, None),
    ],
)
def test_async_wait_timeout(timeout, done_after, outcome):
    wg = AsyncWaitGroup()
    wg.add(1)
    if done_after == "before":
        wg.done()
    refs = []

    async def main():
        refs.append(weakref.ref(asyncio.get_running_loop()))
        if isinstance(done_after, float):
            asyncio.get_running_loop().call_later(done_after, wg.done)
        start = time.monotonic()
        if outcome is None:
            await asyncio.wait_for(wg.wait(timeout=timeout), 30)
        else:
            with pytest.raises(outcome):
                await asyncio.wait_for(wg.wait(timeout=timeout), 30)
            assert time.monotonic() - start >= timeout
        return wg.count

    count = asyncio.run(main())
    assert count == (1 if outcome else 0)
    gc.collect()
    assert refs[0]() is None  # a timed-out waiter is unregistered with its loop
    if outcome:
        wg.done()  # nobody is left waiting


@pytest.mark.parametrize(("timeout", "error"), [(-1, ValueError), (-0.001, ValueError), ("1", TypeError)])
def test_async_wait_refuses_bad_timeouts_as_wait_does(timeout, error):
    wg = AsyncWaitGroup()
    wg.add(1)
    with pytest.raises(error):
        asyncio.run(wg.wait(timeout=timeout))
    group = WaitGroup()
    group.add(1)
    with pytest.raises(error):
        group.wait(timeout)
    group.done()


@pytest.mark.parametrize("delta", [1.5, 0.5, "3", None, 2.0])
def test_add_takes_what_operator_index_takes(make_group, delta):
    group = make_group()
    with pytest.raises(TypeError):
        operator.index(delta)
    with pytest.raises(TypeError):
        group.add(delta)
    assert group.count == 0
    group.add(Index(3))  # an integer-like object is taken
    assert group.count == 3


@pytest.mark.parametrize("steps", [lambda g: g.add(2**63), lambda g: (g.add(2**62), g.add(2**62))])
def test_a_count_past_the_signed_64_bit_range_overflows(make_group, steps):
    group = make_group()
    group.add(1)
    with pytest.raises(OverflowError):
        steps(group)
    assert group.count in (1, 2**62 + 1)  # the refused add changed nothing
    group.add(2**63 - 1 - group.count)  # the largest count there is
    assert group.count == 2**63 - 1


@pytest.mark.parametrize(
    "make, wait", [(WaitGroup, lambda g: g.wait(2**70)), (AsyncWaitGroup, lambda g: asyncio.run(g.wait(2**70)))]
)
def test_a_timeout_too_long_for_the_clock_overflows(make, wait):
    group = make()
    group.add(1)
    with pytest.raises(OverflowError, match="timestamp out of range"):
        wait(group)


# ---- the safe forms: go(), and a task made where the work is handed out ----------


@pytest.mark.slow
@pytest.mark.thread_unsafe(reason="starts its own threads")
@pytest.mark.parametrize("form", ["go", "task"])
def test_wait_never_returns_before_the_work_started_by_the_safe_forms(form):
    # The worker sleeps a little before it runs: a count added only once it
    # runs (``with wg.task():`` inside the worker) let wait() return early.
    trials = 50 if SANITIZER else 200
    early = 0
    for _ in range(trials):
        wg = WaitGroup()
        ran = []

        def work(task=None):
            time.sleep(0.0005)
            if task is None:
                ran.append(1)
                return
            with task:
                ran.append(1)

        threads = []
        for _ in range(4):
            if form == "go":
                threads.append(wg.go(work))
            else:
                t = threading.Thread(target=work, args=(wg.task(),))
                t.start()
                threads.append(t)
        assert wg.wait(timeout=30)
        early += len(ran) != 4
        for t in threads:
            t.join(30)
    assert early == 0


@pytest.mark.thread_unsafe(reason="starts its own threads")
def test_go_passes_arguments_returns_the_thread_and_counts_a_failing_call_done():
    wg = WaitGroup()
    seen = []
    hooked = []
    previous = threading.excepthook
    threading.excepthook = lambda args: hooked.append(args.exc_type)
    try:
        t1 = wg.go(lambda a, b=0: seen.append((a, b)), 1, b=2)
        t2 = wg.go(lambda: 1 / 0)
        assert isinstance(t1, threading.Thread)
        assert wg.wait(timeout=30)
        t1.join(30)
        t2.join(30)
    finally:
        threading.excepthook = previous
    assert seen == [(1, 2)] and hooked == [ZeroDivisionError] and wg.count == 0


def test_async_go_runs_the_coroutine_as_a_task():
    async def main():
        wg = AsyncWaitGroup()
        out = []

        async def work(n):
            await asyncio.sleep(0.001)
            out.append(n)
            return n

        tasks = [wg.go(work(n)) for n in range(5)]
        assert wg.count == 5
        await asyncio.wait_for(wg.wait(), 30)
        return sorted(out), [t.result() for t in tasks], wg.count

    assert asyncio.run(main()) == ([0, 1, 2, 3, 4], [0, 1, 2, 3, 4], 0)
    wg = AsyncWaitGroup()
    with pytest.raises(RuntimeError):  # no running loop: nothing counted, the coroutine closed
        wg.go(asyncio.sleep(0))
    assert wg.count == 0


def test_a_task_counts_when_made_and_is_entered_once(make_group):
    group = make_group()
    task = group.task()
    assert group.count == 1  # before it is entered: where it is handed out
    with task as entered:
        assert entered is group
    assert group.count == 0
    with pytest.raises(RuntimeError, match="entered once"):
        with task:
            pass
    assert group.count == 0


def test_a_task_dropped_unused_warns_and_releases_its_unit(make_group):
    group = make_group()
    task = group.task()
    assert group.count == 1
    with pytest.warns(RuntimeWarning, match="never entered"):
        del task
        gc.collect()
    assert group.count == 0
