"""``morvata.dask``: dask.distributed workers that run their tasks on ``morvata.Executor``.

On a running cluster, every worker (present and future) gets one::

    client.register_plugin(morvata.dask.ExecutorPlugin())

and workers started from the command line with ``dask worker --preload
morvata.dask`` do the same through ``dask_setup``. The executor has the
worker's thread count and becomes its ``"default"`` executor; it is built
inside the worker process, so nothing about it is pickled.

Inside tasks, ``get_worker()``, ``get_client()``, ``worker_client()``,
``secede()`` and ``rejoin()`` work as on dask's own pool. A worker runs its
per-task thread state only for executors whose type name says
``ThreadPoolExecutor``; ``DaskThreadPoolExecutor`` says it.

Seceding, as on dask's pool: at most ``nthreads`` tasks run their own part at
once (each holds a seat). A task that secedes (``secede()``, or
``worker_client()`` while it waits) gives up its seat and keeps its thread,
so the next task starts on another thread of the executor; ``rejoin()``
waits for a seat, which the next task to end (or to secede) gives up, before
any queued task gets it. What differs from dask's pool: its threads are
``morvata.Executor`` workers, started as seceded tasks need them in groups of
``nthreads`` (one more executor each time those started are all taken), and
they stay, parked, until the executor is shut down instead of ending with
their seceded task.

dask's sampling profiler reads the frames of running threads, which crashes
this interpreter now and then: ``ExecutorPlugin`` turns it off on its
workers (and logs that it did) unless the user set
``distributed.worker.profile.enabled`` in dask's configuration files or
environment, or passed ``profile=True``.
"""

import logging
import queue
import threading
from concurrent.futures import Future, _base

import dask.config
from distributed import WorkerPlugin
from distributed import threadpoolexecutor as _dask_pool
from distributed.core import Status

from . import _morvata_runtime
from .executor import Executor

__all__ = ["DaskThreadPoolExecutor", "ExecutorPlugin", "dask_setup"]

logger = logging.getLogger("distributed.worker.morvata")

# The thread state that distributed's secede() and rejoin() read: which
# executor the thread serves, and whether its task is in that executor's
# pool. ``seated`` (ours) says whether the thread's task holds a seat.
_thread_state = _dask_pool.thread_state

_PROFILE_KEY = "distributed.worker.profile.enabled"


class _Group:
    """One ``morvata.Executor`` of ``nthreads`` workers, and its free places (``slots``).

    Each task handed to it takes a slot and gives it back as it ends, so it
    always has a worker for each task it is given, even when every one of
    its other tasks has seceded and waits.
    """

    __slots__ = ("executor", "slots")

    def __init__(self, executor, nthreads):
        self.executor = executor
        self.slots = _morvata_runtime.Channel(0)
        for _ in range(nthreads):
            self.slots.send_nowait(True)


