"""Task groups: ``with ex.group() as g`` ends when every member has, and a failure shuts the group down.

The first table runs one program three ways: members of ``asyncio.TaskGroup``
(the model), of ``morvata.Executor(1).group()`` and of ``TaskGroup`` over the
stdlib's ``ThreadPoolExecutor(1)``, and compares what each saw: the exception
out of the block, every member's end (value, exception or cancelled) and how
far the body got. At one worker the members run one after another, which an
asyncio member imitates by yielding to the loop as many times as members
come before it. The other tables cover what threads do differently (a
running call cannot be cancelled, the body cannot be interrupted),
interrupts, waits inside calls at every worker count, and conservation.
Every wait is bounded, so a stuck group fails its test.
"""

import asyncio
import concurrent.futures as cf
import re
import signal
import threading
import time

import pytest

from morvata import Executor, TaskGroup
from support import within

pytestmark = pytest.mark.thread_unsafe(reason="starts executors and threads of its own")

WAIT = 10.0  # bounds every wait that must end


class Boom(Exception):
    def __eq__(self, other):
        return type(other) is Boom and other.args == self.args

    __hash__ = Exception.__hash__


def tree(exc):
    """An exception as compared: an exception group as its message and its members, the rest as type and message."""
    if exc is None:
        return None
    if isinstance(exc, BaseExceptionGroup):
        return (type(exc).__name__, exc.message, [tree(e) for e in exc.exceptions])
    return (type(exc).__name__, re.sub(r"<TaskGroup[^>]*>", "<TaskGroup>", str(exc)))


def end_of(future):
    if future.cancelled():
        return "cancelled"
    exc = future.exception(timeout=0) if isinstance(future, cf.Future) else future.exception()
    return ("raised", tree(exc)) if exc is not None else ("value", future.result())


# ---- one program, three ways ----------------------------------------------------------
#
# A program is the body's steps: ("submit", kind) adds a member, ("wait", i)
# waits until member i is done, ("cancel", i) cancels it, ("raise",) raises
# Boom("body"). Member i of kind "ok" returns i, "fail" raises Boom(i),
# "spawn" adds an "ok" member from inside the group and returns i, "nested"
# runs a group of its own whose one member fails.


def _thread_member(kind, g, i, spawned):
    if kind == "ok":
        return i
    if kind == "fail":
        raise Boom(i)
    if kind == "spawn":
        spawned.append(g.submit(_thread_member, "ok", g, 100 + i, spawned))
        return i
    if kind == "nested":
        with TaskGroup(g._executor) as inner:
            inner.submit(_thread_member, "fail", inner, 10 + i, spawned)
        return i
    raise AssertionError(kind)


def run_threads(make_executor, steps):
    with make_executor() as ex:
        # The one worker is held until the body ends or waits: every member
        # is queued when the body's steps act on it, as in asyncio, where
        # no member runs before the body yields.
        release = threading.Event()
        ex.submit(release.wait, WAIT)
        members, spawned, reached = [], [], False
        raised = None
        try:
            with TaskGroup(ex) as g:
                for step in steps:
                    if step[0] == "submit":
                        members.append(g.submit(_thread_member, step[1], g, len(members), spawned))
                    elif step[0] == "wait":
                        release.set()
                        cf.wait([members[step[1]]], timeout=WAIT)
                    elif step[0] == "cancel":
                        members[step[1]].cancel()
                    else:
                        raise Boom("body")
                release.set()
                reached = True
        except BaseException as e:  # compared below
            raised = e
        finally:
            release.set()
        return tree(raised), [end_of(f) for f in members + spawned], reached


async def _asyncio_member(kind, g, i, spawned):
    for _ in range(i):  # the members before it run first
        await asyncio.sleep(0)
    if kind == "ok":
        return i
    if kind == "fail":
        raise Boom(i)
    if kind == "spawn":
        spawned.append(g.create_task(_asyncio_member("ok", g, 100 + i, spawned)))
        return i
    if kind == "nested":
        async with asyncio.TaskGroup() as inner:
            inner.create_task(_asyncio_member("fail", inner, 10 + i, spawned))
        return i
    raise AssertionError(kind)


async def _asyncio_program(steps):
    members, spawned, reached = [], [], False
    raised = None
    try:
        async with asyncio.TaskGroup() as g:
            for step in steps:
                if step[0] == "submit":
                    members.append(g.create_task(_asyncio_member(step[1], g, len(members), spawned)))
                elif step[0] == "wait":
                    await asyncio.wait([members[step[1]]])
                elif step[0] == "cancel":
                    members[step[1]].cancel()
                else:
                    raise Boom("body")
            reached = True
    except BaseException as e:  # compared below
        raised = e
    return tree(raised), [end_of(t) for t in members + spawned], reached


