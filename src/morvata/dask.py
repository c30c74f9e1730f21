"""``morvata.dask``: dask.distributed workers that run their tasks on ``morvata.Executor``.

On a running cluster, every worker (present and future) gets one::

    client.register_plugin(morvata.dask.ExecutorPlugin())

and workers started from the command line with ``dask worker --preload
morvata.dask`` do the same through ``dask_setup``. The executor has the
worker's thread count and becomes its ``"default"`` executor; it is built
inside the worker process, so nothing about it is pickled.

Inside tasks, ``get_worker()``, ``get_client()``, ``worker_client()``,
``secede()`` and ``rejoin()`` work as on the default executor. A worker runs
its per-task thread state only for executors whose type name says
``ThreadPoolExecutor``; ``DaskThreadPoolExecutor`` says it.

Seceding: a task that leaves its worker's pool (``secede()``, or
``worker_client()`` while it waits) keeps its thread, and the worker may then
hand the executor one more task than it has threads. While any task is seceded,
new tasks run on an overflow pool of plain threads that grows as needed, so
that none waits behind the seceded ones (a task that gathers what it submitted
would otherwise wait for itself); once none is, new tasks go to the executor's
workers again. ``rejoin()`` returns at once: the thread's worker never left.
"""

import threading
from concurrent.futures import ThreadPoolExecutor as _OverflowPool

from distributed import WorkerPlugin
from distributed import threadpoolexecutor as _dask_pool
from distributed.core import Status

from .executor import Executor

__all__ = ["DaskThreadPoolExecutor", "ExecutorPlugin", "dask_setup"]

# The thread state that distributed's secede() and rejoin() read: which
# executor the thread serves, and whether it is still in that executor's pool.
_thread_state = _dask_pool.thread_state

# Overflow threads are started one at a time as needed; this only bounds a
# runaway (dask's own pool grows without bound when tasks secede).
_OVERFLOW_MAX_THREADS = 4096


class _Seats:
    """The executor as distributed's secede() and rejoin() see it (``thread_state.executor``).

    secede() calls ``_threads.remove(current_thread())`` and
    ``_adjust_thread_count()``; rejoin() appends ``(thread, event)`` to
    ``_rejoin_list`` under ``_rejoin_lock``, submits a no-op and waits for the
    event. ``seceded`` (guarded by ``_rejoin_lock``) holds the threads whose
    task has left the pool; ``count`` is its size, read without the lock.
    """

    def __init__(self):
        self._rejoin_lock = threading.Lock()
        self._rejoin_list = []
        self.seceded = set()
        self.count = 0
        self._threads = self  # secede() removes the thread from "the pool's threads"

    def remove(self, thread):
        """secede(): the task on `thread` leaves the pool (KeyError if it already has)."""
        with self._rejoin_lock:
            if thread in self.seceded:
                raise KeyError(thread)
            self.seceded.add(thread)
            self.count = len(self.seceded)

    def returned(self, thread):
        """The task on `thread` is back in the pool: it rejoined, or it ended after seceding."""
        with self._rejoin_lock:
            self.seceded.discard(thread)
            self.count = len(self.seceded)

    def _adjust_thread_count(self):
        pass  # the overflow pool starts a thread for each task that finds none idle

    def submit(self, fn, /, *args, **kwargs):
        """rejoin()'s no-op: every rejoining thread gets its seat back at once."""
        with self._rejoin_lock:
            rejoining, self._rejoin_list[:] = list(self._rejoin_list), []
        for thread, event in rejoining:
            self.returned(thread)
            event.set()


def _enter(seats, initializer, initargs):
    """Runs first on every thread of the executor and of its overflow pool."""
    _thread_state.executor = seats
    _thread_state.proceed = True
    if initializer is not None:
        initializer(*initargs)


def _run(seats, fn, args, kwargs):
    """Runs one task; a task that seceded and did not rejoin gives its seat back as it ends."""
    try:
        return fn(*args, **kwargs)
    finally:
        if not _thread_state.proceed:
            _thread_state.proceed = True
            seats.returned(threading.current_thread())


class DaskThreadPoolExecutor(Executor):
    """A ``morvata.Executor`` for a dask worker: tasks may secede and rejoin.

    Made by ``ExecutorPlugin`` inside each worker; usable on its own as
    ``distributed.Worker(executor=DaskThreadPoolExecutor(n))``.
    """

    def __init__(self, max_workers=None, thread_name_prefix="", initializer=None, initargs=()):
        if initializer is not None and not callable(initializer):
            raise TypeError("initializer must be a callable")
        self._seats = _Seats()
        self._overflow = None  # made at the first task that finds a task seceded
        self._overflow_lock = threading.Lock()
        self._user_initializer = (initializer, initargs)
        super().__init__(
            max_workers,
            thread_name_prefix=thread_name_prefix or "Dask-Morvata",
            initializer=_enter,
            initargs=(self._seats, initializer, initargs),
        )

    def submit(self, fn, /, *args, **kwargs):
        seats = self._seats
        if seats.count:
            return self._overflow_pool().submit(_run, seats, fn, args, kwargs)
        return super().submit(_run, seats, fn, args, kwargs)

    submit.__doc__ = Executor.submit.__doc__

    def _overflow_pool(self):
        with self._overflow_lock:
            if self._overflow is None:
                if self._shutdown:  # refused as the executor refuses
                    raise RuntimeError("cannot schedule new futures after shutdown")
                initializer, initargs = self._user_initializer
                self._overflow = _OverflowPool(
                    _OVERFLOW_MAX_THREADS,
                    thread_name_prefix=f"{self._thread_name_prefix}-overflow",
                    initializer=_enter,
                    initargs=(self._seats, initializer, initargs),
                )
            return self._overflow

    def shutdown(self, wait=True, *, cancel_futures=False):
        super().shutdown(wait=wait, cancel_futures=cancel_futures)
        with self._overflow_lock:
            overflow = self._overflow
        if overflow is not None:
            overflow.shutdown(wait=wait, cancel_futures=cancel_futures)

    shutdown.__doc__ = Executor.shutdown.__doc__


class ExecutorPlugin(WorkerPlugin):
    """Gives each worker a ``DaskThreadPoolExecutor`` with its thread count as its default executor.

    ``client.register_plugin(ExecutorPlugin())`` sets it up on every worker,
    and on workers that join later. The worker shuts it down when it closes;
    removing the plugin puts a new dask thread pool back in its place.
    """

    name = "morvata-executor"

    def setup(self, worker):
        previous = worker.executors.get("default")
        if isinstance(previous, DaskThreadPoolExecutor):
            return
        worker.executors["default"] = DaskThreadPoolExecutor(
            worker.state.nthreads, thread_name_prefix=f"Dask-Morvata-{worker.name}"
        )
        if previous is not None:
            previous.shutdown(wait=False)  # what it runs now finishes; its threads then end

    def teardown(self, worker):
        executor = worker.executors.get("default")
        if not isinstance(executor, DaskThreadPoolExecutor):
            return
        if worker.status in (Status.closing, Status.closing_gracefully, Status.closed, Status.failed):
            return  # the closing worker shuts every executor down and waits for it
        worker.executors["default"] = _dask_pool.ThreadPoolExecutor(
            worker.state.nthreads, thread_name_prefix="Dask-Default-Threads"
        )
        executor.shutdown(wait=False)


def dask_setup(worker):
    """``dask worker --preload morvata.dask``: the worker runs its tasks on the executor."""
    ExecutorPlugin().setup(worker)
