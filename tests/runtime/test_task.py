"""The runtime module's Task: a concurrent.futures.Future, side by side with the stdlib's.

Every behavioural row runs on a ``Task`` and on a ``concurrent.futures.Future``
driven as the stdlib's thread pool drives it (``_WorkItem.run``), and compares
what each call returns or raises, with the same messages and reprs (addresses
aside).
"""

import asyncio
import concurrent.futures as cf
import gc
import logging
import queue
import re
import threading
import time
import weakref

import pytest

from morvata._morvata_runtime import IdleSet, Task, Worker
from support import SANITIZER, deadline

BOUND = 30.0  # no wait of these tests takes anywhere near this long
# How late a timed wait may end: a wake-up on busy or instrumented cores can
# come a scheduling round late, for the stdlib's future as for ours.
SLACK = 0.2 if SANITIZER else deadline(0.05)


def _work_item_run(future, fn):
    """What concurrent.futures.thread._WorkItem.run does, returning what Task.run returns."""
    if not future.set_running_or_notify_cancel():
        return Task.CANCELLED
    try:
        result = fn()
    except BaseException as exc:
        future.set_exception(exc)
        return Task.RAISED
    future.set_result(result)
    return Task.RETURNED


class Kind:
    """One of the two implementations under comparison."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name

    def make(self, fn=None, args=(), owner=None):
        fn = fn or (lambda: None)
        if self.name == "stdlib":
            future = cf.Future()
            future.call = lambda: fn(*args)
            return future
        return Task(fn, args, None, owner)

    def run(self, future):
        if self.name == "stdlib":
            return _work_item_run(future, future.call)
        return future.run()


KINDS = [Kind("stdlib"), Kind("task")]


def _describe(thunk):
    """What a call did: ("returned", value) or ("raised", type, message), addresses masked."""
    try:
        value = thunk()
    except BaseException as exc:  # compared below
        return ("raised", type(exc).__name__, re.sub(r"0x[0-9a-f]+", "0x?", str(exc)))
    if isinstance(value, str):
        value = re.sub(r"0x[0-9a-f]+", "0x?", value)
    elif isinstance(value, BaseException):
        value = ("exception", type(value).__name__, str(value))
    elif isinstance(value, cf.Future):
        value = "<the future>"
    return ("returned", value)


def _returns(v):
    return lambda: v


def _raises(exc):
    def fn():
        raise exc

    return fn


# Each row: the call's behaviour, then the operations applied in order.
OPS = {
    "cancel": lambda k, f: f.cancel(),
    "cancelled": lambda k, f: f.cancelled(),
    "running": lambda k, f: f.running(),
    "done": lambda k, f: f.done(),
    "notify": lambda k, f: f.set_running_or_notify_cancel(),
    "set_result": lambda k, f: f.set_result(7),
    "set_exception": lambda k, f: f.set_exception(OSError("boom")),
    "set_exception_none": lambda k, f: f.set_exception(None),
    "result0": lambda k, f: f.result(timeout=0),
    "result_neg": lambda k, f: f.result(timeout=-1),
    "exception0": lambda k, f: f.exception(timeout=0),
    "repr": lambda k, f: repr(f),
    "state": lambda k, f: f._state,
    "run": lambda k, f: k.run(f),
}

SEQUENCES = [
    ("pending", _returns(1), ["state", "running", "done", "cancelled", "result0", "exception0", "repr"]),
    ("run returns", _returns(1), ["run", "state", "done", "result0", "exception0", "repr", "cancel"]),
    ("run returns None", _returns(None), ["run", "result0", "repr"]),
    ("run raises", _raises(ValueError("bad")), ["run", "state", "exception0", "result0", "repr", "cancel"]),
    ("run raises KeyboardInterrupt", _raises(KeyboardInterrupt()), ["run", "exception0", "result0", "repr"]),
    ("run raises SystemExit", _raises(SystemExit(3)), ["run", "exception0", "repr"]),
    ("cancel then run", _returns(1), ["cancel", "cancel", "state", "repr", "result0", "exception0", "run", "state"]),
    ("cancel then notify", _returns(1), ["cancel", "notify", "state", "notify", "cancelled", "done"]),
    ("notify", _returns(1), ["notify", "state", "running", "cancel", "repr", "result0", "notify"]),
    ("set_result pending", _returns(1), ["set_result", "state", "result0", "set_result", "set_exception", "notify"]),
    ("set_result running", _returns(1), ["notify", "set_result", "result0", "repr", "cancel"]),
    ("set_exception", _returns(1), ["set_exception", "exception0", "result0", "repr", "set_result"]),
    ("set_exception None", _returns(1), ["set_exception_none", "result0", "exception0", "repr", "state"]),
    ("set_result cancelled", _returns(1), ["cancel", "set_result", "set_exception", "state"]),
    ("negative timeout", _returns(1), ["result_neg", "run", "result_neg"]),
]


@pytest.mark.thread_unsafe  # the log capture is the process's
@pytest.mark.parametrize(("fn", "ops"), [s[1:] for s in SEQUENCES], ids=[s[0] for s in SEQUENCES])
def test_operations_match_the_stdlib(fn, ops, caplog):
    outcomes = {}
    for kind in KINDS:
        future = kind.make(fn)
        with caplog.at_level(logging.CRITICAL, logger="concurrent.futures"):
            outcomes[kind.name] = [(op, _describe(lambda: OPS[op](kind, future))) for op in ops]
    assert outcomes["task"] == outcomes["stdlib"]


def test_is_a_future():
    task = Task(print)
    assert isinstance(task, cf.Future)
    assert issubclass(Task, cf.Future)
    assert Task[int] is not None  # __class_getitem__, as the stdlib's
    assert gc.is_tracked(task)
    assert repr(task).startswith("<Future at 0x")


@pytest.mark.parametrize(
    ("args", "error"),
    [
        ((), "missing 1 required positional argument: 'fn'"),
        ((print, [1]), "'list' object is not an instance of 'tuple'"),
        ((print, (), [1]), "'list' object is not an instance of 'dict'"),
        ((print, (), None, None, 5), "takes from 1 to 4 positional arguments but 5 were given"),
    ],
)
def test_bad_arguments(args, error):
    with pytest.raises(TypeError, match=re.escape(error)):
        Task(*args)


def test_call_with_args_and_kwargs():
    task = Task(lambda *a, **k: (a, k), (1, 2), {"x": 3})
    assert task.run() == Task.RETURNED
    assert task.result() == ((1, 2), {"x": 3})
    empty = Task(lambda **k: k, (), {})
    empty.run()
    assert empty.result() == {}


class _Token:
    """An object whose death a weak reference observes."""

    def __call__(self, *args, **kwargs):
        if kwargs.get("fail"):
            raise ValueError("failed")
        return 1


@pytest.mark.parametrize("end", ["returns", "raises", "fail", "drop", "cancelled run"])
def test_call_released_once_ended(end):
    fn, arg, kwarg = _Token(), _Token(), _Token()
    refs = [weakref.ref(o) for o in (fn, arg, kwarg)]
    task = Task(fn, (arg,), {"fail": end == "raises", "k": kwarg})
    del fn, arg, kwarg
    if end in ("returns", "raises"):
        assert task.run() == (Task.RETURNED if end == "returns" else Task.RAISED)
        if end == "raises":  # the call's own frames, in the traceback, hold what it was called with
            task.exception().__traceback__ = None
    elif end == "fail":
        assert task.fail(RuntimeError("broken")) == (0, 1)
    elif end == "drop":
        assert task.drop() is True
    else:
        task.cancel()
        assert task.run() == Task.CANCELLED
    assert [r() for r in refs] == [None, None, None]
    assert task.done()


@pytest.mark.parametrize(
    ("before", "call", "returned", "state", "calls"),
    [
        # What each returns is what the scheduler counts: a user's cancel once, where it is told.
        ("pending", "fail", (0, 1), "FINISHED", ["add_exception"]),
        ("cancelled", "fail", (1, 0), "CANCELLED_AND_NOTIFIED", ["add_cancelled"]),
        ("notified", "fail", (0, 0), "CANCELLED_AND_NOTIFIED", []),
        ("finished", "fail", (0, 0), "FINISHED", []),
        ("pending", "drop", True, "CANCELLED_AND_NOTIFIED", ["add_cancelled"]),
        ("cancelled", "drop", True, "CANCELLED_AND_NOTIFIED", ["add_cancelled"]),
        ("notified", "drop", False, "CANCELLED_AND_NOTIFIED", []),
        ("finished", "drop", False, "FINISHED", []),
        ("pending", "run", Task.RETURNED, "FINISHED", ["add_result"]),
        ("cancelled", "run", Task.CANCELLED, "CANCELLED_AND_NOTIFIED", ["add_cancelled"]),
        ("notified", "run", Task.NOT_RUN, "CANCELLED_AND_NOTIFIED", []),
        ("finished", "run", Task.NOT_RUN, "FINISHED", []),
    ],
)
def test_scheduler_entries(before, call, returned, state, calls):
    told = []

    class Waiter:
        def add_result(self, f):
            told.append("add_result")

        def add_exception(self, f):
            told.append("add_exception")

        def add_cancelled(self, f):
            told.append("add_cancelled")

    task = Task(lambda: 5)
    callbacks = []
    task.add_done_callback(callbacks.append)
    if before in ("cancelled", "notified"):
        task.cancel()
        if before == "notified":
            assert task.set_running_or_notify_cancel() is False
    elif before == "finished":
        task.set_result(1)
    with task._condition:
        task._waiters.append(Waiter())
    before_callbacks = len(callbacks)
    error = RuntimeError("broken")
    result = {"fail": lambda: task.fail(error), "drop": task.drop, "run": task.run}[call]()
    assert (result, task._state, told) == (returned, state, calls)
    # Callbacks run once, when the call ends (here only for a pending task).
    assert before_callbacks == (0 if before == "pending" else 1)
    assert len(callbacks) == 1
    if call == "fail" and before == "pending":
        assert task.exception() is error


@pytest.mark.thread_unsafe  # the log capture is the process's
@pytest.mark.parametrize("kind", KINDS, ids=repr)
def test_callbacks(kind, caplog):
    seen = []
    future = kind.make(lambda: 3)
    future.add_done_callback(lambda f: seen.append(("first", f is future)))
    future.add_done_callback(lambda f: 1 / 0)
    future.add_done_callback(lambda f: seen.append(("third", f.result())))
    with caplog.at_level(logging.ERROR, logger="concurrent.futures"):
        kind.run(future)
        future.add_done_callback(lambda f: seen.append(("late", f.done())))
        future.add_done_callback(lambda f: [][1])
    assert seen == [("first", True), ("third", 3), ("late", True)]
    logged = [
        (r.name, r.levelname, re.sub(r"0x[0-9a-f]+", "0x?", r.getMessage()), r.exc_info[0]) for r in caplog.records
    ]
    message = "exception calling callback for <Future at 0x? state=finished returned int>"
    assert logged == [
        ("concurrent.futures", "ERROR", message, ZeroDivisionError),
        ("concurrent.futures", "ERROR", message, IndexError),
    ]


@pytest.mark.parametrize("kind", KINDS, ids=repr)
def test_callbacks_on_cancel_and_base_exceptions(kind):
    seen = []
    future = kind.make()
    future.add_done_callback(lambda f: seen.append(f.cancelled()))
    assert future.cancel() is True
    assert seen == [True]
    assert future.cancel() is True
    assert seen == [True]  # once
    other = kind.make()

    def interrupt(f):
        raise KeyboardInterrupt

    other.add_done_callback(interrupt)
    other.add_done_callback(seen.append)
    with pytest.raises(KeyboardInterrupt):
        other.set_result(1)
    assert other.done() and seen == [True]  # the rest are not run, as the stdlib does


@pytest.mark.thread_unsafe(reason="starts its own threads")
@pytest.mark.parametrize("kind", KINDS, ids=repr)
def test_condition_is_reentrant_and_guards_changes(kind):
    future = kind.make(lambda: 9)
    with future._condition:
        with future._condition:
            assert future.cancelled() is False
            assert future.done() is False
    assert future._condition.acquire() is True
    assert future._condition.acquire(False) is True
    future._condition.release()
    future._condition.release()
    ran = threading.Event()
    with future._condition:
        worker = threading.Thread(target=lambda: (kind.run(future), ran.set()))
        worker.start()
        # The completion waits for the condition.
        assert not ran.wait(0.05)
        assert future._state in ("PENDING", "RUNNING")
        assert not future.done()
    assert ran.wait(BOUND)
    worker.join(BOUND)
    assert future.result() == 9


@pytest.mark.thread_unsafe(reason="starts its own threads")
def test_condition_errors():
    task = Task(print)
    with pytest.raises(RuntimeError, match="cannot release un-acquired lock"):
        task._condition.release()
    with pytest.raises(ValueError, match="can't specify a timeout for a non-blocking call"):
        task._condition.acquire(False, 1)
    holder = threading.Thread(target=task._condition.acquire)
    holder.start()
    holder.join(BOUND)
    start = time.monotonic()
    assert task._condition.acquire(True, 0.05) is False
    assert time.monotonic() - start >= 0.05
    assert task._condition.acquire(False) is False
    with pytest.raises(RuntimeError, match="cannot release un-acquired lock"):
        task._condition.release()


def test_waiters_view():
    task = Task(print)
    waiters = task._waiters
    assert len(waiters) == 0
    w = cf._base._Waiter()
    waiters.append(w)
    assert list(task._waiters) == [w]
    task._waiters.remove(w)
    assert len(waiters) == 0
    with pytest.raises(ValueError, match=re.escape("list.remove(x): x not in list")):
        task._waiters.remove(w)


def _pool(kind, workers=2):
    """Runs futures of `kind` on `workers` threads: (submit, shutdown)."""
    if kind.name == "stdlib":
        pool = cf.ThreadPoolExecutor(workers)
        return pool.submit, pool.shutdown
    q = queue.SimpleQueue()

    def work():
        while (task := q.get()) is not None:
            task.run()
            del task

    threads = [threading.Thread(target=work) for _ in range(workers)]
    for t in threads:
        t.start()

    def submit(fn, *args):
        task = Task(fn, args)
        q.put(task)
        return task

    def shutdown():
        for _ in threads:
            q.put(None)
        for t in threads:
            t.join(BOUND)

    return submit, shutdown


def _boom(i):
    raise ValueError(i)


def _finish_by_result(submit):
    refs = []
    for i in range(200):
        future = submit(_boom, i)
        try:
            future.result(timeout=BOUND)
        except ValueError:
            pass
        refs.append(weakref.ref(future))
        del future
    return refs


def _finish_by_wait(submit):
    refs = []
    for _ in range(10):
        futures = [submit(_boom, i) for i in range(20)]
        assert not cf.wait(futures, timeout=BOUND).not_done
        refs.extend(weakref.ref(f) for f in futures)
        del futures
    return refs


def _finish_by_as_completed(submit):
    refs = []
    for _ in range(10):
        futures = [submit(_boom, i) for i in range(20)]
        assert len(list(cf.as_completed(futures, timeout=BOUND))) == len(futures)
        refs.extend(weakref.ref(f) for f in futures)
        del futures
    return refs


@pytest.mark.thread_unsafe
@pytest.mark.parametrize("kind", KINDS, ids=repr)
@pytest.mark.parametrize("finish", [_finish_by_result, _finish_by_wait, _finish_by_as_completed])
def test_futures_die_without_the_collector(kind, finish):
    """Calls that raised, then result(), wait() or as_completed(): every future is freed by reference counting."""
    submit, shutdown = _pool(kind)
    gc.disable()
    try:
        try:
            refs = finish(submit)
        finally:
            shutdown()  # a worker may still hold the last call it ran for a moment
        alive = sum(r() is not None for r in refs)
    finally:
        gc.enable()
    assert alive == 0


@pytest.mark.thread_unsafe
@pytest.mark.parametrize("kind", KINDS, ids=repr)
@pytest.mark.parametrize("timeout", [0.05, 0.2])
def test_result_timeout_matches_the_stdlib(kind, timeout):
    future = kind.make()
    start = time.monotonic()
    with pytest.raises(TimeoutError):
        future.result(timeout=timeout)
    elapsed = time.monotonic() - start
    assert timeout <= elapsed < timeout + SLACK


@pytest.mark.thread_unsafe
@pytest.mark.parametrize("return_when", [cf.FIRST_COMPLETED, cf.FIRST_EXCEPTION, cf.ALL_COMPLETED])
def test_wait_mixes_tasks_and_stdlib_futures(return_when):
    gate = threading.Event()
    tasks = [Task(gate.wait, (BOUND,)), Task(_boom, (1,)), Task(lambda: 2)]
    futures = [cf.Future(), cf.Future()]
    threads = [threading.Thread(target=t.run) for t in tasks[1:]]
    for t in threads:
        t.start()
    for t in threads:
        t.join(BOUND)
    futures[0].set_result(1)
    done, not_done = cf.wait(tasks + futures, timeout=0.02, return_when=return_when)
    expected_done = {tasks[1], tasks[2], futures[0]}
    assert (done, not_done) == (expected_done, {tasks[0], futures[1]})
    runner = threading.Thread(target=tasks[0].run)
    runner.start()
    futures[1].set_exception(OSError())
    gate.set()
    done, not_done = cf.wait(tasks + futures, timeout=BOUND, return_when=return_when)
    runner.join(BOUND)
    assert done == set(tasks + futures) if return_when == cf.ALL_COMPLETED else done >= expected_done
    for f in tasks:
        assert len(f._waiters) == 0


@pytest.mark.thread_unsafe
def test_as_completed_in_completion_order():
    gates = [threading.Event() for _ in range(4)]
    tasks = [Task(g.wait, (BOUND,)) for g in gates]
    runners = [threading.Thread(target=t.run) for t in tasks]
    for r in runners:
        r.start()
    order = [3, 1, 0, 2]
    seen = []
    it = cf.as_completed(tasks, timeout=BOUND)
    for i in order:
        gates[i].set()
        seen.append(next(it))
    assert seen == [tasks[i] for i in order]
    assert list(it) == []
    for r in runners:
        r.join(BOUND)
    with pytest.raises(TimeoutError, match=re.escape("1 (of 1) futures unfinished")):
        list(cf.as_completed([Task(print)], timeout=0.01))


@pytest.mark.thread_unsafe
def test_asyncio_wrap_future():
    async def main():
        ok = Task(lambda: 5)
        bad = Task(_boom, (2,))
        threading.Thread(target=ok.run).start()
        threading.Thread(target=bad.run).start()
        assert await asyncio.wrap_future(ok) == 5
        with pytest.raises(ValueError):
            await asyncio.wrap_future(bad)
        pending = Task(print)
        wrapped = asyncio.wrap_future(pending)
        wrapped.cancel()
        with pytest.raises(asyncio.CancelledError):
            await wrapped
        return pending

    pending = asyncio.run(main())
    assert pending.cancelled()


class Owner:
    """An owner that records its hooks, as an executor's scheduler would use them."""

    def __init__(self, fail=None):
        self.calls = []
        self.fail = fail

    def block(self, timeout, awaited, only):
        self.calls.append(("block", timeout, awaited, only))
        if self.fail == "block":
            raise RuntimeError("no more threads")

    def unblock(self):
        self.calls.append(("unblock",))
        if self.fail == "unblock":
            raise OSError("unblock failed")