def run_asyncio(steps):
    return asyncio.run(_asyncio_program(steps))


GROUP = ("ExceptionGroup", "unhandled errors in a TaskGroup")


def failed(*leaves):
    return (*GROUP, list(leaves))


def boom(arg):
    return ("Boom", str(arg))


def sub(*kinds):
    return [("submit", k) for k in kinds]


# name: (steps, expected (raised, member ends, whether the body reached its end))
PROGRAMS = {
    "every member returns": (sub("ok", "ok", "ok"), (None, [("value", 0), ("value", 1), ("value", 2)], True)),
    "a failure cancels the members not started": (
        sub("ok", "fail", "ok", "ok"),
        (failed(boom(1)), [("value", 0), ("raised", boom(1)), "cancelled", "cancelled"], True),
    ),
    "the first failure cancels a later one": (
        sub("fail", "fail"),
        (failed(boom(0)), [("raised", boom(0)), "cancelled"], True),
    ),
    "the body's exception cancels the members and joins the group": (
        sub("ok", "ok") + [("raise",)],
        (failed(boom("body")), ["cancelled", "cancelled"], False),
    ),
    "the body stops once a failure has begun": (
        sub("fail") + [("wait", 0)] + sub("ok"),
        (failed(boom(0)), [("raised", boom(0))], False),
    ),
    "a cancelled member is not a failure": (
        sub("ok", "ok", "ok") + [("cancel", 1)],
        (None, [("value", 0), "cancelled", ("value", 2)], True),
    ),
    "members add members": (
        sub("spawn", "ok"),
        (None, [("value", 0), ("value", 1), ("value", 100)], True),
    ),
    "a nested group's failures nest": (
        sub("ok", "nested"),
        (failed(failed(boom(11))), [("value", 0), ("raised", failed(boom(11)))], True),
    ),
    "no members": ([], (None, [], True)),
}

THREADED = {
    "morvata": lambda steps: run_threads(lambda: Executor(1), steps),
    "stdlib pool": lambda steps: run_threads(lambda: cf.ThreadPoolExecutor(1), steps),
}


# A group inside a call waits on calls of the call's own pool: the stdlib's
# pool of one deadlocks there, so those programs run on ours only.
CASES = [
    (pool, program)
    for program, (steps, _) in PROGRAMS.items()
    for pool in THREADED
    if pool == "morvata" or ("submit", "nested") not in steps
]


@pytest.mark.parametrize("pool, program", CASES, ids=[f"{pool}-{program}" for pool, program in CASES])
def test_a_program_ends_as_in_asyncio(program, pool):
    steps, expected = PROGRAMS[program]
    model = run_asyncio(steps)
    assert model == expected, "asyncio.TaskGroup did not do what the row expects of it"
    assert within(WAIT, THREADED[pool], steps) == model


# ---- misuse, as asyncio reports it ----------------------------------------------------


def _enter_twice(group):
    with group:
        with group:
            pass


def _submit_after_the_block(group):
    with group:
        pass
    group.submit(abs, 1)


MISUSE = {
    # Refused inside the block: the refusal is the body's exception.
    "entered twice": (_enter_twice, failed(("RuntimeError", "TaskGroup <TaskGroup> has already been entered"))),
    "submit before entering": (
        lambda group: group.submit(abs, 1),
        ("RuntimeError", "TaskGroup <TaskGroup> has not been entered"),
    ),
    "submit after the block": (_submit_after_the_block, ("RuntimeError", "TaskGroup <TaskGroup> is finished")),
}


async def _asyncio_misuse(name):
    group = asyncio.TaskGroup()
    try:
        if name == "entered twice":
            async with group:
                async with group:
                    pass
        elif name == "submit before entering":
            coro = asyncio.sleep(0)
            try:
                group.create_task(coro)
            finally:
                coro.close()
        else:
            async with group:
                pass
            coro = asyncio.sleep(0)
            try:
                group.create_task(coro)
            finally:
                coro.close()
    except BaseException as e:  # compared by the caller
        return tree(e)
    return None


@pytest.mark.parametrize("name", list(MISUSE))
def test_misuse_is_refused_as_asyncio_refuses_it(name):
    program, expected = MISUSE[name]
    model = asyncio.run(_asyncio_misuse(name))
    assert model == expected
    with Executor(1) as ex:
        with pytest.raises(BaseException) as caught:
            program(ex.group())
    assert tree(caught.value) == model


# ---- what threads do differently -----------------------------------------------------