class _Seats:
    """The seats of one ``DaskThreadPoolExecutor``, and what secede() and rejoin() call.

    A seat is the right to run a task's own part; there are ``nthreads``,
    as tokens in ``free``. Queued tasks wait in ``backlog``, first in first
    out; a task is handed to a group only with a seat and a slot. Whoever
    gives a seat or a slot back, or queues a task, then pumps: so no task
    waits while a seat and a slot are free. ``rejoining`` counts the
    rejoin() calls waiting for a seat: while there are any, pumping leaves
    the seats to them.

    distributed's secede() calls ``_threads.remove(current_thread())`` and
    ``_adjust_thread_count()``; rejoin() appends ``(thread, event)`` to
    ``_rejoin_list`` under ``_rejoin_lock``, submits a no-op here and waits
    for the event.
    """

    def __init__(self):
        self.free = _morvata_runtime.Channel(0)
        self.backlog = _morvata_runtime.Channel(0)
        self.rejoining = _morvata_runtime.WaitGroup()
        # The tasks accepted and not yet handed to a group, plus one while
        # the executor is open; the groups are shut down once it is zero.
        self.queued = _morvata_runtime.WaitGroup()
        self.queued.add(1)
        self.groups = []  # only grows; a new group is added under _groups_lock
        self._groups_lock = threading.Lock()
        self._rejoin_lock = threading.Lock()
        self._rejoin_list = []
        self._threads = self  # secede() removes the thread from "the pool's threads"

    def start(self, first, make_executor):
        """Seats as many as `first` (the first group's executor) has workers; `make_executor(k)` makes group k's."""
        self.nthreads = first._max_workers
        self._make_executor = make_executor
        for _ in range(self.nthreads):
            self.free.send_nowait(True)
        self.groups.append(_Group(first, self.nthreads))

    # ---- what distributed's secede() and rejoin() call

    def remove(self, thread):
        """secede(): the task on `thread` gives up its seat (KeyError if it has none)."""
        if not getattr(_thread_state, "seated", False):
            raise KeyError(thread)
        _thread_state.seated = False
        self.give_back_seat()

    def _adjust_thread_count(self):
        pass  # the next task starts on another worker: pumping hands it a seat

    def submit(self, fn, /, *args, **kwargs):
        """rejoin()'s no-op: the calling thread waits for a seat, then lets itself go on."""
        me = threading.current_thread()
        with self._rejoin_lock:
            mine = [entry for entry in self._rejoin_list if entry[0] is me]
            self._rejoin_list[:] = [entry for entry in self._rejoin_list if entry[0] is not me]
        for _, event in mine:
            if getattr(_thread_state, "seated", False):
                event.set()  # a rejoin() without a secede() (which hangs on dask's pool): the seat is still held
                continue
            self.rejoining.add(1)
            try:
                self.free.recv()
            finally:
                self.rejoining.done()
            _thread_state.seated = True
            self.pump()  # seats given back while this one waited go to the queued tasks
            event.set()

    # ---- seats, slots and the backlog

    def give_back_seat(self):
        self.free.send_nowait(True)
        self.pump()

    def pump(self):
        """Hands queued tasks to the groups while a seat is free (and no rejoin() waits for it)."""
        free, backlog = self.free, self.backlog
        while not self.rejoining.count:
            try:
                free.recv_nowait()
            except queue.Empty:
                return
            try:
                job = backlog.recv_nowait()
            except queue.Empty:
                free.send_nowait(True)
                if not len(backlog):
                    return
                continue  # queued as the seat was held here: its own pump found no seat
            self._hand_over(job)

    def _hand_over(self, job):
        group = self._group()
        try:
            group.executor.submit(_run, self, group, job)
        except RuntimeError:
            # Shut down as this task was queued: it is refused, and its
            # seat and slot go back.
            job[0].cancel()
            group.slots.send_nowait(True)
            self.free.send_nowait(True)
        finally:
            self.done_queued()

    def _group(self):
        """A group with a free slot, taken; a new group when all are full."""
        groups = self.groups
        for i in range(len(groups)):
            group = groups[i]
            try:
                group.slots.recv_nowait()
            except queue.Empty:
                continue
            return group
        with self._groups_lock:
            group = _Group(self._make_executor(len(groups)), self.nthreads)
            group.slots.recv_nowait()
            groups.append(group)
        return group

    def done_queued(self):
        self.queued.done()
        if not self.queued.count:
            for group in list(self.groups):
                group.executor.shutdown(wait=False)


def _enter(seats, initializer, initargs):
    """Runs first on every worker of every group."""
    _thread_state.executor = seats
    _thread_state.proceed = True
    _thread_state.seated = False
    if initializer is not None:
        initializer(*initargs)


def _run(seats, group, job):
    """Runs one task on a group's worker; gives back its slot, and its seat if it still holds it."""
    future, fn, args, kwargs = job
    del job
    _thread_state.seated = True
    try:
        if future.set_running_or_notify_cancel():
            try:
                result = fn(*args, **kwargs)
            except BaseException as exc:
                future.set_exception(exc)
                del exc
            else:
                future.set_result(result)
                del result
    finally:
        del future, fn, args, kwargs
        _thread_state.proceed = True
        seated, _thread_state.seated = _thread_state.seated, False
        group.slots.send_nowait(True)
        if seated:
            seats.give_back_seat()
        else:
            seats.pump()  # a slot is free again: a task may have waited for one