def on_a_worker(fn):
    """fn() run as a call on a worker, where a wait tells its owner; its result, or its exception raised."""
    task = Task(fn)
    Worker(0, IdleSet(1), False).run(task)
    return task.result(0)


def _later(fn, delay=0.05):
    t = threading.Timer(delay, fn)
    t.start()
    return t


def _once_blocked(owner, fn, blocks=1):
    """Calls fn once `owner` was told `blocks` times that a thread is about to sleep (bounded), so that the hooks
    are certain whatever the machine's load."""

    def run():
        deadline = time.monotonic() + BOUND
        while sum(c[0] == "block" for c in owner.calls) < blocks and time.monotonic() < deadline:
            time.sleep(0.001)
        fn()

    t = threading.Thread(target=run)
    t.start()
    return t


@pytest.mark.thread_unsafe
@pytest.mark.parametrize("where", ["on a worker", "elsewhere"])
@pytest.mark.parametrize(
    ("how", "timeout", "only"),
    [
        ("result", None, True),
        ("result", 20.0, True),
        ("exception", None, True),
        ("wait", None, False),
        ("wait", 20.0, False),
        ("as_completed", None, False),
    ],
)
def test_blocking_hook_around_a_sleep_on_a_worker(how, timeout, only, where):
    owner = Owner()
    task = Task(lambda: 4, (), None, owner)
    finished = Task(print, (), None, owner)
    finished.run()

    def body():
        if how == "result":
            assert task.result(timeout) == 4
        elif how == "exception":
            assert task.exception(timeout) is None
        elif how == "wait":
            assert cf.wait([task, finished], timeout).done == {task, finished}
        else:
            assert next(cf.as_completed([task], timeout)) is task

    if where == "on a worker":
        timer = _once_blocked(owner, task.run)
        on_a_worker(body)
        # The task awaited is the one still pending, not the one already done.
        expected = [("block", timeout, task, only), ("unblock",)]
    else:
        # A thread that runs no worker's call sleeps with no hook: no Python code runs.
        timer = _later(task.run)
        body()
        expected = []
    timer.join(BOUND)
    assert owner.calls == expected


