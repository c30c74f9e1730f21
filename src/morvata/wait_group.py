"""``WaitGroup`` for threads and ``AsyncWaitGroup`` for coroutines, with Go's rules.

Both count on the runtime module's native ``WaitGroup``. Its thread waiters
sleep on a futex, detached. A coroutine registers a wake-up callback with it,
which the call that brings the counter to zero calls; the callback schedules
the wake-up on the coroutine's own loop with ``call_soon_threadsafe``, so
``done()`` may run on any thread or loop.
"""

import asyncio
import operator
import threading
import warnings

from . import _morvata_runtime
from .channel import _check_timeout, _wake

__all__ = ["AsyncWaitGroup", "WaitGroup"]


class _Task:
    """One unit of work of a group: counted when made, done when its ``with`` block ends.

    Made by ``group.task()`` where the work is handed out (before the worker
    starts), entered once by the worker. One dropped unused would keep the
    count up for ever: it warns and releases its unit.
    """

    __slots__ = ("_group", "_used")

    def __init__(self, group):
        self._used = True  # until the add succeeds, nothing to release
        group.add(1)
        self._group = group
        self._used = False

    def __enter__(self):
        if self._used:
            raise RuntimeError("a WaitGroup task is entered once: make one with task() for each unit of work")
        self._used = True
        return self._group

    def __exit__(self, exc_type, exc, tb):
        self._group.done()
        return False

    def __del__(self):
        if not self._used:
            self._used = True
            warnings.warn(
                "a WaitGroup task was made and never entered; its unit of work is released now",
                RuntimeWarning,
                stacklevel=2,
            )
            self._group.done()


class WaitGroup(_morvata_runtime.WaitGroup):
    """A counter of outstanding work that threads wait on (Go's ``sync.WaitGroup``).

    ``go(fn, *args, **kwargs)`` adds one and runs the call on a new thread,
    which calls ``done()`` when it ends: the form that cannot be got wrong.
    By hand: ``add(delta=1)`` before the work is handed out, ``done()`` as
    each unit ends (or ``task()``, made where the work is handed out and
    entered by the worker); ``wait(timeout=None) -> bool`` and ``count``. A
    counter that would go below zero raises ``RuntimeError`` and stays; one
    past 2**63 - 1 raises ``OverflowError``.
    """

    __slots__ = ()

    def go(self, fn, /, *args, **kwargs):
        """Adds one, then runs ``fn(*args, **kwargs)`` on a new thread that calls ``done()`` when it returns.

        Returns the started ``threading.Thread``. As with a thread of one's
        own, an exception of `fn` goes to ``threading.excepthook``.
        """
        self.add(1)
        try:
            thread = threading.Thread(target=self._run, args=(fn, args, kwargs))
            thread.start()
        except BaseException:
            self.done()
            raise
        return thread

    def _run(self, fn, args, kwargs):
        try:
            fn(*args, **kwargs)
        finally:
            self.done()

    def task(self):
        """One unit of work, counted now: hand it to the worker, which runs its work in ``with task:``.

        Make it before the worker starts, as ``add()`` would be called; a
        ``with wg.task():`` inside the worker counts only once the worker
        runs, so a ``wait()`` meanwhile may return early.
        """
        return _Task(self)

    def __repr__(self):
        return f"<{type(self).__name__} count={self.count}>"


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

    ``go(coro)`` adds one and runs the coroutine as a task of the running
    asyncio loop, which calls ``done()`` when it ends. ``add``, ``done``,
    ``count`` and ``task()`` as for ``WaitGroup``; ``add`` and ``done`` may be
    called from any thread or event loop.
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
        """Adds `delta` (what ``operator.index`` takes); at zero, every waiting coroutine is woken.

        A count past 2**63 - 1 raises ``OverflowError``.
        """
        self._group.add(operator.index(delta))

    def done(self):
        """Lowers the counter by one."""
        self._group.done()

    def go(self, coro, /):
        """Adds one, then runs `coro` as a task of the running asyncio loop; ``done()`` when it ends.

        Returns the task.
        """
        self.add(1)
        try:
            return asyncio.get_running_loop().create_task(self._run(coro))
        except BaseException:
            self.done()
            coro.close()
            raise

    async def _run(self, coro):
        try:
            return await coro
        finally:
            self.done()

    def task(self):
        """One unit of work, counted now: hand it to the worker, which runs its work in ``with task:``."""
        return _Task(self)

    async def wait(self, timeout=None):
        """Returns once the counter is zero; ``TimeoutError`` if it is not within `timeout` seconds."""
        timeout = _check_timeout(timeout)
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
