"""``morvata.Channel``, and ``select`` over several channels, for threads and coroutines.

The waiting operations (``send``, ``recv``, ``recv_many``, ``select``) and the
ones that never wait (``send_nowait``, ``recv_nowait``) are native; a waiting
thread sleeps on a futex, detached from the interpreter. This module adds the
coroutines' side: a coroutine makes one waiter with a wake-up callback,
enlists it with the channels of its cases, looks once more, and awaits the
callback, which resolves its wake-up on its own event loop; so any number of
loops and threads can use one channel at once. The waiter, and the rule that
a wake-up it did not use goes on to the next waiter, are native too (the
runtime's notifier).

Async operations run under asyncio or trio, directly or through anyio. Every
async operation that takes a timeout raises ``TimeoutError`` when it passes,
as asyncio's own timeouts do; the thread-side waits keep ``queue.Queue``'s
``queue.Empty`` and ``queue.Full`` (and ``select``, which has no such
precedent, raises ``TimeoutError``).
"""

import asyncio
import dataclasses
import functools
import operator
import queue
import sys
import types

from . import _morvata_runtime

__all__ = ["Channel", "ChannelClosed", "ChannelStatistics", "select", "select_async"]

ChannelClosed = _morvata_runtime.ChannelClosed
_Waiter = _morvata_runtime.Waiter
_try_select = _morvata_runtime.try_select
_WOULD_BLOCK = (queue.Empty, queue.Full)
# The longest timeout the interpreter's clock holds, as threading.TIMEOUT_MAX.
_TIMEOUT_MAX = 9223372036.0

select = _morvata_runtime.select


def _wake(future):
    """Resolves a coroutine's wake-up future (on its loop), unless it was cancelled meanwhile."""
    if not future.done():
        future.set_result(None)


class _TrioWakeUp:
    """What a coroutine under trio awaits: its event, set through the run's token."""

    __slots__ = ("event",)

    def __init__(self, event):
        self.event = event

    def __await__(self):
        return self.event.wait().__await__()


_NO_LOOP = (
    "morvata's async operations run under asyncio or trio (directly or through anyio); "
    "no running asyncio event loop or trio run was found"
)


def _running_trio():
    """The trio module if the caller runs under trio, else None."""
    trio = sys.modules.get("trio")
    if trio is None:
        return None
    try:
        trio.lowlevel.current_trio_token()
    except RuntimeError:
        return None
    return trio


def _wake_up():
    """(callback, awaitable): calling the callback, from any thread, ends the awaiting."""
    try:
        loop = asyncio.get_running_loop()
    except RuntimeError:
        trio = _running_trio()
        if trio is None:
            raise RuntimeError(_NO_LOOP) from None
        event = trio.Event()
        return functools.partial(trio.lowlevel.current_trio_token().run_sync_soon, event.set), _TrioWakeUp(event)
    future = loop.create_future()
    return functools.partial(loop.call_soon_threadsafe, _wake, future), future


def _check_timeout(timeout):
    """`timeout` as a float, or None; refused as the thread-side waits refuse it."""
    if timeout is None:
        return None
    if timeout < 0:
        raise ValueError("'timeout' must be a non-negative number")
    timeout = float(timeout)
    if timeout > _TIMEOUT_MAX:
        raise OverflowError("timestamp out of range for C PyTime_t")
    return timeout


async def _within(timeout, waiting):
    """Awaits `waiting`; TimeoutError (and `waiting` cancelled) once `timeout` seconds pass."""
    if timeout is None:
        return await waiting
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        trio = _running_trio()
        if trio is None:
            waiting.close()
            raise RuntimeError(_NO_LOOP) from None
        try:
            with trio.fail_after(timeout):
                return await waiting
        except trio.TooSlowError:
            raise TimeoutError from None
    async with asyncio.timeout(timeout):
        return await waiting


async def _wait(attempt, cases):
    """attempt()'s result, awaiting a wake-up each time it finds nothing to do.

    `attempt` raises queue.Empty or queue.Full while it cannot proceed;
    `cases` are what it waits for, as select() reads them.
    """
    while True:
        callback, woken = _wake_up()
        waiter = _Waiter(callback)
        waiter.enlist(cases)
        # Enlisted first, then one more look: what came in between is seen
        # here, or its notification finds the waiter. However this ends
        # (done, closed, cancelled, timed out), leaving passes on a wake-up
        # this waiter was handed and did not use.
        try:
            try:
                result = attempt()
            except _WOULD_BLOCK:
                await woken
                try:
                    result = attempt()
                except _WOULD_BLOCK:
                    continue
            return result
        finally:
            waiter.leave()