@pytest.mark.parametrize(
    "how", ["result done", "result timeout 0", "exception timeout -1", "wait done", "wait timeout 0", "no owner"]
)
def test_blocking_hook_not_called_without_a_sleep(how):
    owner = Owner()
    task = Task(lambda: 4, (), None, owner)
    if "done" in how:
        task.run()
    on_a_worker(lambda: look(how, task))
    assert owner.calls == []


def look(how, task):
    if how == "result done":
        assert task.result() == 4
    elif how == "result timeout 0":
        with pytest.raises(TimeoutError):
            task.result(0)
    elif how == "exception timeout -1":
        with pytest.raises(TimeoutError):
            task.exception(-1)
    elif how == "wait done":
        assert cf.wait([task]).done == {task}
    elif how == "wait timeout 0":
        assert cf.wait([task], 0).not_done == {task}
    else:
        plain = Task(print)
        with pytest.raises(TimeoutError):
            plain.result(0.01)


@pytest.mark.thread_unsafe
def test_blocking_hook_once_per_owner_in_a_wait():
    first, second = Owner(), Owner()
    tasks = [Task(print, (), None, first), Task(print, (), None, second), Task(print, (), None, first)]
    done, _ = on_a_worker(lambda: cf.wait(tasks, timeout=0.02))
    assert done == set()
    assert len(first.calls) == len(second.calls) == 2
    assert first.calls[0][:2] == second.calls[0][:2] == ("block", 0.02)
    assert first.calls[0][2] in (tasks[0], tasks[2]) and second.calls[0][2] is tasks[1]
    assert first.calls[1] == second.calls[1] == ("unblock",)


