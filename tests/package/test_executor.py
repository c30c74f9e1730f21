"""morvata.Executor: a drop-in concurrent.futures executor whose idle workers sleep."""

import asyncio
import concurrent.futures as cf
import gc
import itertools
import os
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import pytest

from morvata import BrokenExecutor, Executor
from support import SANITIZER, deadline, skip_threaded_fork_child, start_parked

pytestmark = pytest.mark.thread_unsafe(reason="starts worker threads and counts them")


@pytest.fixture
def ex():
    with Executor(4) as executor:
        yield executor


class FalsyError(Exception):
    def __bool__(self):
        return False


class Arg:
    """An argument that can be weakly referenced."""


def run_script(code, timeout=60):
    # An instrumented child interpreter takes far longer to start (and to
    # compile what it imports when it keeps no bytecode).
    if SANITIZER:
        timeout *= 5
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=timeout
    )


# ---- the ThreadPoolExecutor surface ------------------------------------------


def test_is_a_thread_pool_executor_with_its_defaults():
    with Executor() as ex:
        assert isinstance(ex, cf.ThreadPoolExecutor)
        assert ex._max_workers == min(32, (os.process_cpu_count() or 1) + 4)
        assert ex.submit(threading.current_thread).result().name.startswith(ex._thread_name_prefix + "_")
    assert issubclass(BrokenExecutor, cf.BrokenExecutor)


@pytest.mark.parametrize("workers, error", [(0, ValueError), (-1, ValueError)])
def test_bad_worker_counts(workers, error):
    with pytest.raises(error, match="max_workers must be greater than 0"):
        Executor(workers)


def test_initializer_must_be_callable():
    with pytest.raises(TypeError, match="initializer must be a callable"):
        Executor(1, initializer=3)


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda ex: ex.submit(pow, 2, 10).result(), 1024),
        (lambda ex: ex.submit(dict, fn=1, a=2).result(), {"fn": 1, "a": 2}),  # fn is positional-only
        (lambda ex: ex.submit(lambda: None).result(), None),
        (lambda ex: list(ex.map(pow, [1, 2, 3], [2, 2, 2])), [1, 4, 9]),
        (lambda ex: list(ex.map(abs, [])), []),
        (lambda ex: list(ex.map(abs, range(-500, 500))), [abs(i) for i in range(-500, 500)]),
        (lambda ex: list(ex.map(abs, range(-50, 50), buffersize=3)), [abs(i) for i in range(-50, 50)]),
        (lambda ex: ex.submit_to(2, threading.current_thread).result().name.endswith("_2"), True),
    ],
)
def test_calls(ex, call, expected):
    assert call(ex) == expected


@pytest.mark.parametrize("exc", [ValueError("boom"), FalsyError(), KeyboardInterrupt()])
def test_exceptions_go_to_the_future_and_the_worker_goes_on(exc):
    def fail():
        raise exc

    with Executor(1) as ex:
        f = ex.submit(fail)
        with pytest.raises(type(exc)):
            f.result(timeout=30)
        assert f.exception() is exc
        assert ex.submit(pow, 3, 2).result(timeout=30) == 9  # the same worker goes on


def test_submit_after_shutdown_and_bad_map_arguments():
    ex = Executor(2)
    with pytest.raises(TypeError, match="buffersize must be an integer or None"):
        ex.map(abs, [1], buffersize=1.5)
    with pytest.raises(ValueError, match="buffersize must be None or > 0"):
        ex.map(abs, [1], buffersize=0)
    ex.shutdown()
    for call in (lambda: ex.submit(abs, 1), lambda: ex.map(abs, [1]), lambda: ex.submit_to(0, abs, 1)):
        with pytest.raises(RuntimeError, match="cannot schedule new futures after shutdown"):
            call()
    ex.shutdown()  # again: nothing happens


def test_submit_to_checks_the_worker(ex):
    with pytest.raises(ValueError, match="worker must be in range"):
        ex.submit_to(4, abs, 1)


def test_futures_work_with_wait_as_completed_and_callbacks(ex):
    fs = [ex.submit(time.sleep, 0.001 * (i % 3)) for i in range(50)]
    done, not_done = cf.wait(fs, timeout=30)
    assert len(done) == 50 and not not_done
    assert len(list(cf.as_completed([ex.submit(abs, i) for i in range(50)], timeout=30))) == 50
    seen = []
    f = ex.submit(abs, -3)
    f.add_done_callback(lambda fut: seen.append(fut.result()))
    f.result()
    deadline = time.monotonic() + 10
    while not seen and time.monotonic() < deadline:
        time.sleep(0.001)
    assert seen == [3]
    f.add_done_callback(lambda fut: seen.append(fut.result()))  # done already: called at once
    assert seen == [3, 3]
    gate = threading.Event()
    first = ex.submit(gate.wait)
    done, not_done = cf.wait([first], timeout=0.05)
    assert not done and not_done == {first}
    with pytest.raises(TimeoutError):
        first.result(timeout=0.01)
    gate.set()
    assert first.result(timeout=30) is True


