"""``morvata.Channel``: a FIFO channel that threads and coroutines share.

The waiting operations (``send``, ``recv``, ``recv_many``) and the ones that
never wait (``send_nowait``, ``recv_nowait``) are native; a waiting thread
sleeps on a futex, detached from the interpreter. This module adds what
asyncio needs: a coroutine registers a wake-up callback with the channel,
looks once more, and awaits a future that the callback resolves on its own
loop, so any number of loops and threads can use one channel at once.
"""

import asyncio
import operator
import queue
import types

from . import _morvata_runtime

__all__ = ["Channel", "ChannelClosed"]

ChannelClosed = _morvata_runtime.ChannelClosed


def _wake(future):
    if not future.done():
        future.set_result(None)


class Channel(_morvata_runtime.Channel):
    """A first-in first-out channel; ``maxsize <= 0`` means unbounded.

    Full and empty are ``queue.Full`` and ``queue.Empty``; after ``close()``
    sends raise ``ChannelClosed`` (a ``queue.ShutDown``), and receivers get
    every queued item first. A send that returns normally is received by any
    consumer that receives until ``ChannelClosed``. As a context manager
    (``with`` or ``async with``) the channel is closed on the way out.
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

    async def _wait(self, attempt, register, unregister, notify):
        """attempt()'s result, awaiting a wake-up each time it finds the channel empty (or full)."""
        loop = asyncio.get_running_loop()
        while True:
            try:
                return attempt()
            except queue.Empty, queue.Full:
                pass
            future = loop.create_future()
            token = register(lambda: loop.call_soon_threadsafe(_wake, future))
            # Registered first, then one more look: what came in between is
            # seen here, or its sender finds the registration.
            try:
                result = attempt()
            except queue.Empty, queue.Full:
                pass
            except BaseException:
                if not unregister(token):
                    notify()  # a wake-up handed to this waiter goes on
                raise
            else:
                if not unregister(token):
                    notify()
                return result
            try:
                await future
            except BaseException:
                # Cancelled: if a wake-up was already handed to this
                # waiter, the next one gets it.
                if not unregister(token):
                    notify()
                raise

    async def recv_async(self):
        """Receives the oldest item, awaiting one while the channel is empty."""
        return await self._wait(self.recv_nowait, self._register_recv, self._unregister_recv, self._notify_recv)

    async def send_async(self, item):
        """Sends `item`, awaiting room while the channel is full."""
        await self._wait(lambda: self.send_nowait(item), self._register_send, self._unregister_send, self._notify_send)

    async def recv_many_async(self, max_items, timeout=None):
        """Receives up to `max_items` items, awaiting the first while the channel is empty.

        As ``recv_many``: at least one item, then what is queued without
        waiting; ``queue.Empty`` if none came within `timeout` seconds,
        ``ChannelClosed`` once the channel is closed and drained.
        """
        max_items = operator.index(max_items)
        if max_items < 1:
            raise ValueError("max_items must be at least 1")
        if timeout is not None:
            if timeout < 0:
                raise ValueError("'timeout' must be a non-negative number")
            timeout = float(timeout)

        def attempt():
            return self.recv_many(max_items, timeout=0)

        waiting = self._wait(attempt, self._register_recv, self._unregister_recv, self._notify_recv)
        if timeout is None:
            return await waiting
        try:
            async with asyncio.timeout(timeout):
                return await waiting
        except TimeoutError:
            raise queue.Empty from None

    def __aiter__(self):
        return self._aiter()

    async def _aiter(self):
        while True:
            try:
                item = await self.recv_async()
            except ChannelClosed:
                return
            yield item
