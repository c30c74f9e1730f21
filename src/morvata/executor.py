"""``morvata.Executor``: a ``concurrent.futures`` executor whose idle workers sleep on futexes.

This module is the executor's face: the ``Executor`` class, its statistics
and its argument checks. How calls are scheduled, and why no wake-up is lost,
is in ``_scheduler``; ``map`` without a future per call is in ``_map``; the
uses of the standard library's internals are in ``_compat``.
"""

import concurrent.futures
import itertools
import operator
import os
import threading
import time
import weakref
from concurrent.futures import thread as _thread_executor
from dataclasses import dataclass

from . import _morvata_runtime, _scheduler
from ._group import TaskGroup
from ._map import _MapJob
from ._nested_waits import _CHILDREN
from ._scheduler import BrokenExecutor

Task = _morvata_runtime.Task

__all__ = ["BrokenExecutor", "Executor", "ExecutorStats", "WorkerStats"]

_ChannelClosed = _scheduler._ChannelClosed
_current_thread = threading.current_thread

# Executors alive in this process, so that a forked child can reset them.
_executors = weakref.WeakSet()


def _after_fork_in_child():
    for executor in list(_executors):
        executor._reset_after_fork()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


@dataclass(frozen=True, slots=True)
class WorkerStats:
    """What one worker has done since it started, and what it is doing now.

    A ``map`` counts each of its calls. ``tasks_run`` counts calls that
    returned, ``tasks_failed`` calls that raised.
    """

    worker: int  # its index (the ``submit_to`` argument for core workers)
    spare: bool  # a spare worker, started to stand in for blocked ones
    tasks_run: int  # calls that returned
    tasks_failed: int  # calls that raised
    tasks_cancelled: int  # calls it took out of a queue already cancelled, or dropped at shutdown
    running: int  # calls in progress on it now (0 or 1)
    blocked: bool  # its call is waiting on a call of the same executor
    queued: int  # calls waiting in its inbox (``submit_to``)
    sleeps: int  # times it parked with nothing to do (a spare: times it parked as surplus)


@dataclass(frozen=True, slots=True)
class ExecutorStats:
    """A snapshot of an executor: its workers' counters and its totals.

    ``queued`` counts the calls accepted and not yet started, wherever they
    wait (the shared queue, the inboxes, the unclaimed part of a ``map``).
    The counters are read while the workers run, so the totals of one
    snapshot may be off by the calls that changed state while it was taken.
    """

    workers: tuple  # WorkerStats of every worker started, by index
    submitted: int  # calls accepted (a ``map`` counts each of its calls)
    queued: int  # accepted calls not started yet
    running: int  # calls in progress now
    tasks_run: int  # calls that returned
    tasks_failed: int  # calls that raised
    tasks_cancelled: int  # calls cancelled before they started
    blocked: int  # workers whose call waits on a call of this executor now
    spares: int  # spare workers started (at most ``MAX_SPARES``; they leave at shutdown)
    spares_parked: int  # of those, parked as surplus
    threads: int  # worker threads alive now
    largest: int  # most workers started at once
    max_workers: int
    state: str  # "running", "shutting down", "terminated" or "broken"

    def __repr__(self):
        rows = ", ".join(
            f"{w.worker}: run={w.tasks_run} failed={w.tasks_failed} running={w.running} "
            f"queued={w.queued} sleeps={w.sleeps}"
            for w in self.workers
        )
        return (
            f"ExecutorStats(state={self.state}, submitted={self.submitted}, queued={self.queued}, "
            f"running={self.running}, tasks_run={self.tasks_run}, tasks_failed={self.tasks_failed}, "
            f"tasks_cancelled={self.tasks_cancelled}, blocked={self.blocked}, spares={self.spares}, "
            f"threads={self.threads}/{self.max_workers}, workers={{{rows}}})"
        )


# The most workers an executor may have: each has a slot in its idle set,
# made with it (the stdlib's pool takes any size, and starts no more threads
# than it gets calls). The idle set's own limit, a power of two.
_MAX_WORKERS = _morvata_runtime.MAX_WORKERS


def _check_max_workers(max_workers):
    if isinstance(max_workers, bool) or not isinstance(max_workers, int):
        try:
            if isinstance(max_workers, bool):
                raise TypeError
            max_workers = operator.index(max_workers)
        except TypeError:
            raise TypeError("max_workers must be an integer, not %s" % type(max_workers).__name__) from None
    if max_workers <= 0:
        raise ValueError("max_workers must be greater than 0")
    if max_workers > _MAX_WORKERS:
        raise ValueError(
            "max_workers must be at most 2**%d (%d), not %d"
            % (_MAX_WORKERS.bit_length() - 1, _MAX_WORKERS, max_workers)
        )
    return max_workers


def _no_results():
    """The results of a map with no call to make: an exhausted generator, as the stdlib's map returns."""
    return
    yield


def _note_child(task):
    """Keeps a call a worker's call submitted, to be handed over if that worker blocks (_nested_waits._Handoff)."""
    children = _current_thread().morvata_worker.children
    children.append(task)
    if len(children) > _CHILDREN:
        del children[0]