def test_asyncio_default_executor():
    async def main(ex):
        loop = asyncio.get_running_loop()
        loop.set_default_executor(ex)
        a = await asyncio.to_thread(pow, 2, 5)
        b = await loop.run_in_executor(None, abs, -7)
        c = await asyncio.wrap_future(ex.submit(abs, -8))
        d = await asyncio.gather(*(loop.run_in_executor(ex, abs, -i) for i in range(100)))
        return a, b, c, sum(d)

    ex = Executor(2)
    assert asyncio.run(main(ex)) == (32, 7, 8, sum(range(100)))
    assert ex._shutdown  # asyncio.run shut its default executor down


def test_a_task_may_submit_further_tasks(ex):
    def spread(depth):
        if depth == 0:
            return [1]
        return [ex.submit(spread, depth - 1) for _ in range(3)]

    def total(f):
        value = f.result(timeout=60)
        return 1 if value == [1] else sum(total(g) for g in value)

    assert total(ex.submit(spread, 6)) == 3**6


def test_worker_drops_the_call_its_arguments_and_the_future(ex):
    arg = Arg()
    ref = weakref.ref(arg)
    f = ex.submit(id, arg)
    del arg
    f.result(timeout=30)
    gc.collect()
    assert ref() is None
    # map's iterator holds no result once it has yielded it.
    results = ex.map(lambda _: Arg(), range(10))
    first = next(results)
    first_ref = weakref.ref(first)
    del first
    gc.collect()
    assert first_ref() is None
    assert len(list(results)) == 9


# ---- map ----------------------------------------------------------------------


def test_map_raises_the_first_failure_where_it_stands(ex):
    def f(x):
        if x == 5:
            raise ValueError(x)
        return x

    it = ex.map(f, range(10))
    assert [next(it) for _ in range(5)] == [0, 1, 2, 3, 4]
    with pytest.raises(ValueError):
        next(it)


@pytest.mark.parametrize("buffersize", [None, 2])
def test_map_counts_its_timeout_from_the_call(ex, buffersize):
    gate = threading.Event()  # the calls end only when the test is done
    try:
        it = ex.map(gate.wait, [30] * 4, timeout=0.5, buffersize=buffersize)
        time.sleep(0.6)  # the timeout has passed before iteration starts
        start = time.monotonic()
        with pytest.raises(TimeoutError):
            next(it)
        # Counted from next(), it would have waited another 0.5 s.
        assert time.monotonic() - start < 0.4
    finally:
        gate.set()


def test_map_submits_before_iteration_and_cancels_what_is_left_when_closed():
    ran = []

    def f(x):
        time.sleep(0.001)
        ran.append(x)
        return x

    with Executor(2) as ex:
        it = ex.map(f, range(2000))
        deadline = time.monotonic() + 30
        while not ran:  # the calls started without anyone iterating
            assert time.monotonic() < deadline
            time.sleep(0.001)
        assert next(it) == 0
        it.close()
    assert 0 < len(ran) < 2000


def test_map_with_buffersize_reads_only_that_far_ahead(ex):
    pulled = []

    def endless():
        for i in itertools.count():
            pulled.append(i)
            yield i

    it = ex.map(abs, endless(), buffersize=4)
    assert [next(it) for _ in range(10)] == list(range(10))
    assert len(pulled) <= 10 + 4
    it.close()


# ---- shutdown, breaking, lifetime -----------------------------------------------


def test_shutdown_cancel_futures_cancels_only_queued_ones():
    gate = threading.Event()
    ex = Executor(1)
    running = ex.submit(gate.wait, 30)
    while not running.running():
        time.sleep(0.001)
    queued = [ex.submit(abs, i) for i in range(100)]
    ex.shutdown(wait=False, cancel_futures=True)
    assert all(f.cancelled() for f in queued)
    gate.set()
    assert running.result(timeout=30) is True
    ex.shutdown()


def test_shutdown_without_cancel_runs_what_is_queued():
    ex = Executor(2)
    fs = [ex.submit(time.sleep, 0.001) for _ in range(200)]
    ex.shutdown(wait=True)
    assert all(f.done() and not f.cancelled() for f in fs)
    assert not any(t.is_alive() for t in ex._threads)