@pytest.mark.thread_unsafe
def test_blocking_hook_awaits_the_first_pending_task_each_time():
    """as_completed sleeps again and again on one waiter: each sleep names a task still pending."""

    class Recording(Owner):
        def block(self, timeout, awaited, only):
            self.done_when_named.append(awaited.done())
            super().block(timeout, awaited, only)

    owner = Recording()
    owner.done_when_named = []
    tasks = [Task(lambda: 1, (), None, owner) for _ in range(3)]
    order = list(set(tasks))  # the order as_completed installs its waiter in (it iterates a set of them)
    it = cf.as_completed(tasks, timeout=BOUND)
    seen = []
    for i, t in enumerate(order):  # each runs once the iterator is about to sleep for it
        timer = _once_blocked(owner, t.run, blocks=i + 1)
        seen.append(on_a_worker(lambda: next(it)))
        timer.join(BOUND)
    blocks = [c for c in owner.calls if c[0] == "block"]
    assert blocks and all(c[2] in tasks and c[3] is False for c in blocks)
    # Each sleep named the task still pending, the next to run.
    assert owner.done_when_named == [False] * len(blocks)
    assert [c[2] for c in blocks] == order
    assert seen == order


@pytest.mark.thread_unsafe
@pytest.mark.parametrize("fail", ["block", "unblock"])
@pytest.mark.parametrize("how", ["result", "wait"])
def test_blocking_hook_errors_propagate(fail, how):
    owner = Owner(fail)
    task = Task(print, (), None, owner)
    error = RuntimeError if fail == "block" else OSError
    start = time.monotonic()
    with pytest.raises(error):
        on_a_worker(lambda: task.result(0.05) if how == "result" else cf.wait([task], 0.05))
    elapsed = time.monotonic() - start
    if fail == "block":  # it never slept, and is not unblocked
        assert owner.calls == [("block", 0.05, task, how == "result")]
        assert elapsed < 0.05
    else:
        assert owner.calls == [("block", 0.05, task, how == "result"), ("unblock",)]
        assert elapsed >= 0.05


