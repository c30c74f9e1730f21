"""How a task group tells cancellation from failure, side by side with ``asyncio.TaskGroup``.

In asyncio a cancelled member is not a failure, and neither is a member or
body that ends in ``CancelledError`` because what it awaited was cancelled:
only the errors that started the shutdown are reported. A thread group's
cancellations are ``CancelledError`` from a future the shutdown cancelled and
the ``RuntimeError`` with which a group refuses ``g.submit`` once it is
shutting down; they cross nested groups as asyncio's cancellation does, and
a shutdown reaches the groups that running members have entered. Each
program runs on ``asyncio.TaskGroup`` (the model) and on ``Executor(1)``,
whose one worker is held by a gate until the body has queued its members,
and the exception out of the outer block is compared.
"""

import asyncio
import concurrent.futures as cf
import gc
import inspect
import threading
import weakref

import pytest

from morvata import Executor
from support import within

pytestmark = pytest.mark.thread_unsafe(reason="starts executors of its own")

WAIT = 10.0  # bounds every wait that must end


class Boom(Exception):
    pass


def tree(exc):
    """An exception as compared: a group as its members, the rest as its type and arguments."""
    if exc is None:
        return None
    if isinstance(exc, BaseExceptionGroup):
        return [tree(e) for e in exc.exceptions]
    return (type(exc).__name__, exc.args)


def fail():
    raise Boom("member")


def raise_cancelled():
    raise cf.CancelledError


# ---- each program twice: threads (body(ex, g)) and asyncio (async body(g)) ---------------


def nested_body_refused(ex, g, gate):
    """The body, inside a group of its own, submits to the outer group once that is shutting down."""
    failing = g.submit(fail)
    gate.set()
    cf.wait([failing], timeout=WAIT)
    with ex.group() as inner:
        inner.submit(abs, 1)
        g.submit(abs, 2)  # refused: the outer group is shutting down


async def nested_body_refused_aio(g):
    async def member():
        raise Boom("member")

    g.create_task(member())
    await asyncio.sleep(0)
    async with asyncio.TaskGroup() as inner:
        inner.create_task(asyncio.sleep(0))
        await asyncio.sleep(WAIT)  # cancelled: the outer group is shutting down


def nested_member_refused(ex, g, gate):
    """A member, inside a group of its own, submits to the outer group once that is shutting down."""
    started = threading.Event()

    def failing():
        started.wait(WAIT)
        raise Boom("member")

    def member(failing):
        started.set()
        cf.wait([failing], timeout=WAIT)
        with ex.group() as inner:
            inner.submit(abs, 1)
            g.submit(abs, 2)  # refused: the outer group is shutting down

    g.submit(member, g.submit(failing))


async def nested_member_refused_aio(g):
    async def failing():
        raise Boom("member")

    async def member():
        async with asyncio.TaskGroup() as inner:
            inner.create_task(asyncio.sleep(0))
            await asyncio.sleep(WAIT)  # cancelled: the outer group is shutting down

    g.create_task(failing())
    g.create_task(member())


def body_awaits_a_cancelled_member(ex, g, gate):
    """The body waits for a member that the shutdown cancelled."""
    g.submit(fail)
    later = g.submit(abs, 1)
    gate.set()
    later.result(timeout=WAIT)  # CancelledError: the failure cancelled it


async def body_awaits_a_cancelled_member_aio(g):
    async def member():
        raise Boom("member")

    g.create_task(member())
    await g.create_task(asyncio.sleep(0, 1))


def member_awaits_a_cancelled_sibling(ex, g, gate):
    """A running member waits (through an event, so no spare worker runs it) for a sibling the shutdown cancelled."""
    box, filled, ready = [], threading.Event(), threading.Event()

    def member():
        ready.wait(WAIT)
        return box[0].result(timeout=WAIT)  # CancelledError: the failure cancelled it

    def failing():
        filled.wait(WAIT)
        raise Boom("member")

    g.submit(member)
    g.submit(failing)
    box.append(g.submit(abs, 1))  # queued: every worker is busy, the gate holds the third
    box[0].add_done_callback(lambda f: ready.set())
    filled.set()


async def member_awaits_a_cancelled_sibling_aio(g):
    box = []

    async def member():
        await asyncio.sleep(0)
        return await box[0]

    async def failing():
        raise Boom("member")

    g.create_task(member())
    g.create_task(failing())
    box.append(g.create_task(asyncio.sleep(WAIT)))


def member_raises_cancelled(ex, g, gate):
    """A member that ends in CancelledError of its own: cancelled, the group goes on."""
    g.submit(raise_cancelled)
    after = g.submit(abs, -1)
    gate.set()
    assert after.result(timeout=WAIT) == 1


async def member_raises_cancelled_aio(g):
    async def member():
        raise asyncio.CancelledError

    g.create_task(member())
    assert await g.create_task(asyncio.sleep(0.01, 1)) == 1