def test_failing_initializer_breaks_the_executor():
    def init():
        raise OSError("no")

    for _ in range(50):
        ex = Executor(2, initializer=init)
        # The call that starts the workers has queued its work: it returns a
        # future, however soon the initializer fails.
        f = ex.submit(abs, 1)
        with pytest.raises(BrokenExecutor):
            f.result(timeout=30)
        with pytest.raises(BrokenExecutor):
            ex.submit(abs, 1)
        ex.shutdown()


def test_initializer_runs_on_every_worker():
    seen = set()
    with Executor(3, initializer=lambda tag: seen.add((tag, threading.current_thread().name)), initargs=("x",)) as ex:
        ex.submit(abs, 1).result()
    assert len(seen) == len(ex._threads) and all(tag == "x" for tag, _ in seen)


@pytest.mark.parametrize("cancel_futures", [False, True])
def test_shutdown_racing_submits_ends_every_future(run_threads, cancel_futures):
    ex = Executor(4)
    futures = [[] for _ in range(4)]

    def work(i):
        if i == 4:
            while sum(map(len, futures)) < 1000:  # the submitters are well under way
                time.sleep(0)
            ex.shutdown(wait=False, cancel_futures=cancel_futures)
            return
        try:
            while True:
                futures[i].append(ex.submit(abs, i))
        except RuntimeError as e:
            assert "cannot schedule new futures after shutdown" in str(e)

    run_threads(5, work)
    ex.shutdown(wait=True)
    every = [f for fs in futures for f in fs]
    assert every and all(f.done() for f in every)
    if not cancel_futures:
        assert not any(f.cancelled() for f in every)


def test_a_dropped_executor_lets_its_workers_finish_and_exit():
    ex = Executor(3)
    fs = [ex.submit(time.sleep, 0.001) for _ in range(50)]
    assert ex._shared.spawning.wait(30)  # a worker holds the executor while it starts its children
    threads = list(ex._threads)
    ref = weakref.ref(ex)
    del ex
    gc.collect()
    assert ref() is None
    for t in threads:
        t.join(30)
    assert not any(t.is_alive() for t in threads)
    assert all(f.done() and not f.cancelled() for f in fs)


# ---- idle workers sleep, and no wake-up is lost ------------------------------------


def test_a_submit_to_an_idle_executor_always_runs():
    with Executor(4) as ex:
        for i in range(10_000 if not SANITIZER else 1_000):
            # Between two calls every worker has time to go back to sleep.
            assert ex.submit(abs, -i).result(timeout=30) == i
            if i % 500 == 0:
                time.sleep(0.002)


@pytest.mark.skipif(SANITIZER, reason="instrumented threads cost more when they wake")
def test_idle_workers_use_almost_no_cpu():
    # Measured in a process of its own: the process's CPU time also counts
    # whatever threads earlier tests left running here (a dask client's loop).
    out = run_script(
        """
        import time
        from morvata import Executor
        with Executor(8) as ex:
            ex.submit(abs, 1).result()
            ex._shared.spawning.wait()  # every worker started
            time.sleep(0.2)  # and asleep
            start_cpu, start = time.process_time(), time.monotonic()
            time.sleep(1.0)
            print((time.process_time() - start_cpu) / (time.monotonic() - start))
        """
    )
    assert out.returncode == 0, out.stderr
    assert float(out.stdout) < 0.02


# ---- interpreter exit and fork --------------------------------------------------


@pytest.mark.parametrize(
    "code, stdout",
    [
        # Queued work still runs at exit.
        (
            """
            import time
            from morvata import Executor
            ex = Executor(2)
            fs = [ex.submit(time.sleep, 0.01) for _ in range(20)]
            ex.submit(print, "last")
            """,
            "last\n",
        ),
        # shutdown(wait=False), then exit: quiet.
        (
            """
            import time
            from morvata import Executor
            ex = Executor(2)
            ex.submit(time.sleep, 0.05)
            ex.shutdown(wait=False)
            """,
            "",
        ),
        # Submitting from an atexit handler is refused, as the stdlib does.
        (
            """
            import atexit
            from morvata import Executor
            ex = Executor(2)
            ex.submit(abs, 1).result()
            def late():
                try:
                    ex.submit(abs, 1)
                except RuntimeError as e:
                    print(e)
            atexit.register(late)
            """,
            "cannot schedule new futures after interpreter shutdown\n",
        ),
    ],
)
def test_interpreter_exit(code, stdout):
    proc = run_script(code)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == stdout
    assert proc.stderr == ""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