def test_a_member_running_when_a_failure_begins_is_waited_for():
    """asyncio cancels a running member; a running call cannot be, so the block waits for it."""
    with Executor(2) as ex:
        started, go = threading.Event(), threading.Event()

        def slow():
            started.set()
            go.wait(WAIT)
            return "finished"

        def fail_then_release():
            started.wait(WAIT)
            threading.Timer(0.1, go.set).start()
            raise Boom("fail")

        def program():
            with ex.group() as g:
                running = g.submit(slow)
                g.submit(fail_then_release)
            return running  # never reached

        with pytest.raises(ExceptionGroup) as caught:
            within(WAIT, program)
        assert tree(caught.value) == failed(boom("fail"))
        assert go.is_set(), "the block ended before its running member did"


def test_the_body_sees_the_shutdown_at_its_next_submit():
    """The refusal is the body's cancellation: it is a RuntimeError, and not one of the failures.
    What the body raises after a failure it did not submit past joins the group, last."""
    with Executor(2) as ex:
        seen = []

        def program(then_raise):
            with ex.group() as g:
                failing = g.submit(fail, "member")
                cf.wait([failing], timeout=WAIT)
                until(lambda: g._aborting)
                if then_raise:
                    raise Boom("body")
                try:
                    g.submit(abs, 1)
                except RuntimeError as e:
                    seen.append(tree(e))
                    raise

        for then_raise, expected in [(False, failed(boom("member"))), (True, failed(boom("member"), boom("body")))]:
            with pytest.raises(ExceptionGroup) as caught:
                within(WAIT, program, then_raise)
            assert tree(caught.value) == expected
        assert seen == [("RuntimeError", "TaskGroup <TaskGroup> is shutting down")]


def test_a_member_refused_by_the_shutdown_counts_as_cancelled():
    with Executor(2) as ex:
        gate = threading.Event()

        def submits_late(g):
            gate.wait(WAIT)
            g.submit(abs, 1)  # refused: the group is shutting down

        def program():
            with ex.group() as g:
                late = g.submit(submits_late, g)
                g.submit(fail, "member").exception(timeout=WAIT)
                until(lambda: g._aborting)
                gate.set()
            return late

        with pytest.raises(ExceptionGroup) as caught:
            within(WAIT, program)
        assert tree(caught.value) == failed(boom("member"))


def fail(x):
    raise Boom(x)


def until(predicate):
    deadline = time.monotonic() + WAIT
    while not predicate():
        assert time.monotonic() < deadline, "never happened"
        time.sleep(0.001)


# ---- interrupts and other base exceptions --------------------------------------------


class Halt(BaseException):
    """A BaseException that is neither KeyboardInterrupt nor SystemExit."""


def _body_interrupted(ex, g, running, gate):
    g.submit(abs, 1)  # queued behind `running`
    raise KeyboardInterrupt


def _member_exits(ex, g, running, gate):
    g.submit(_raise, SystemExit(3))
    g.submit(abs, 1)


def _member_halts(ex, g, running, gate):
    g.submit(_raise, Halt("halt"))


def _raise(exc):
    raise exc


# name: (body, what propagates)
BASE_ERRORS = {
    "KeyboardInterrupt in the body": (_body_interrupted, ("KeyboardInterrupt", "")),
    "SystemExit from a member": (_member_exits, ("SystemExit", "3")),
    "another BaseException from a member": (_member_halts, ("BaseExceptionGroup", GROUP[1], [("Halt", "halt")])),
}


@pytest.mark.parametrize("name", list(BASE_ERRORS))
def test_base_exceptions(name):
    """A KeyboardInterrupt or SystemExit propagates as itself, once the
    running members have finished and the ones not started are cancelled;
    any other BaseException goes into a BaseExceptionGroup."""
    body, expected = BASE_ERRORS[name]
    with Executor(1) as ex:
        gate = threading.Event()
        members = []

        def program():
            with ex.group() as g:
                members.append(g.submit(gate.wait, WAIT))  # the one worker runs it first
                until(members[0].running)
                threading.Timer(0.1, gate.set).start()
                body(ex, g, members[0], gate)
                members.extend(g._members[1:])

        try:
            within(WAIT, program)
        except BaseException as e:  # compared below
            raised = e
        else:
            raised = None
        assert tree(raised) == expected
        assert members[0].result(timeout=0) is True, "the block ended before its running member did"


@pytest.mark.thread_unsafe(reason="signal handlers run on the main thread only")
def test_an_interrupt_while_the_block_waits_propagates_at_once():
    """Ctrl-C while the block waits for a long member: what has not started is
    cancelled, the interrupt propagates without waiting, and the group takes
    no more members."""
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signal handlers run on the main thread only")
    main = threading.get_ident()
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    release = threading.Event()
    try:
        with Executor(1) as ex:
            g = ex.group()
            start = time.monotonic()
            with pytest.raises(KeyboardInterrupt):
                with g:
                    long = g.submit(release.wait, WAIT)
                    queued = g.submit(abs, 1)
                    threading.Timer(0.2, signal.pthread_kill, (main, signal.SIGINT)).start()
            elapsed = time.monotonic() - start
            assert elapsed < WAIT / 2
            assert queued.cancelled() and not long.done()
            with pytest.raises(RuntimeError, match="is finished"):
                g.submit(abs, 1)
            release.set()
            assert long.result(timeout=WAIT) is True
    finally:
        release.set()
        signal.signal(signal.SIGINT, previous)