# The native base comes first: its submit is the executor's (queue, count, wake,
# all in native code, with the stdlib's documentation and errors).
class Executor(_morvata_runtime.Intake, _thread_executor.ThreadPoolExecutor):
    """Runs calls on a pool of worker threads with little overhead per call.

    Behaves as ``concurrent.futures.ThreadPoolExecutor``; ``max_workers``
    defaults to the stdlib's ``min(32, os.process_cpu_count() + 4)`` (pass
    ``os.process_cpu_count()`` for calls that only compute). Workers are started as calls
    arrive and sleep (detached from the interpreter) while there is nothing
    to do. A call running on a worker that waits for calls of the same
    executor (``result()``, ``exception()``, ``wait``, ``as_completed``,
    ``map``) has a spare worker stand in for it while it waits, so nested
    waits finish; the awaited calls run on workers as any other call.
    Also offers ``submit_to`` (one worker's inbox) and ``stats``.
    """

    BROKEN = BrokenExecutor
    _counter = itertools.count().__next__

    def __init__(self, max_workers=None, thread_name_prefix="", initializer=None, initargs=()):
        """Makes an executor that runs at most `max_workers` calls at once; no thread starts before a call comes.

        `max_workers` defaults to ``min(32, os.process_cpu_count() + 4)``, as
        on the stdlib's pool, and is at most 2**20 (spare threads, started only to stand in for
        workers waiting on the executor's own calls, come on top). The threads are
        named ``<thread_name_prefix>_<index>`` (the prefix defaults to
        ``ThreadPoolExecutor-<n>``, as on the stdlib's pool), and each runs
        ``initializer(*initargs)`` first: one that raises breaks the executor
        (``BrokenExecutor``), as on the stdlib's pool.
        """
        if max_workers is None:
            # The stdlib's default: enough threads for calls that also block
            # (I/O, sleeps), as asyncio's default executor expects.
            max_workers = min(32, (os.process_cpu_count() or 1) + 4)
        max_workers = _check_max_workers(max_workers)
        if initializer is not None and not callable(initializer):
            raise TypeError("initializer must be a callable")
        self._max_workers = max_workers
        # Threads are named as the stdlib's are: logs and tools that match them keep working.
        self._thread_name_prefix = thread_name_prefix or ("ThreadPoolExecutor-%d" % self._counter())
        self._initializer = initializer
        self._initargs = initargs
        self._shutdown = False
        self._shutdown_lock = threading.Lock()
        self._setup()
        _executors.add(self)

    def _setup(self):
        self._shared = shared = _scheduler._Shared(
            self._max_workers, self._thread_name_prefix, self._initializer, self._initargs
        )
        self._send = shared.queue.send_nowait
        self._wake_one = shared.idle.wake_one
        self._count = shared.submitted.add
        self._attach(shared, _note_child)
        _scheduler.register(shared)
        if _scheduler._shutdown:
            # Made while the interpreter exits, after the exit hook closed the
            # executors it saw (register() under the same lock as the hook): submit refuses.
            shared.close()
        # The workers never hold the executor: once it is dropped, they run
        # what is queued and exit.
        weakref.finalize(self, shared.close).atexit = False

    @property
    def _broken(self):
        return self._shared.broken

    @property
    def _threads(self):
        return set(self._shared.threads.copy().values())

    def _reset_after_fork(self):
        # The workers did not come along into the child: the next submit
        # starts new ones. Work queued in the parent stays the parent's.
        self._shutdown_lock = threading.Lock()
        self._setup()

    def _check_open(self):
        if self._shared.broken:
            raise self.BROKEN(self._shared.broken)
        if self._shutdown:
            raise RuntimeError("cannot schedule new futures after shutdown")
        if _scheduler._shutdown:
            raise RuntimeError("cannot schedule new futures after interpreter shutdown")

    def _refused(self):
        """The error for a call that a closed queue refused."""
        try:
            self._check_open()
        except (RuntimeError, BrokenExecutor) as e:
            return e
        return RuntimeError("cannot schedule new futures after shutdown")

    # submit(fn, /, *args, **kwargs) is the native base's: a closed queue makes
    # it raise self._refused(), the stdlib's error for the executor's state.
    submit = _morvata_runtime.Intake.submit

    def submit_to(self, worker, fn, /, *args, **kwargs):
        """Schedules ``fn(*args, **kwargs)`` in the inbox of worker ``worker`` (0 to max_workers - 1).

        For locality: that worker runs it, after the call it is running and
        the calls already in its inbox, before any call of the shared queue.
        The worker is started if it is not running yet.
        """
        if isinstance(worker, bool) or not isinstance(worker, int):
            if isinstance(worker, bool) or not hasattr(type(worker), "__index__"):
                raise TypeError("worker must be an integer, not %s" % type(worker).__name__)
            worker = operator.index(worker)
        if not 0 <= worker < self._max_workers:
            raise ValueError("worker must be in range(%d), not %d" % (self._max_workers, worker))
        if self._shutdown or _scheduler._shutdown or self._shared.broken:
            self._check_open()
        shared = self._shared
        counters = shared.grow(worker)
        if counters is None:
            raise self._refused()
        task = Task(fn, args, kwargs, shared)
        task.pin()
        try:
            counters.inbox.send_nowait(task)
        except _ChannelClosed:
            raise self._refused() from None
        self._count(1)
        # Not announced: it is running a call or looking, and serves its inbox next.
        shared.idle.wake(worker)
        return task

    def group(self):
        """A new ``TaskGroup`` of calls on this executor, to enter with ``with``.

        ``with ex.group() as g:`` ... ``g.submit(fn, ...)``: the block ends
        once every member has; if any failed, the ones not started are
        cancelled and the block raises an ``ExceptionGroup`` of the failures.
        Usable inside a call running on this executor, at any ``max_workers``.
        """
        return TaskGroup(self)

    def map(self, fn, *iterables, timeout=None, chunksize=1, buffersize=None):
        """Returns an iterator of ``fn(*args)`` for the zipped iterables, in order.

        Without ``buffersize``, every call is queued at once, at the position
        of the ``map`` call among the executor's calls, and started in order by
        whichever worker comes free (no future per call; each result is yielded
        as soon as its call has ended); with it, at most ``buffersize`` calls
        are in flight and the iterables are read lazily. A subclass that
        overrides ``submit`` gets the stdlib's ``map``, which calls it.
        """
        if buffersize is not None and not isinstance(buffersize, int):
            raise TypeError("buffersize must be an integer or None")
        if buffersize is not None and buffersize < 1:
            raise ValueError("buffersize must be None or > 0")
        if buffersize is not None or type(self).submit is not Executor.submit:
            return super().map(fn, *iterables, timeout=timeout, buffersize=buffersize)
        end_time = None if timeout is None else timeout + time.monotonic()
        if self._shutdown or _scheduler._shutdown or self._shared.broken:
            # As the stdlib's map, which submits call by call: with no call
            # to make, nothing is refused (its first call is).
            if next(zip(*iterables), None) is None:
                return _no_results()
            self._check_open()
        shared = self._shared
        job = _MapJob(fn, iterables, shared)
        runners = min(self._max_workers, job.count)
        if runners:
            # Counted before a runner can end one of them: no snapshot shows
            # more calls ended than accepted.
            self._count(job.count)
        for _ in range(runners):
            try:
                self._send(job)
            except _ChannelClosed:
                # Shut down meanwhile: a runner queued before may have
                # started calls; the others end cancelled, counted once
                # (a drain may have taken them first).
                shared.count_cancelled(job.drop())
                raise self._refused() from None
            if not self._wake_one():
                shared.grow_for_queued()
        error = job.calls.take_input_error()
        if error is not None:
            # The input raised after the calls read before it, which are
            # queued and run, as the stdlib's map has submitted them.
            raise error
        return job.results(end_time)

    def shutdown(self, wait=True, *, cancel_futures=False):
        with self._shutdown_lock:
            self._shutdown = True
            self._refuse()
            shared = self._shared
            if cancel_futures:
                # The workers being started take their first call first.
                shared.spawning.wait()
            shared.close()
            if cancel_futures:
                shared.drain()
        if wait:
            if getattr(_current_thread(), "morvata_shared", None) is shared:
                # A call of this executor cannot wait for its own worker to
                # end: the stdlib's join of the current thread raises this,
                # the executor shut down and the queued calls left to run.
                raise RuntimeError("cannot join current thread")
            shared.finish()

    shutdown.__doc__ = concurrent.futures.Executor.shutdown.__doc__

    def _adjust_thread_count(self):
        self._shared.grow()

    def stats(self):
        """What the workers have done and are doing, as an ``ExecutorStats``."""
        shared = self._shared
        workers = tuple(WorkerStats(*w.snapshot()) for _, w in sorted(shared.workers.copy().items()))
        submitted = shared.submitted.count
        running = sum(w.running for w in workers)
        run = sum(w.tasks_run for w in workers)
        failed = sum(w.tasks_failed for w in workers) + shared.failed
        cancelled = sum(w.tasks_cancelled for w in workers) + shared.cancelled
        threads = sum(t.is_alive() for t in shared.threads.copy().values())
        if shared.broken:
            state = "broken"
        elif not self._shutdown:
            state = "running"
        elif threads:
            state = "shutting down"
        else:
            state = "terminated"
        return ExecutorStats(
            workers=workers,
            submitted=submitted,
            queued=max(0, submitted - run - failed - cancelled - running),
            running=running,
            tasks_run=run,
            tasks_failed=failed,
            tasks_cancelled=cancelled,
            blocked=shared.blocked.count,
            spares=shared.spares,
            spares_parked=shared.reserve.sleepers(),
            threads=threads,
            largest=len(workers),
            max_workers=self._max_workers,
            state=state,
        )