@skip_threaded_fork_child
@pytest.mark.parametrize("where", ["busy parent", "task"])
def test_fork_leaves_a_child_that_does_not_hang(where):
    code = f"""
        import os, time, warnings
        warnings.simplefilter("ignore", DeprecationWarning)
        from morvata import Executor
        ex = Executor(4)
        if {where!r} == "task":
            def task():
                pid = os.fork()
                return pid
            pid = ex.submit(task).result()
            # the child returns from the task and its worker leaves the loop
        else:
            fs = [ex.submit(time.sleep, 0.0005) for _ in range(2000)]
            pid = os.fork()
            if pid == 0:
                # A child can use its executor afresh.
                assert ex.submit(pow, 2, 3).result(timeout=30) == 8
                ex.shutdown()
                os._exit(0)
        deadline = time.monotonic() + 30
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                print("child", os.waitstatus_to_exitcode(status))
                break
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                print("child hung")
                break
            time.sleep(0.01)
        ex.shutdown()
    """
    proc = run_script(code, timeout=90)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "child 0\n"


# ---- scheduling: warm (parked) and cold pools -------------------------------------

# A timeout that only a lost wake-up or a call held behind another reaches.
STUCK = 10


@pytest.mark.parametrize("workers", [2, 4, 8])
def test_wait_then_set_pairs_never_wait_for_their_timeout(make_executor, workers):
    ex = make_executor(workers)
    for _ in range(20):
        # As many blocked waits as leaves one worker for the sets.
        events = [threading.Event() for _ in range(workers - 1)]
        waits = []
        for ev in events:
            waits.append(ex.submit(ev.wait, STUCK))
            ex.submit(ev.set)
        assert [f.result(timeout=2 * STUCK) for f in waits] == [True] * len(events)


@pytest.mark.parametrize("workers", [2, 4])
def test_a_wake_up_spent_on_an_inbox_is_passed_on(make_executor, workers):
    # Worker 0 may be woken by the shared call's submit and take its inbox
    # first: the shared call must still start on another worker.
    ex = make_executor(workers)
    for _ in range(20):
        ev = threading.Event()
        wait = ex.submit_to(0, ev.wait, STUCK)
        ex.submit(ev.set)
        assert wait.result(timeout=2 * STUCK) is True


@pytest.mark.parametrize("workers", [2, 5, 8])
def test_n_calls_on_n_workers_all_start_at_once(make_executor, workers):
    ex = make_executor(workers)
    for _ in range(10):
        barrier = threading.Barrier(workers, timeout=STUCK)
        for f in [ex.submit(barrier.wait) for _ in range(workers)]:
            f.result(timeout=2 * STUCK)  # BrokenBarrierError if one of them never started


@pytest.mark.parametrize("workers", [2, 4])
def test_no_instant_call_is_held_behind_a_long_one(make_executor, workers):
    # The long call lasts until every instant call has run, however long the
    # machine takes to submit and run them: a call queued behind it cannot
    # run before it ends, which it then does only by its timeout.
    ex = make_executor(workers)
    for _ in range(3):
        release, ended = threading.Event(), threading.Event()

        def long():
            release.wait(deadline(STUCK))
            ended.set()

        first = ex.submit(long)
        instant = [ex.submit(ended.is_set) for _ in range(400)]
        cf.wait(instant, timeout=deadline(STUCK))
        release.set()
        held = sum(f.result(timeout=deadline(STUCK)) for f in instant)
        first.result(timeout=deadline(STUCK))
        assert held == 0


def test_two_long_calls_on_two_warm_workers_run_side_by_side(make_executor):
    ex = make_executor(2)
    for _ in range(4):
        barrier = threading.Barrier(2, timeout=STUCK)
        a, b = ex.submit(barrier.wait), ex.submit(barrier.wait)
        assert {a.result(timeout=STUCK), b.result(timeout=STUCK)} == {0, 1}


@pytest.mark.parametrize("gated", [False, True])
def test_calls_start_in_acceptance_order_across_submit_and_map(make_executor, gated):
    ex = make_executor(1)
    ran = []
    gate = threading.Event()
    if gated:  # everything below queues behind a call that holds the worker
        blocker = ex.submit(gate.wait, STUCK)
    fs = [ex.submit(ran.append, ("submit", i)) for i in range(20)]
    it = ex.map(lambda i: ran.append(("map", i)), range(50))
    fs.append(ex.submit(ran.append, ("last", 0)))
    gate.set()
    if gated:
        assert blocker.result(timeout=STUCK) is True
    for f in fs:
        f.result(timeout=STUCK)
    assert len(list(it)) == 50
    expected = [("submit", i) for i in range(20)] + [("map", i) for i in range(50)] + [("last", 0)]
    assert ran == expected


