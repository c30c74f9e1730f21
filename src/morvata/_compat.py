"""Every use of ``threading``'s and ``concurrent.futures``' private names, for one interpreter version.

The executor runs on a free-threaded CPython 3.14, and leans on a few
internals of its standard library: the states and logger of
``concurrent.futures._base``, and the steps of ``Thread.start()``. They are
read here only, and the version is checked at import, so that another
interpreter fails at once with a clear error instead of somewhere deep in a
worker.
"""

import contextvars
import sys
import threading
from concurrent.futures import CancelledError, InvalidStateError, _base

if sys.version_info[:2] != (3, 14):
    raise ImportError(
        "morvata's executor needs CPython 3.14 (it relies on its threading and concurrent.futures internals); "
        "this is %d.%d" % sys.version_info[:2]
    )

PENDING = _base.PENDING
RUNNING = _base.RUNNING
CANCELLED = _base.CANCELLED
CANCELLED_AND_NOTIFIED = _base.CANCELLED_AND_NOTIFIED
FINISHED = _base.FINISHED
STATE_TO_DESCRIPTION = _base._STATE_TO_DESCRIPTION_MAP
LOGGER = _base.LOGGER
BaseFuture = _base.Future  # concurrent.futures.Future
__all__ = ["CancelledError", "InvalidStateError"]  # re-exported for the modules that import states from here

# Runs at interpreter exit before threads are joined, as the stdlib's pool's hook does.
register_atexit = threading._register_atexit


def inherit_context():
    """The context a new thread would run in: a copy of the current one, or a fresh one, as Thread.start() picks."""
    return contextvars.copy_context() if sys.flags.thread_inherit_context else contextvars.Context()


class WorkerThread(threading.Thread):
    """A worker thread, started without waiting for it to run.

    ``Thread.start()`` waits on the new thread's started event, a contended
    ``threading`` lock: on a busy machine that wait alone takes tens of
    milliseconds, on the thread that submitted. ``start()`` here does what
    ``Thread.start()`` does, through threading's internals (``_limbo``,
    ``_active_limbo_lock``, ``_start_joinable_thread``), less that wait.
    ``join()`` and ``is_alive()`` go by the OS thread handle, which exists as
    soon as ``start()`` returns, so they are right before the thread has run;
    ``threading.enumerate()`` lists it from ``_limbo`` until it runs, and the
    interpreter joins it at exit as any non-daemon thread.
    """

    def __init__(self, name, shared, worker, target, args):
        super().__init__(name=name, target=target, args=args)
        # What lets a waiting call know that it runs on one of this executor's workers.
        self.morvata_shared = shared
        self.morvata_worker = worker

    def start(self, context=None):
        """Starts the thread; it runs in `context` if given, else as Thread.start() would pick."""
        if self._started.is_set():
            raise RuntimeError("threads can only be started once")
        if context is not None:
            self._context = context
        with threading._active_limbo_lock:
            threading._limbo[self] = self
        if self._context is None:
            self._context = inherit_context()
        try:
            threading._start_joinable_thread(self._bootstrap, handle=self._os_thread_handle, daemon=self.daemon)
        except Exception:
            with threading._active_limbo_lock:
                del threading._limbo[self]
            raise

    def join(self, timeout=None):
        if self is threading.current_thread():
            raise RuntimeError("cannot join current thread")
        self._os_thread_handle.join(None if timeout is None else max(timeout, 0))

    def is_alive(self):
        return not self._os_thread_handle.is_done()