# name: (threads' body, asyncio's body, what the outer block raises, the worker
# counts at which the threads' program reaches the case it is about)
PROGRAMS = {
    "a nested group's body refused by the outer group": (
        nested_body_refused,
        nested_body_refused_aio,
        [("Boom", ("member",))],
        [1, 3],
    ),
    "a nested group's member refused by the outer group": (
        nested_member_refused,
        nested_member_refused_aio,
        [("Boom", ("member",))],
        [3],
    ),
    "the body waits for a member the shutdown cancelled": (
        body_awaits_a_cancelled_member,
        body_awaits_a_cancelled_member_aio,
        [("Boom", ("member",))],
        [1],
    ),
    "a member waits for a sibling the shutdown cancelled": (
        member_awaits_a_cancelled_sibling,
        member_awaits_a_cancelled_sibling_aio,
        [("Boom", ("member",))],
        [3],
    ),
    "a member raises CancelledError": (member_raises_cancelled, member_raises_cancelled_aio, None, [1]),
}


async def _asyncio_program(body):
    try:
        async with asyncio.TaskGroup() as g:
            await body(g)
    except BaseException as e:  # compared by the caller
        return tree(e)
    return None


def _thread_program(body, workers):
    with Executor(workers) as ex:
        gate = threading.Event()
        ex.submit(gate.wait, WAIT)  # holds the worker until the body has queued its members
        try:
            with ex.group() as g:
                body(ex, g, gate)
        except BaseException as e:  # compared by the caller
            return tree(e)
        finally:
            gate.set()
    return None


CASES = [(name, workers) for name, row in PROGRAMS.items() for workers in row[3]]


@pytest.mark.parametrize("name, workers", CASES, ids=[f"{name}-{workers}" for name, workers in CASES])
def test_cancellation_is_not_a_failure_as_in_asyncio(name, workers):
    threads, aio, expected, _ = PROGRAMS[name]
    assert asyncio.run(_asyncio_program(aio)) == expected, "asyncio.TaskGroup did not do what the row expects"
    assert within(WAIT, _thread_program, threads, workers) == expected


def test_a_foreign_refusal_out_of_a_group_with_failures_of_its_own_gives_way_to_them():
    """As asyncio's cancellation gives way to a group's own errors: the inner group raises its failures."""
    with Executor(2) as ex:

        def program():
            with ex.group() as outer:
                cf.wait([outer.submit(fail)], timeout=WAIT)
                with ex.group() as inner:
                    cf.wait([inner.submit(fail)], timeout=WAIT)
                    outer.submit(abs, 1)  # refused: the outer group is shutting down

        with pytest.raises(ExceptionGroup) as caught:
            within(WAIT, program)
        assert tree(caught.value) == [("Boom", ("member",)), [("Boom", ("member",))]]


class Payload:
    """What an exception holds, to see when the exception is freed (exceptions are not weakly referenceable)."""


def test_a_refusal_leaves_no_reference_cycle():
    """With the collector off, the refusal that cancelled the body is freed once
    the block has ended (a task group is weakly referenceable, as asyncio's is)."""
    refs = []

    def program(ex):
        g = ex.group()
        refs.append(weakref.ref(g))
        try:
            with g:
                g.submit(fail).exception(timeout=WAIT)
                try:
                    g.submit(abs, 1)
                except RuntimeError as refusal:
                    refusal.payload = Payload()
                    refs.append(weakref.ref(refusal.payload))
                    raise
        except ExceptionGroup:
            pass

    with Executor(1) as ex:
        enabled = gc.isenabled()
        gc.disable()
        try:
            program(ex)
            assert len(refs) == 2 and refs[1]() is None, "the refusal is kept alive by a cycle"
        finally:
            if enabled:
                gc.enable()


# ---- a failure cancels the groups that running members have entered --------------------


async def _asyncio_running_member_with_a_group(rounds, ran):
    started = asyncio.Event()

    async def step(i):
        ran.append(i)

    async def member():
        async with asyncio.TaskGroup() as inner:
            for i in range(rounds):
                await inner.create_task(step(i))  # one at a time
                started.set()

    async def failing():
        await started.wait()
        raise Boom("member")

    try:
        async with asyncio.TaskGroup() as g:
            running = g.create_task(member())
            g.create_task(failing())
    except BaseException as e:  # compared by the caller
        return tree(e), running.cancelled()
    return None, running.cancelled()


def _threads_running_member_with_a_group(rounds, ran):
    with Executor(3) as ex:
        started = threading.Event()

        def member():
            with ex.group() as inner:
                for i in range(rounds):
                    inner.submit(ran.append, i).result(timeout=WAIT)  # one at a time
                    started.set()

        def failing():
            started.wait(WAIT)
            raise Boom("member")

        try:
            with ex.group() as g:
                running = g.submit(member)
                g.submit(failing)
        except BaseException as e:  # compared by the caller
            return tree(e), type(running.exception(timeout=WAIT)) is cf.CancelledError
    return None, False


@pytest.mark.parametrize(
    "program", [_asyncio_running_member_with_a_group, _threads_running_member_with_a_group], ids=["asyncio", "morvata"]
)
def test_a_failure_cancels_the_group_of_a_running_member(program):
    """A running call cannot be stopped, but the group it has entered is shut
    down with the outer one: its next g.submit is refused, and the member ends
    cancelled (in CancelledError) rather than running its loop to the end."""
    rounds, ran = 2000, []

    def run():
        return asyncio.run(program(rounds, ran)) if inspect.iscoroutinefunction(program) else program(rounds, ran)

    assert within(WAIT, run) == ([("Boom", ("member",))], True)
    assert len(ran) < rounds