@pytest.mark.parametrize("workers", [1, 8])
@pytest.mark.parametrize("kind", ["submit", "submit_to", "map"])
def test_shutdown_wait_returns_only_when_every_call_is_done(make_executor, workers, kind):
    ex = make_executor(workers)
    gate = threading.Event()
    blockers = [ex.submit_to(i, gate.wait, STUCK) for i in range(workers)]
    if kind == "submit":
        fs = [ex.submit(time.sleep, 0.001) for _ in range(50)]
    elif kind == "submit_to":
        fs = [ex.submit_to(i % workers, time.sleep, 0.001) for i in range(50)]
    else:
        results = ex.map(abs, range(500))
    threading.Timer(0.05, gate.set).start()
    ex.shutdown(wait=True)
    assert all(f.done() and not f.cancelled() for f in blockers)
    if kind == "map":
        assert list(results) == list(range(500))
    else:
        assert all(f.done() and not f.cancelled() for f in fs)
    assert not any(t.is_alive() for t in ex._threads)
    stats = ex.stats()
    assert (stats.state, stats.queued, stats.running) == ("terminated", 0, 0)


@pytest.mark.parametrize("cancel_futures", [False, True])
def test_shutdown_without_wait_never_blocks_and_ends_every_call(make_executor, cancel_futures):
    ex = make_executor(2)
    gate = threading.Event()
    blockers = [ex.submit(gate.wait, STUCK) for _ in range(2)]
    while not all(f.running() for f in blockers):
        time.sleep(0.001)
    queued = [ex.submit(abs, i) for i in range(100)] + [ex.submit_to(1, abs, 1)]
    ex.shutdown(wait=False, cancel_futures=cancel_futures)  # returns with the calls still blocked
    assert not gate.is_set()
    if cancel_futures:
        assert all(f.cancelled() for f in queued)
    gate.set()
    ex.shutdown(wait=True)
    assert all(f.done() for f in blockers + queued)
    assert all(f.cancelled() == cancel_futures for f in queued)
    assert ex.stats().tasks_cancelled == (len(queued) if cancel_futures else 0)


@pytest.mark.parametrize("warm", [False, True])
def test_a_dropped_executor_runs_its_queued_calls_inboxes_included(warm):
    ex = Executor(4)
    if warm:
        start_parked(ex, 4, timeout=STUCK)
    gate = threading.Event()
    fs = [ex.submit_to(i, gate.wait, STUCK) for i in range(4)]
    fs += [ex.submit_to(i % 4, abs, i) for i in range(20)] + [ex.submit(abs, i) for i in range(20)]
    threads = list(ex._threads)
    ref = weakref.ref(ex)
    del ex
    gc.collect()
    assert ref() is None
    gate.set()
    for f in fs:
        f.result(timeout=STUCK)
    for t in threads:
        t.join(STUCK)
    assert not any(t.is_alive() for t in threads)


@pytest.mark.parametrize("warm", [False, True])
def test_interpreter_exit_runs_queued_calls_inboxes_included(warm):
    code = f"""
        import sys, threading, time
        from morvata import Executor
        say = sys.stdout.write  # one write per line: threads do not interleave
        ex = Executor(8)
        if {warm}:
            for f in [ex.submit(time.sleep, 0.05) for _ in range(8)]:
                f.result()
            time.sleep(0.2)
        gate = threading.Event()
        for i in range(8):
            ex.submit_to(i, gate.wait, 10)
            ex.submit_to(i, say, f"inbox {{i}}\\n")
        for i in range(8):
            ex.submit(say, f"queue {{i}}\\n")
        threading.Timer(0.1, gate.set).start()
    """
    proc = run_script(code)
    assert proc.returncode == 0, proc.stderr
    assert sorted(proc.stdout.splitlines()) == sorted(
        [f"inbox {i}" for i in range(8)] + [f"queue {i}" for i in range(8)]
    )


def test_interpreter_exit_racing_executors_being_made():
    # Threads keep making executors and submitting while the interpreter
    # exits: every call accepted runs, the others are refused.
    code = """
        import atexit, itertools, threading
        from morvata import Executor
        accepted, ran, refused = [], itertools.count(), []
        go = threading.Barrier(5)

        def churn():
            go.wait()
            while True:
                ex = Executor(2)
                try:
                    for _ in range(3):
                        accepted.append(ex.submit(next, ran))
                except RuntimeError as e:
                    refused.append(str(e))
                    return

        threads = [threading.Thread(target=churn) for _ in range(4)]
        for t in threads:
            t.start()
        go.wait()

        @atexit.register
        def report():  # after every thread was joined
            pending = sum(not f.done() for f in accepted)
            print(len(accepted) == next(ran), pending, len(refused), set(refused))
    """
    proc = run_script(code)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "True 0 4 {'cannot schedule new futures after interpreter shutdown'}\n"
    assert proc.stderr == ""