def _select_nowait(cases):
    result = _try_select(cases)
    if result is None:
        raise queue.Empty
    return result


async def select_async(cases, timeout=None):
    """``select`` for coroutines: awaits until one case can proceed and completes exactly that one.

    Returns ``(index, item)``, chooses at random among ready cases and raises
    ``ChannelClosed`` and ``TimeoutError`` as ``select`` does. Cancelling it
    completes no case.
    """
    cases = tuple(cases)
    timeout = _check_timeout(timeout)
    result = _try_select(cases)
    if result is not None:
        return result
    if timeout == 0:
        raise TimeoutError
    return await _within(timeout, _wait(functools.partial(_select_nowait, cases), cases))


@dataclasses.dataclass(frozen=True, slots=True)
class ChannelStatistics:
    """A snapshot of a channel, as ``Channel.statistics()`` returns it.

    Each field was read at some instant during the call; with other threads
    at work they need not describe one single instant.
    """

    qsize: int  # items queued
    maxsize: int  # the bound on queued items; 0 for unbounded
    waiting_senders: int  # threads and coroutines waiting for room
    waiting_receivers: int  # threads and coroutines waiting for an item
    closed: bool  # whether close() has been called


class Channel(_morvata_runtime.Channel):
    """A first-in first-out channel; ``maxsize <= 0`` means unbounded.

    Full and empty are ``queue.Full`` and ``queue.Empty``; after ``close()``
    sends raise ``ChannelClosed`` (a ``queue.ShutDown``), and receivers get
    every queued item first. A send that returns normally is received by any
    consumer that receives until ``ChannelClosed``. As a context manager
    (``with`` or ``async with``) the channel is closed on the way out.
    ``select`` and ``select_async`` wait on several channels at once.
    """

    # Weakly referenceable, as queue.Queue and asyncio.Queue are, through
    # the native class's own weak-reference slot.
    __slots__ = ()

    # Channel[int] as in the stubs: an alias that makes plain channels.
    __class_getitem__ = classmethod(types.GenericAlias)

    def __repr__(self):
        bound = self.maxsize or "unbounded"
        state = " closed" if self.closed else ""
        return f"<{type(self).__name__} maxsize={bound} qsize={self.qsize()}{state}>"

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        self.close()
        return False

    async def __aenter__(self):
        return self

    async def __aexit__(self, exc_type, exc, tb):
        self.close()
        return False

    def statistics(self):
        """A ``ChannelStatistics`` snapshot: items queued, the bound, waiting senders and receivers, closed."""
        return ChannelStatistics(
            self.qsize(), self.maxsize, self._waiting_senders(), self._waiting_receivers(), self.closed
        )

    def send_many(self, items):
        """Sends each item in order, waiting for room as ``send`` does."""
        send = self.send
        for item in items:
            send(item)

    def __iter__(self):
        """Yields received items until the channel is closed and drained."""
        recv = self.recv
        while True:
            try:
                yield recv()
            except ChannelClosed:
                return

    async def recv_async(self):
        """Receives the oldest item, awaiting one while the channel is empty."""
        try:
            return self.recv_nowait()
        except queue.Empty:
            pass
        return await _wait(self.recv_nowait, (self,))

    async def send_async(self, item):
        """Sends `item`, awaiting room while the channel is full."""
        try:
            return self.send_nowait(item)
        except queue.Full:
            pass
        await _wait(functools.partial(self.send_nowait, item), ((self, item),))

    async def recv_many_async(self, max_items, timeout=None):
        """Receives up to `max_items` items, awaiting the first while the channel is empty.

        As ``recv_many``: at least one item, then what is queued without
        waiting; ``ChannelClosed`` once the channel is closed and drained.
        When `timeout` seconds pass with nothing received, ``TimeoutError``
        is raised, as by every async operation of the package.
        """
        max_items = operator.index(max_items)
        if max_items < 1:
            raise ValueError("max_items must be at least 1")
        timeout = _check_timeout(timeout)
        attempt = functools.partial(self.recv_many, max_items, timeout=0)
        try:
            return attempt()
        except queue.Empty:
            pass
        if timeout == 0:
            raise TimeoutError
        return await _within(timeout, _wait(attempt, (self,)))

    def __aiter__(self):
        return self._aiter()

    async def _aiter(self):
        while True:
            try:
                item = await self.recv_async()
            except ChannelClosed:
                return
            yield item