class DaskThreadPoolExecutor(_base.Executor):
    """An executor for a dask worker, on ``morvata.Executor``: tasks may secede and rejoin.

    At most ``max_workers`` tasks run at once, less those that seceded;
    ``rejoin()`` waits for a free seat, as on dask's own pool. Made by
    ``ExecutorPlugin`` inside each worker; usable on its own as
    ``distributed.Worker(executor=DaskThreadPoolExecutor(n))``.
    """

    def __init__(self, max_workers=None, thread_name_prefix="", initializer=None, initargs=()):
        """Seats for `max_workers` tasks (``morvata.Executor``'s default if ``None``).

        The first group's threads are named `thread_name_prefix` (default
        ``"Dask-Morvata"``) and their index, later groups' with ``-<k>`` added;
        each thread runs ``initializer(*initargs)`` first.
        """
        if initializer is not None and not callable(initializer):
            raise TypeError("initializer must be a callable")
        self._thread_name_prefix = prefix = thread_name_prefix or "Dask-Morvata"
        self._shutdown = False
        self._shutdown_lock = threading.Lock()
        self._seats = seats = _Seats()
        enter = {"initializer": _enter, "initargs": (seats, initializer, initargs)}
        # The first group's executor checks max_workers and picks its default.
        first = Executor(max_workers, thread_name_prefix=prefix, **enter)
        self._max_workers = first._max_workers
        seats.start(first, lambda k: Executor(self._max_workers, thread_name_prefix=f"{prefix}-{k}", **enter))

    def submit(self, fn, /, *args, **kwargs):
        if self._shutdown:
            raise RuntimeError("cannot schedule new futures after shutdown")
        seats = self._seats
        future = Future()
        seats.queued.add(1)
        seats.backlog.send_nowait((future, fn, args, kwargs))
        seats.pump()
        return future

    submit.__doc__ = _base.Executor.submit.__doc__

    def shutdown(self, wait=True, *, cancel_futures=False):
        seats = self._seats
        with self._shutdown_lock:
            if self._shutdown:
                first = False
            else:
                self._shutdown = first = True
        if cancel_futures:
            while True:
                try:
                    future = seats.backlog.recv_nowait()[0]
                except queue.Empty:
                    break
                future.cancel()
                seats.done_queued()
        if first:
            seats.done_queued()  # the executor's own count: the groups go once every task was handed over
        if wait:
            seats.queued.wait()
            for group in list(seats.groups):
                group.executor.shutdown(wait=True)

    shutdown.__doc__ = _base.Executor.shutdown.__doc__


def _user_set(key):
    """Whether dask's configuration files or environment set `key`, rather than its defaults."""
    node = dask.config.collect()
    for part in key.split("."):
        if not isinstance(node, dict) or part not in node:
            return False
        node = node[part]
    return True


class ExecutorPlugin(WorkerPlugin):
    """Gives each worker a ``DaskThreadPoolExecutor`` with its thread count as its default executor.

    ``client.register_plugin(ExecutorPlugin())`` sets it up on every worker,
    and on workers that join later. The worker shuts it down when it closes;
    removing the plugin puts a new dask thread pool back in its place.

    `profile`: whether the worker's sampling profiler stays on. ``None``
    (the default) turns it off unless dask's configuration files or
    environment set ``distributed.worker.profile.enabled``; ``False`` turns
    it off; ``True`` leaves it as it is.
    """

    name = "morvata-executor"

    def __init__(self, profile=None):
        """`profile`: keep the workers' sampling profiler (``True``), turn it off (``False``), or decide (``None``)."""
        self.profile = profile

    def setup(self, worker):
        """Makes `worker`'s default executor a ``DaskThreadPoolExecutor`` (and turns its profiler off)."""
        self._profiler_off(worker)
        previous = worker.executors.get("default")
        if isinstance(previous, DaskThreadPoolExecutor):
            return
        worker.executors["default"] = DaskThreadPoolExecutor(
            worker.state.nthreads, thread_name_prefix=f"Dask-Morvata-{worker.name}"
        )
        if previous is not None:
            previous.shutdown(wait=False)  # what it runs now finishes; its threads then end

    def _profiler_off(self, worker):
        if self.profile or (self.profile is None and _user_set(_PROFILE_KEY)):
            return
        stopped = False
        for name in ("profile", "profile-cycle"):
            callback = worker.periodic_callbacks.pop(name, None)
            if callback is not None:
                callback.stop()
                stopped = True
        if stopped:
            logger.info(
                "morvata: turned dask's sampling profiler off on worker %s (it reads running threads' frames, "
                "which can crash this interpreter); set %s or pass ExecutorPlugin(profile=True) to keep it",
                worker.name,
                _PROFILE_KEY,
            )

    def teardown(self, worker):
        """Gives a running `worker` a dask thread pool again in place of the executor."""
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