@pytest.mark.thread_unsafe
def test_calls_that_need_every_worker_at_once_start_whatever_the_idle_workers_were_doing():
    # Four calls that meet at a barrier end only if four workers run them at
    # once: a worker left asleep, or a looker's place lost on its way from
    # one idle worker to another, while one of them is queued breaks the
    # barrier. A stream of calls before each round, and the pauses after it,
    # leave the idle workers looking, lingering on their slots, or asleep.
    with Executor(4) as ex:
        for pause in [0, 20e-6, 200e-6, 2e-3] * 5:
            for f in [ex.submit(abs, i) for i in range(16)]:
                f.result(timeout=STUCK)
            barrier = threading.Barrier(4, timeout=STUCK)
            for f in [ex.submit(barrier.wait) for _ in range(4)]:
                f.result(timeout=2 * STUCK)  # BrokenBarrierError if one of them never started
            time.sleep(pause)


@pytest.mark.thread_unsafe
def test_calls_that_need_every_worker_at_once_start_on_a_new_executor():
    # On a new executor the threads start while the calls come in: the
    # submits that find a worker about to look start none, and that worker's
    # pass-on starts one thread for one of several calls queued; the new
    # thread must pass the wake-up on in turn, or a call waits behind the
    # running ones while a thread could be added (a round in about fifty
    # broke the barrier on a busy machine).
    for _ in range(10 if SANITIZER else 60):
        with Executor(4) as ex:
            for f in [ex.submit(abs, i) for i in range(16)]:
                f.result(timeout=STUCK)
            barrier = threading.Barrier(4, timeout=STUCK)
            for f in [ex.submit(barrier.wait) for _ in range(4)]:
                f.result(timeout=2 * STUCK)  # BrokenBarrierError if one of them never started


def test_executors_made_and_used_from_several_threads_at_once(run_threads):
    def work(_):
        for r in range(20):
            with Executor(8) as ex:
                if r % 2:
                    start_parked(ex, 8, timeout=STUCK)
                for _ in range(5):
                    ev = threading.Event()
                    wait = ex.submit(ev.wait, STUCK)
                    ex.submit(ev.set)
                    assert wait.result(timeout=2 * STUCK) is True

    run_threads(4, work, timeout=300)


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_a_worker_whose_done_callback_raises_serves_its_inbox(error):
    def callback(_):
        raise error()

    with Executor(2) as ex:
        gate = threading.Event()
        first = ex.submit_to(1, gate.wait, STUCK)
        first.add_done_callback(callback)
        later = [ex.submit_to(1, abs, -i) for i in range(5)]
        gate.set()
        assert [f.result(timeout=STUCK) for f in later] == list(range(5))
        assert first.result() is True


# ---- threads on demand ----------------------------------------------------------


def test_threads_start_on_demand():
    with Executor(1000) as ex:
        assert ex.submit(abs, -1).result(timeout=STUCK) == 1
        assert len(ex._threads) == 1
        for i in range(20):  # an idle worker is reused
            assert ex.submit(abs, -i).result(timeout=STUCK) == i
        assert len(ex._threads) == 1
        assert ex.stats().largest == 1
    with Executor(4) as ex:
        gate = threading.Event()
        fs = [ex.submit(gate.wait, STUCK) for _ in range(60)]  # saturated
        assert len(ex._threads) == 4
        names = {t.name for t in ex._threads}
        assert names <= {t.name for t in threading.enumerate()}
        gate.set()
        for f in fs:
            f.result(timeout=STUCK)
    assert not any(t.is_alive() for t in ex._threads)


def test_submit_to_starts_only_its_worker():
    with Executor(16) as ex:
        assert ex.submit_to(11, threading.current_thread).result(timeout=STUCK).name.endswith("_11")
        assert [w.worker for w in ex.stats().workers] == [11]


# ---- futures -----------------------------------------------------------------------


@pytest.mark.parametrize("return_when", [cf.FIRST_EXCEPTION, cf.FIRST_COMPLETED, cf.ALL_COMPLETED])
@pytest.mark.parametrize("outcome", ["returned", "raised", "cancelled"])
def test_wait_on_a_future_already_done(ex, return_when, outcome):
    gate = threading.Event()
    if outcome == "cancelled":
        blocked = [ex.submit(gate.wait, STUCK) for _ in range(4)]
        done = ex.submit(abs, 1)
        assert done.cancel()
    else:
        blocked = []
        done = ex.submit(abs, 1) if outcome == "returned" else ex.submit(operator_error)
        cf.wait([done], timeout=STUCK)
    pending = ex.submit(gate.wait, STUCK)
    answer = []
    waiter = threading.Thread(target=lambda: answer.append(cf.wait([done, pending], STUCK, return_when)))
    waiter.start()
    time.sleep(0.05)
    gate.set()
    waiter.join(2 * STUCK)
    assert not waiter.is_alive(), "wait() deadlocked"
    assert done in answer[0].done
    for f in blocked:
        f.result(timeout=STUCK)