# ---- inside calls --------------------------------------------------------------------


def _tree_sum(ex, depth, leftmost_fails=False):
    if depth == 0:
        if leftmost_fails:
            raise Boom("leaf")
        return 1
    with ex.group() as g:
        halves = [g.submit(_tree_sum, ex, depth - 1, leftmost_fails and i == 0) for i in range(2)]
    return sum(f.result() for f in halves)


@pytest.mark.parametrize("workers", [1, 2, 4])
def test_groups_inside_calls_finish_at_every_worker_count(workers):
    """A call that waits on a group of calls of its own executor, recursively:
    at one worker too (the group waits through the members' futures)."""
    with Executor(workers) as ex:
        assert ex.submit(_tree_sum, ex, 7).result(timeout=WAIT) == 2**7
        # A leaf's failure comes up through every level as a nested group.
        outer = ex.submit(_tree_sum, ex, 3, True).exception(timeout=WAIT)
        assert tree(outer) == failed(failed(failed(boom("leaf"))))


def test_submit_to_members_run_on_their_worker():
    with Executor(4) as ex:
        with ex.group() as g:
            names = [g.submit_to(w, lambda: threading.current_thread().name) for w in [3, 1, 2, 0, 3]]
        assert [int(f.result().rpartition("_")[2]) for f in names] == [3, 1, 2, 0, 3]
        with pytest.raises(ExceptionGroup) as caught:
            with ex.group() as g:
                g.submit_to(4, abs, 1)
        assert tree(caught.value) == failed(("ValueError", "worker must be in range(4), not 4"))


def test_keyword_arguments_and_positional_only_fn():
    with Executor(1) as ex:
        with ex.group() as g:
            f = g.submit(dict, fn=1, worker=2)
            h = g.submit_to(0, dict, fn=3)
        assert f.result() == {"fn": 1, "worker": 2} and h.result() == {"fn": 3}


# ---- conservation ---------------------------------------------------------------------


@pytest.mark.parametrize("fail_at", [None, 300], ids=["no failure", "a failure"])
def test_every_member_runs_or_is_cancelled_exactly_once(run_threads, fail_at):
    """Four threads submit to one group at once, and every tenth member adds
    a member from inside the group. Every member either ran once or was
    cancelled, never both, and the group reports exactly the members that
    raised."""
    runs = {}
    lock = threading.Lock()
    futures = []  # (key, future) of every member the group accepted

    def member(key, g):
        with lock:
            runs[key] = runs.get(key, 0) + 1
        if len(key) == 2 and key[1] % 10 == 0:
            try:
                futures.append((key + ("child",), g.submit(member, key + ("child",), g)))
            except RuntimeError:
                pass  # refused: the group is shutting down
        if len(key) == 2 and key[1] == fail_at:
            raise Boom(key)
        return key

    def submitter(g, t):
        for i in range(500):
            try:
                futures.append(((t, i), g.submit(member, (t, i), g)))
            except RuntimeError:
                return  # refused: the group is shutting down

    def program():
        with Executor(4) as ex:
            with ex.group() as g:
                run_threads(4, lambda t: submitter(g, t))

    try:
        within(3 * WAIT, program)
    except ExceptionGroup as e:
        raised = list(e.exceptions)
    else:
        raised = []
    for key, f in futures:
        assert f.done()
        if f.cancelled():
            assert key not in runs, f"{key} was cancelled and ran"
        else:
            assert runs.get(key) == 1, f"{key} ran {runs.get(key, 0)} times"
    assert set(runs) == {key for key, f in futures if not f.cancelled()}
    failures = [f.exception() for _, f in futures if not f.cancelled() and f.exception() is not None]
    assert sorted(map(repr, raised)) == sorted(map(repr, failures))
    if fail_at is None:
        assert not raised and len(futures) == 4 * 500 + 4 * 50
    else:
        assert raised and all(e.args[0][1] == fail_at for e in raised)


def test_repr():
    with Executor(1) as ex:
        g = ex.group()
        assert repr(g) == "<TaskGroup>"
        gate = threading.Event()
        with g:
            g.submit(gate.wait, WAIT)
            assert repr(g) == "<TaskGroup tasks=1 entered>"
            gate.set()
        assert repr(g) == "<TaskGroup entered>"