@pytest.mark.thread_unsafe
@pytest.mark.parametrize("rounds", [200])
def test_cancel_races_run(run_threads, rounds):
    """Every task is either cancelled or run, never both; its waiters and callbacks hear once."""
    tasks = [Task(lambda: 1) for _ in range(rounds)]
    heard = [[] for _ in range(rounds)]
    for i, t in enumerate(tasks):
        t.add_done_callback(heard[i].append)

    def side(i):
        if i == 0:
            return [t.cancel() for t in tasks]
        return [t.run() for t in tasks]

    cancelled, ran = run_threads(2, side)
    for i, t in enumerate(tasks):
        assert ran[i] == (Task.CANCELLED if cancelled[i] else Task.RETURNED)
        assert t._state == ("CANCELLED_AND_NOTIFIED" if cancelled[i] else "FINISHED")
        assert len(heard[i]) == 1


@pytest.mark.thread_unsafe
@pytest.mark.parametrize("waiters", [1, 3])
@pytest.mark.parametrize("how", ["result", "wait", "as_completed"])
def test_completion_races_waiters(run_threads, waiters, how):
    """A completion racing with waiters that arrive at every moment: every waiter sees it, none hangs."""
    rounds = 100
    owner = Owner()
    tasks = [Task(lambda i=i: i, (), None, owner) for i in range(rounds)]

    def side(i):
        if i == 0:
            return [t.run() for t in tasks]
        if how == "result":
            return [t.result(BOUND) for t in tasks]
        if how == "wait":
            return [len(cf.wait([t], BOUND).done) for t in tasks]
        return [next(cf.as_completed([t], BOUND)) is t for t in tasks]

    results = run_threads(1 + waiters, side)
    assert results[0] == [Task.RETURNED] * rounds
    expected = {"result": list(range(rounds)), "wait": [1] * rounds, "as_completed": [True] * rounds}[how]
    assert results[1:] == [expected] * waiters
    blocks = [c for c in owner.calls if c[0] == "block"]
    assert len(blocks) == len([c for c in owner.calls if c[0] == "unblock"])