def operator_error():
    raise ValueError("failed")


def test_future_methods_under_its_condition(ex):
    f = ex.submit(abs, -2)
    f.result(timeout=STUCK)
    result = []

    def under_condition():
        with f._condition:
            result.append((f.done(), f.cancelled(), f.running(), f.result(), f.exception(), repr(f)))

    t = threading.Thread(target=under_condition)
    t.start()
    t.join(STUCK)
    assert not t.is_alive(), "a future method deadlocked under _condition"
    assert result[0][:5] == (True, False, False, 2, None)


@pytest.mark.parametrize(
    "setup, pattern",
    [
        (lambda ex, gate: ex.submit(gate.wait, STUCK), r"<Future at 0x[0-9a-f]+ state=running>"),
        (lambda ex, gate: ex.submit(abs, 1), r"<Future at 0x[0-9a-f]+ state=(pending|finished returned int)>"),
        (lambda ex, gate: ex.submit(operator_error), r"<Future at 0x[0-9a-f]+ state=.*"),
    ],
)
def test_future_repr_is_the_stdlibs(setup, pattern):
    import re

    with Executor(1) as ex:
        gate = threading.Event()
        f = setup(ex, gate)
        if "running" in pattern:
            while not f.running():
                time.sleep(0.001)
        assert re.fullmatch(pattern, repr(f))
        gate.set()
        cf.wait([f], timeout=STUCK)
        assert re.fullmatch(r"<Future at 0x[0-9a-f]+ state=finished (returned|raised) \w+>", repr(f))


def test_map_goes_through_an_overridden_submit():
    class Counting(Executor):
        submits = 0

        def submit(self, fn, /, *args, **kwargs):
            type(self).submits += 1
            return super().submit(fn, *args, **kwargs)

    with Counting(2) as ex:
        assert list(ex.map(abs, range(-5, 5))) == [abs(i) for i in range(-5, 5)]
    assert Counting.submits == 10


def test_map_runs_every_call_even_after_one_failed():
    ran = []

    def f(x):
        ran.append(x)
        if x == 3:
            raise ValueError(x)
        return x

    with Executor(1) as ex:
        it = ex.map(f, range(10))
        ex.shutdown(wait=True)  # every call ran before anyone iterated
        assert sorted(ran) == list(range(10))
        assert [next(it) for _ in range(3)] == [0, 1, 2]
        with pytest.raises(ValueError):
            next(it)


# ---- bad input ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "max_workers, error",
    [(2.5, TypeError), ("4", TypeError), (True, TypeError), (0, ValueError), (-3, ValueError)],
)
def test_bad_max_workers(max_workers, error):
    with pytest.raises(error, match="max_workers"):
        Executor(max_workers)


@pytest.mark.parametrize(
    "worker, error",
    [("1", TypeError), (True, TypeError), (1.0, TypeError), (None, TypeError), (-1, ValueError), (4, ValueError)],
)
def test_bad_submit_to_worker(ex, worker, error):
    with pytest.raises(error, match="worker must be"):
        ex.submit_to(worker, abs, 1)


def test_submit_to_accepts_an_index():
    from support import Index

    with Executor(4) as ex:
        assert ex.submit_to(Index(3), threading.current_thread).result(timeout=STUCK).name.endswith("_3")


# ---- stats -----------------------------------------------------------------------


def test_stats_say_what_is_running_queued_failed_and_cancelled():
    ex = Executor(1)
    gate = threading.Event()
    blocker = ex.submit(gate.wait, STUCK)
    while not blocker.running():
        time.sleep(0.001)
    fs = [ex.submit(abs, i) for i in range(8)]
    cancelled = [ex.submit(abs, i) for i in range(3)]
    for f in cancelled:
        assert f.cancel()
    failing = [ex.submit(operator_error) for _ in range(2)]
    stats = ex.stats()
    assert (stats.running, stats.queued, stats.submitted, stats.state) == (1, 13, 14, "running")
    assert stats.workers[0].running == 1
    gate.set()
    for f in fs + failing:
        f.exception(timeout=STUCK)
    assert list(ex.map(abs, range(10_000))) == list(range(10_000))
    ex.submit_to(0, abs, 1).result(timeout=STUCK)
    stats = ex.stats()
    assert stats.tasks_run == 1 + 8 + 10_000 + 1
    assert stats.tasks_failed == 2
    assert stats.tasks_cancelled == 3
    assert (stats.running, stats.queued, stats.submitted) == (0, 0, 1 + 8 + 3 + 2 + 10_000 + 1)
    worker = stats.workers[0]
    assert (worker.worker, worker.tasks_run, worker.tasks_failed, worker.queued) == (0, stats.tasks_run, 2, 0)
    with pytest.raises(AttributeError):
        worker.tasks_run = 0  # frozen
    ex.shutdown()
    assert ex.stats().state == "terminated"


