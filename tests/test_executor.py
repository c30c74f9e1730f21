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

from conftest import SANITIZER, skip_threaded_fork_child
from morvata import BrokenExecutor, Executor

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
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=timeout
    )


# ---- the ThreadPoolExecutor surface ------------------------------------------


def test_is_a_thread_pool_executor_with_its_defaults():
    with Executor() as ex:
        assert isinstance(ex, cf.ThreadPoolExecutor)
        assert ex._max_workers == os.process_cpu_count()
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
    with Executor(8) as ex:
        ex.submit(abs, 1).result()
        ex._shared.spawning.wait()  # every worker started
        time.sleep(0.2)  # and asleep
        start_cpu, start = time.process_time(), time.monotonic()
        time.sleep(1.0)
        used = (time.process_time() - start_cpu) / (time.monotonic() - start)
    assert used < 0.02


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


def test_stats_count_what_workers_did():
    with Executor(2) as ex:
        for f in [ex.submit(abs, i) for i in range(100)]:
            f.result()
        ex.submit_to(1, abs, 1).result()
        stats = ex.stats()
    assert stats.tasks_run == 101
    assert [w.worker for w in stats.workers] == [0, 1]
    assert sum(w.inbox_arrivals for w in stats.workers) == 1
    assert repr(stats).startswith("ExecutorStats(tasks_run=101, workers={0: run=")
    with pytest.raises(AttributeError):
        stats.workers[0].tasks_run = 0  # frozen
