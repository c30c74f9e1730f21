"""``WaitGroup`` for threads and ``AsyncWaitGroup`` for coroutines, with Go's rules.

Both count on the runtime module's native ``WaitGroup``. Its thread waiters
sleep on a futex, detached. A coroutine registers a wake-up callback with it,
which the call that brings the counter to zero calls; the callback schedules
the wake-up on the coroutine's own loop with ``call_soon_threadsafe``, so
``done()`` may run on any thread or loop.
"""

import asyncio

from . import _morvata_runtime

__all__ = ["AsyncWaitGroup", "WaitGroup"]


class _Task:
    """``with wg.task():`` adds one on entry and calls ``done()`` on the way out."""

    __slots__ = ("_group",)

    def __init__(self, group):
        self._group = group

    def __enter__(self):
        self._group.add(1)
        return self._group

    def __exit__(self, exc_type, exc, tb):
        self._group.done()
        return False


class WaitGroup(_morvata_runtime.WaitGroup):
    """A counter of outstanding work that threads wait on (Go's ``sync.WaitGroup``).

    ``add(delta=1)``, ``done()``, ``wait(timeout=None) -> bool`` and ``count``;
    a counter that would go below zero raises ``RuntimeError`` and stays.
    """

    __slots__ = ()

    def task(self):
        """A context manager counting one unit of work for its block."""
        return _Task(self)

    def __repr__(self):
        return f"<{type(self).__name__} count={self.count}>"


def _wake(future):
    if not future.done():
        future.set_result(None)


def _waker(loop, future):
    """The callback a fall to zero calls: resolves `future` on its own `loop`."""

    def wake():
        try:
            loop.call_soon_threadsafe(_wake, future)
        except RuntimeError:
            pass  # its loop is closed: nobody is left to wake

    return wake


class AsyncWaitGroup:
    """A counter of outstanding work that coroutines await (``await wg.wait()``).

    ``add``, ``done``, ``count`` and ``task()`` as for ``WaitGroup``; ``add``
    and ``done`` may be called from any thread or event loop.
    """

    __slots__ = ("_group",)

    def __init__(self):
        """A wait group whose counter starts at zero."""
        self._group = _morvata_runtime.WaitGroup()

    @property
    def count(self):
        """The counter's value."""
        return self._group.count

    def add(self, delta=1):
        """Adds `delta`; at zero, every waiting coroutine is woken."""
        self._group.add(int(delta))

    def done(self):
        """Lowers the counter by one."""
        self._group.done()

    def task(self):
        """A context manager counting one unit of work for its block."""
        return _Task(self)

    async def wait(self, timeout=None):
        """Returns once the counter is zero; ``TimeoutError`` if it is not within `timeout` seconds."""
        if timeout is not None:
            if timeout < 0:
                raise ValueError("'timeout' must be a non-negative number")
            timeout = float(timeout)
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        token = self._group._register(_waker(loop, future))
        if token is None:
            return  # already zero
        try:
            if timeout is None:
                await future
            else:
                async with asyncio.timeout(timeout):
                    await future
        except BaseException:
            # Cancelled or timed out: the wait group keeps no reference to it
            # or its loop.
            self._group._unregister(token)
            raise

    def __repr__(self):
        return f"<{type(self).__name__} count={self.count}>"