def _user_cancels_then_shutdown_drains(ex):
    gate = threading.Event()
    ex.submit(gate.wait, STUCK)
    queued = [ex.submit(abs, i) for i in range(8)]
    for f in queued[::2]:
        assert f.cancel()
    ex.shutdown(wait=False, cancel_futures=True)
    gate.set()


def _initializer_fails_with_calls_queued(ex):
    for i in range(12):
        try:
            ex.submit(abs, i)
        except BrokenExecutor:
            break


def _boom():
    raise ZeroDivisionError("init")


@pytest.mark.parametrize(
    "scenario, initializer, state",
    [
        pytest.param(_user_cancels_then_shutdown_drains, None, "terminated", id="cancelled by the user, then drained"),
        pytest.param(_initializer_fails_with_calls_queued, _boom, "broken", id="failed by a broken executor"),
    ],
)
def test_stats_balance_once_every_call_has_ended(caplog, scenario, initializer, state):
    """Every call accepted is counted once: run, failed or cancelled."""
    ex = Executor(1, initializer=initializer)
    scenario(ex)
    ex.shutdown(wait=True)
    stats = ex.stats()
    assert (stats.state, stats.queued, stats.running) == (state, 0, 0)
    assert stats.submitted == stats.tasks_run + stats.tasks_failed + stats.tasks_cancelled > 0


def test_stats_count_sleeps_not_looks():
    with Executor(4) as ex:
        start_parked(ex, 4, timeout=STUCK)
        before = sum(w.sleeps for w in ex.stats().workers)
        time.sleep(0.3)  # idle: nobody wakes
        assert sum(w.sleeps for w in ex.stats().workers) == before
        for i in range(5):
            ex.submit(abs, i).result(timeout=STUCK)
            time.sleep(0.05)
        # Each call wakes at most one worker, which then sleeps once more.
        assert sum(w.sleeps for w in ex.stats().workers) - before <= 5


# ---- submit's arguments and refusals, beside the stdlib's -----------------------


def outcome_of(call):
    """("value", v) or ("raised", type name, message) of call()."""
    try:
        return ("value", call())
    except Exception as e:
        return ("raised", type(e).__name__, str(e))


def _refusing(make, how):
    ex = make(2)
    if how == "shut down":
        ex.shutdown()
    elif how == "shut down, cancelling":
        ex.shutdown(cancel_futures=True)
    else:  # broken by its initializer
        ex = make(2, initializer=lambda: 1 / 0)
        f = ex.submit(abs, 1)
        with pytest.raises(cf.BrokenExecutor):
            f.result(timeout=STUCK)
    return ex


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        ((pow, 2, 5), {"mod": 7}),
        ((dict,), {"fn": 1, "self": 2}),  # submit's own parameter names go to the call
        ((dict, [("a", 1)]), {"a": 2}),
        ((), {}),  # no callable
        ((), {"fn": abs}),  # the callable by keyword: it is positional only
    ],
)
def test_submit_passes_its_arguments_as_the_stdlib_does(make_executor, args, kwargs):
    ours = make_executor(2)
    with cf.ThreadPoolExecutor(2) as stdlib:
        seen = [outcome_of(lambda: ex.submit(*args, **kwargs).result(timeout=STUCK)) for ex in (ours, stdlib)]
    # A binding error names the class whose method it is, each its own.
    seen = [(o[0], o[1], o[2].replace("ThreadPoolExecutor.", "Executor.")) if o[0] == "raised" else o for o in seen]
    assert seen[0] == seen[1]


@pytest.mark.parametrize("how", ["shut down", "shut down, cancelling", "broken"])
def test_a_refused_submit_raises_what_the_stdlib_raises(how):
    made = [_refusing(make, how) for make in (Executor, cf.ThreadPoolExecutor)]
    try:
        errors = []
        for ex in made:
            with pytest.raises(Exception) as info:
                ex.submit(abs, -1)
            errors.append(info.value)
        ours, stdlib = errors
        # The stdlib's class, or morvata's subclass of it (BrokenExecutor), with the same message.
        assert isinstance(ours, type(stdlib)) and str(ours) == str(stdlib)
    finally:
        for ex in made:
            ex.shutdown()