def test_no_instance_dict_materialized():
    task = Task(lambda: 1)
    task.run()
    task.result()
    with task._condition:
        task._waiters.append(cf._base._Waiter())
    # A concurrent.futures.Future stores its fields in its __dict__; a task's are its own.
    assert vars(task) == {}


class _Box:
    def __init__(self, value):
        self.value = value


@pytest.mark.thread_unsafe
def test_running_call_keeps_its_references():
    """cancel, fail, drop, set_running_or_notify_cancel and run on a running task leave its call alone."""
    started, gate = threading.Event(), threading.Event()

    def call(box, *, extra):
        started.set()
        gate.wait(BOUND)
        return box.value + extra.value

    task = Task(call, (_Box(40),), {"extra": _Box(2)})
    runner = threading.Thread(target=task.run)
    runner.start()
    assert started.wait(BOUND)
    gc.collect()
    assert (task.cancel(), task.fail(RuntimeError()), task.drop(), task.run()) == (False, (0, 0), False, Task.NOT_RUN)
    with pytest.raises(RuntimeError, match="Future in unexpected state"):
        task.set_running_or_notify_cancel()
    assert task.running()
    gate.set()
    runner.join(BOUND)
    assert task.result(BOUND) == 42


def test_claimable_and_pin():
    pending, pinned, running = Task(print), Task(print), Task(print)
    pinned.pin()
    running.set_running_or_notify_cancel()
    assert [t.claimable() for t in (pending, pinned, running)] == [True, False, False]
    assert pinned.run() == Task.RETURNED and pinned.result() is None  # a pinned task still runs on its worker
