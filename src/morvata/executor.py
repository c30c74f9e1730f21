"""``morvata.Executor``: a ``concurrent.futures`` executor whose idle workers sleep on futexes.

How calls are scheduled
-----------------------
Every accepted call goes into one first-in first-out queue (``_Shared.queue``,
a runtime ``Channel``) in the order the executor accepted it: ``submit``
queues its task, ``map`` queues its runners at the position of the ``map``
call. Every worker takes from that one queue, so no call waits behind
another while a worker is idle, and at one worker calls start in the order
they were accepted. ``submit_to`` is the exception: its task goes into one
worker's inbox, which that worker serves before the shared queue.

Workers are started as work arrives, as the stdlib does: a submit that
finds no idle worker starts one, up to ``max_workers``. Workers never leave
before the executor is shut down, dropped or the interpreter exits; they
then run what is queued (or cancel it, ``cancel_futures``) and exit.

No wake-up is lost
------------------
A worker with nothing to do announces itself idle (``IdleSet.prepare``),
keeps looking for a short while, then parks on its own futex. A producer
makes its work visible first and then wakes one announced worker. Both
sides are sequentially consistent: either the worker's next look finds the
work, or the producer finds the worker announced. A submit that finds no
announced worker, while calls still wait in the queue, starts a new one if
it may; otherwise every worker is running a call or looking, and looks again
when it is done. A woken worker
may spend its wake-up on other work than the producer's (its inbox, or a
task another worker left): so a worker that takes work while more waits in
the shared queue passes the wake-up on (wakes another worker, or starts one).

Invariants
----------
- Every accepted call is in exactly one queue or inbox until one thread takes
  it out: a worker, a waiter that runs it in place (see ``_future``), or a
  shutdown that cancels it. Whoever takes it ends its future.
- A worker exits only once its inbox and the shared queue are closed and
  empty; close() closes the inboxes before the queue, so a closed queue means
  sealed inboxes.
- Threads are started only under ``_Shared.start_lock``; a closed executor
  starts one only if it has none (so that work accepted just before the close
  still runs).
"""

import contextvars
import itertools
import operator
import os
import queue
import sys
import threading
import time
import weakref
from concurrent.futures import _base
from concurrent.futures import thread as _thread_executor
from dataclasses import dataclass

from . import _morvata_runtime
from ._future import Task, current_worker, stack_has_room

__all__ = ["BrokenExecutor", "Executor", "ExecutorStats", "WorkerStats"]

_Channel = _morvata_runtime.Channel
_ChannelClosed = _morvata_runtime.ChannelClosed
_Empty = queue.Empty

# How many more times an idle, announced worker looks for work before it sleeps.
_IDLE_LOOKS = 64

# Interpreter exit: set by the exit hook, after which submit refuses.
_shutdown = False
# The shared state of every executor whose workers may be running, for the
# exit hook. Guarded by _registry_lock, so that an executor made while the
# interpreter exits is either seen by the hook or sees _shutdown.
_registry_lock = threading.Lock()
_live = weakref.WeakSet()
# Bumped in the child of fork(): a worker that finds it changed is in a child
# that copied it (a fork from a call) and leaves its loop.
_fork_generation = 0


def _python_exit():
    """Lets every executor's workers finish the queued work, then joins them."""
    global _shutdown
    with _registry_lock:
        _shutdown = True
        shareds = list(_live)
    for shared in shareds:
        shared.close()
    for shared in shareds:
        shared.finish()


threading._register_atexit(_python_exit)

# Executors alive in this process, so that a forked child can reset them.
_executors = weakref.WeakSet()


def _after_fork_in_child():
    global _fork_generation, _registry_lock
    _fork_generation += 1
    _registry_lock = threading.Lock()
    _live.clear()
    for executor in list(_executors):
        executor._reset_after_fork()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


class BrokenExecutor(_thread_executor.BrokenThreadPool):
    """Raised when a worker's initializer failed: the executor no longer runs work."""


@dataclass(frozen=True, slots=True)
class WorkerStats:
    """What one worker has done since it started, and what it is doing now.

    A ``map`` counts each of its calls. ``tasks_run`` counts calls that
    returned, ``tasks_failed`` calls that raised; ``inline_runs`` is how many
    of those this worker ran in place while it waited for them.
    """

    worker: int  # its index (the ``submit_to`` argument)
    tasks_run: int  # calls that returned
    tasks_failed: int  # calls that raised
    tasks_cancelled: int  # calls it took out of a queue already cancelled, or dropped at shutdown
    inline_runs: int  # calls it ran in place while waiting for them (counted above too)
    running: int  # calls in progress on it now (more than 1 while it runs awaited calls in place)
    queued: int  # calls waiting in its inbox (``submit_to``)
    sleeps: int  # times it parked with nothing to do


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
    inline_runs: int  # calls run in place by a worker waiting for them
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
            f"tasks_cancelled={self.tasks_cancelled}, threads={self.threads}/{self.max_workers}, "
            f"workers={{{rows}}})"
        )


class _WorkerCounters:
    """One worker's inbox, counters and idle announcement. Every field is written by the worker's own thread only."""

    __slots__ = (
        "index",
        "inbox",
        "idle",
        "announced",
        "tasks_run",
        "tasks_failed",
        "tasks_cancelled",
        "inline_runs",
        "running",
        "sleeps",
    )

    def __init__(self, index, idle):
        self.index = index
        self.inbox = _Channel(0)  # submit_to's calls for this worker
        self.idle = idle
        self.announced = False  # announced idle by finishing(), before its next look
        self.tasks_run = 0
        self.tasks_failed = 0
        self.tasks_cancelled = 0
        self.inline_runs = 0
        self.running = 0
        self.sleeps = 0

    def finishing(self):
        """Announces the worker idle as it publishes the outcome of the call it ran.

        Whoever sees the outcome and submits at once finds this worker
        announced (and wakes it) instead of starting another one; the
        worker's next look, after the outcome is published, finds the call.
        """
        self.idle.prepare(self.index)
        self.announced = True

    def snapshot(self):
        return WorkerStats(
            self.index,
            self.tasks_run,
            self.tasks_failed,
            self.tasks_cancelled,
            self.inline_runs,
            self.running,
            len(self.inbox),
            self.sleeps,
        )


class _WorkerThread(threading.Thread):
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

    def __init__(self, name, shared, worker, args):
        super().__init__(name=name, target=_worker, args=args)
        # What lets a waiting call know that it runs on one of this executor's workers.
        self.morvata_shared = shared
        self.morvata_worker = worker

    def start(self):
        if self._started.is_set():
            raise RuntimeError("threads can only be started once")
        with threading._active_limbo_lock:
            threading._limbo[self] = self
        if self._context is None:
            if sys.flags.thread_inherit_context:
                self._context = contextvars.copy_context()
            else:
                self._context = contextvars.Context()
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


class _Shared:
    """What the workers share with their executor, without keeping it alive.

    ``queue``, ``idle`` and ``submitted`` are safe for any thread. ``workers``
    (index -> counters) and ``threads`` (index -> thread) only grow, under
    ``start_lock``; they are read without it (through a copy, which is atomic,
    where they are iterated). ``closed`` is set under ``start_lock``.
    ``broken`` is set once, before the queues are drained. ``cancelled`` is
    written under ``count_lock``.
    """

    __slots__ = (
        "size",
        "queue",
        "idle",
        "workers",
        "threads",
        "start_lock",
        "count_lock",
        "closed",
        "broken",
        "cancelled",
        "submitted",
        "spawning",
        "prefix",
        "initializer",
        "initargs",
        "__weakref__",
    )

    def __init__(self, size, prefix, initializer, initargs):
        self.size = size
        self.queue = _Channel(0)
        self.idle = _morvata_runtime.IdleSet(size)
        self.workers = {}
        self.threads = {}
        self.start_lock = threading.Lock()
        self.count_lock = threading.Lock()
        self.closed = False
        self.broken = False  # or the message of BrokenExecutor
        self.cancelled = 0  # calls cancelled while queued by shutdown or a closed map
        # An atomic counter of the calls accepted; nobody waits on it.
        self.submitted = _morvata_runtime.WaitGroup()
        self.spawning = _morvata_runtime.WaitGroup()  # workers started and not yet running their loop
        self.prefix = prefix
        self.initializer = initializer
        self.initargs = initargs

    def grow(self, index=None):
        """Starts worker `index` (or the lowest free one) if it may; its counters, or None.

        A closed executor starts a worker only if it has none, so that work
        accepted just before the close is run.
        """
        if index is None:
            if len(self.workers) >= self.size:
                return None
        else:
            worker = self.workers.get(index)
            if worker is not None:
                return worker
        with self.start_lock:
            if index is None:
                if len(self.workers) >= self.size:
                    return None
                index = len(self.workers)
                while index in self.workers or index >= self.size:
                    index = (index + 1) % self.size
            elif index in self.workers:
                return self.workers[index]
            if self.closed and self.workers:
                return None
            return self._start(index)

    def _start(self, index):
        """Starts worker `index`; called with start_lock held."""
        worker = _WorkerCounters(index, self.idle)
        if self.closed:
            worker.inbox.close()
        t = _WorkerThread("%s_%d" % (self.prefix, index), self, worker, (self, worker, self.initializer, self.initargs))
        self.spawning.add(1)
        try:
            t.start()
        except BaseException:
            self.spawning.done()
            raise
        self.workers[index] = worker
        self.threads[index] = t
        return worker

    def close(self):
        """Refuses new work and wakes every worker to finish what is queued."""
        with self.start_lock:
            self.closed = True
            inboxes = [w.inbox for w in self.workers.values()]
        for inbox in inboxes:  # first: a worker that finds the queue closed finds its inbox sealed
            inbox.close()
        self.queue.close()
        self.idle.wake_all()

    def finish(self):
        """After close(): makes sure queued work has a worker, then waits for every worker to exit."""
        with self.start_lock:
            stranded = False
            if not self.workers and len(self.queue):
                try:
                    self._start(0)
                except RuntimeError:  # no thread can start any more: nobody will run it
                    stranded = True
            threads = list(self.threads.values())
        if stranded:
            self.drain()
        current = threading.current_thread()
        for t in threads:
            if t is not current:
                t.join()

    def drain(self):
        """Takes every call still queued and ends it: cancelled, or failed if the executor is broken."""
        dropped = 0
        for channel in [w.inbox for w in self.workers.copy().values()] + [self.queue]:
            while True:
                try:
                    item = channel.recv_nowait()
                except _ChannelClosed:
                    break
                except _Empty:
                    time.sleep(0)  # closed, but a send is still finishing
                    continue
                dropped += _end_unrun(item, self)
                del item
        self.count_cancelled(dropped)

    def count_cancelled(self, n):
        if n:
            with self.count_lock:
                self.cancelled += n

    def break_(self, message):
        """A worker's initializer failed: every queued call fails, and no more are accepted."""
        self.broken = message
        self.close()
        self.drain()


def _end_unrun(item, shared):
    """Ends a queued call (or map runner) that will not run; how many calls it cancelled."""
    if shared.broken:
        item.fail(BrokenExecutor(shared.broken))
        return 0
    return item.drop()


def _look(inbox, shared_queue):
    """The next call for this worker, or None: its inbox first, then the shared queue."""
    if len(inbox):
        try:
            return inbox.recv_nowait()
        except _Empty, _ChannelClosed:
            pass
    if len(shared_queue):
        try:
            return shared_queue.recv_nowait()
        except _Empty, _ChannelClosed:
            pass
    return None


def _finished(inbox, shared_queue):
    """Whether both are closed and empty; else the next item, or None if a close is still sealing."""
    try:
        return inbox.recv_nowait()
    except _ChannelClosed:
        pass
    except _Empty:
        return None
    try:
        return shared_queue.recv_nowait()
    except _ChannelClosed:
        return True
    except _Empty:
        return None


def _next_call(me, shared):
    """Waits for this worker's next call; None once its inbox and the shared queue are closed and empty.

    Looks (its inbox, then the shared queue), announces itself idle, keeps
    looking a while, then parks until a producer wakes it: see the module's
    docstring for why no wake-up is lost.
    """
    index, inbox, work, idle = me.index, me.inbox, shared.queue, shared.idle
    while True:
        if me.announced:  # by finishing(), as its last call ended
            me.announced = False
        else:
            task = _look(inbox, work)
            if task is not None:
                return task
            idle.prepare(index)
        for _ in range(_IDLE_LOOKS):
            task = _look(inbox, work)
            if task is not None:
                idle.cancel(index)
                return task
        if work.closed:
            idle.cancel(index)
            task = _finished(inbox, work)
            if task is True:
                return None
            if task is not None:
                return task
            time.sleep(0)  # closed, and a send is still finishing
        else:
            me.sleeps += 1
            idle.park(index)


def _worker(shared, me, initializer, initargs):
    # The call that started this worker is taken before the worker counts
    # as started: shutdown(cancel_futures=True) waits for that, so that a
    # worker started for a call runs it, as the stdlib's does.
    task = _look(me.inbox, shared.queue)
    shared.spawning.done()
    if initializer is not None:
        try:
            initializer(*initargs)
        except BaseException:
            _base.LOGGER.critical("Exception in initializer:", exc_info=True)
            message = "A thread initializer failed, the thread pool is not usable anymore"
            shared.break_(message)  # first: whoever sees its call fail finds the executor broken
            if task is not None:
                task.fail(BrokenExecutor(message))
            return
    generation = _fork_generation
    while True:
        if task is None:
            task = _next_call(me, shared)
            if task is None:
                return
        if len(shared.queue):
            # More is queued: pass the wake-up on (the one this worker spent
            # may have been meant for the work still in the queue).
            if not shared.idle.wake_one():
                shared.grow()
        try:
            # A call taken is run, as the stdlib does, even once a shutdown
            # cancels what is still queued; not once the executor is broken.
            if shared.broken:
                _end_unrun(task, shared)
            else:
                task.run(me)
        except BaseException:
            # From a done callback: the worker goes on, so that its inbox is served.
            _base.LOGGER.critical("Exception in worker", exc_info=True)
        task = None
        if generation != _fork_generation:
            return  # a forked child of a call: its process has no executor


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
    return max_workers


class Executor(_thread_executor.ThreadPoolExecutor):
    """Runs calls on a pool of worker threads with little overhead per call.

    Behaves as ``concurrent.futures.ThreadPoolExecutor``; ``max_workers``
    defaults to ``os.process_cpu_count()``. Workers are started as calls
    arrive and sleep (detached from the interpreter) while there is nothing
    to do. A call running on a worker that waits for calls of the same
    executor that have not started runs them itself, so nested waits finish.
    Also offers ``submit_to`` (one worker's inbox) and ``stats``.
    """

    BROKEN = BrokenExecutor
    _counter = itertools.count().__next__

    def __init__(self, max_workers=None, thread_name_prefix="", initializer=None, initargs=()):
        """Makes an executor of at most `max_workers` threads; none starts before a call comes.

        `max_workers` defaults to ``os.process_cpu_count()``. The threads are
        named ``<thread_name_prefix>_<index>`` (the prefix defaults to
        ``ThreadPoolExecutor-<n>``, as on the stdlib's pool), and each runs
        ``initializer(*initargs)`` first: one that raises breaks the executor
        (``BrokenExecutor``), as on the stdlib's pool.
        """
        if max_workers is None:
            max_workers = os.process_cpu_count() or 1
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
        self._shared = shared = _Shared(self._max_workers, self._thread_name_prefix, self._initializer, self._initargs)
        self._send = shared.queue.send_nowait
        self._wake_one = shared.idle.wake_one
        self._count = shared.submitted.add
        with _registry_lock:
            _live.add(shared)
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
        if _shutdown:
            raise RuntimeError("cannot schedule new futures after interpreter shutdown")

    def _refused(self):
        """The error for a call that a closed queue refused."""
        try:
            self._check_open()
        except (RuntimeError, BrokenExecutor) as e:
            return e
        return RuntimeError("cannot schedule new futures after shutdown")

    def submit(self, fn, /, *args, **kwargs):
        if self._shutdown or _shutdown or self._shared.broken:
            self._check_open()
        task = Task(fn, args, kwargs, self._shared)
        try:
            self._send(task)
        except _ChannelClosed:
            raise self._refused() from None
        self._count(1)
        # No announced worker: start one, unless the call has been taken
        # already (by a worker that found it as its announcement was read).
        if not self._wake_one() and len(self._shared.queue):
            self._shared.grow()
        return task

    submit.__doc__ = _base.Executor.submit.__doc__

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
        if self._shutdown or _shutdown or self._shared.broken:
            self._check_open()
        shared = self._shared
        counters = shared.grow(worker)
        if counters is None:
            raise self._refused()
        task = Task(fn, args, kwargs, shared)
        try:
            counters.inbox.send_nowait(task)
        except _ChannelClosed:
            raise self._refused() from None
        self._count(1)
        # Not announced: it is running a call or looking, and serves its inbox next.
        shared.idle.wake(worker)
        return task

    def map(self, fn, *iterables, timeout=None, chunksize=1, buffersize=None):
        """Returns an iterator of ``fn(*args)`` for the zipped iterables, in order.

        Without ``buffersize``, every call is queued at once, at the position
        of the ``map`` call among the executor's calls, in chunks sized to the
        work left (no future per call); with it, at most ``buffersize`` calls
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
        if self._shutdown or _shutdown or self._shared.broken:
            self._check_open()
        shared = self._shared
        calls = list(zip(*iterables))
        # Called from one of this executor's workers, the calls are chunks of
        # one: the caller may run them in place, one at a time.
        nested = current_worker(shared) is not None
        job = _MapJob(fn, calls, self._max_workers, nested, shared)
        runners = min(self._max_workers, len(job.chunks))
        for _ in range(runners):
            try:
                self._send(job)
            except _ChannelClosed:
                job.drop()
                raise self._refused() from None
            if not self._wake_one() and len(shared.queue):
                shared.grow()
        if runners:
            self._count(len(calls))
        return job.results(end_time)

    def shutdown(self, wait=True, *, cancel_futures=False):
        with self._shutdown_lock:
            self._shutdown = True
            shared = self._shared
            if cancel_futures:
                # The workers being started take their first call first.
                shared.spawning.wait()
            shared.close()
            if cancel_futures:
                shared.drain()
        if wait:
            shared.finish()

    shutdown.__doc__ = _base.Executor.shutdown.__doc__

    def _adjust_thread_count(self):
        self._shared.grow()

    def stats(self):
        """What the workers have done and are doing, as an ``ExecutorStats``."""
        shared = self._shared
        workers = tuple(w.snapshot() for _, w in sorted(shared.workers.copy().items()))
        submitted = shared.submitted.count
        running = sum(w.running for w in workers)
        run = sum(w.tasks_run for w in workers)
        failed = sum(w.tasks_failed for w in workers)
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
            inline_runs=sum(w.inline_runs for w in workers),
            threads=threads,
            largest=len(workers),
            max_workers=self._max_workers,
            state=state,
        )


def _take(values, pos):
    """values[pos], which is cleared."""
    value = values[pos]
    values[pos] = None
    return value


class _MapJob:
    """One map() call: its argument tuples, cut into chunks that runners claim in turn.

    The executor queues the job once per runner (up to one per worker); a
    runner claims chunks in order until none is left, so a worker that
    finishes early takes more. Chunks grow from one call while much is left
    and shrink toward the end, so uneven calls still balance. A waiter on one
    of the executor's workers claims the chunk it waits for and runs it in
    place. A chunk is a list of its own, run into a list of its own, and a
    futex event marks it done: runners share no list they write per call (on
    this build every store into a list takes that list's lock).

    ``unclaimed`` (chunk index -> argument tuples) is claimed from with one
    atomic ``dict.pop``; ``outcomes[k]`` is written once, by the chunk's
    claimer, before ``done[k]`` is set; ``cancelled`` is only ever set.
    """

    # Largest chunk: large enough that claiming is a small cost.
    MAX_CHUNK = 256

    def __init__(self, fn, calls, workers, nested, shared):
        self.fn = fn
        self.shared = shared
        n = len(calls)
        self.cancelled = False  # read by the runners before every call
        chunks = []
        start, size = 0, 1
        while start < n:
            left = n - start
            if not nested:
                size = max(1, min(size, left // (16 * workers), self.MAX_CHUNK))
            chunks.append(calls[start : start + size])
            start += size
            if not nested:
                size *= 2
        self.count = len(chunks)
        self.unclaimed = dict(enumerate(chunks))
        # Per chunk, once run: (values, errors, calls): errors None or
        # {position: exception}; calls the chunk's argument tuples, given
        # back to be dropped by the thread that made them.
        self.outcomes = [None] * len(chunks)
        self.done = [_morvata_runtime.Event() for _ in chunks]
        self.next_chunk = itertools.count().__next__  # atomic on this build

    @property
    def chunks(self):
        return range(self.count)

    def run(self, worker):
        """Runs chunks until none is left; called by a worker as its task."""
        unclaimed = self.unclaimed
        while not self.cancelled:
            k = self.next_chunk()
            if k >= self.count:
                return
            calls = unclaimed.pop(k, None)
            if calls is not None:
                self._run_chunk(k, calls, worker)
                del calls

    def _run_chunk(self, k, calls, worker):
        fn = self.fn
        values = []
        append = values.append
        errors = None
        worker.running += 1
        args = None
        for args in calls:
            if self.cancelled:
                break
            try:
                append(fn(*args))
            except BaseException as exc:
                append(None)
                if errors is None:
                    errors = {}
                errors[len(values) - 1] = exc
                del exc
        del args
        worker.running -= 1
        ran = len(values)
        failed = 0 if errors is None else len(errors)
        worker.tasks_run += ran - failed
        worker.tasks_failed += failed
        worker.tasks_cancelled += len(calls) - ran
        # The argument tuples go back with the results, to be dropped by
        # the thread that made them: dropped here, each would be handed
        # back to it through a lock that every runner would queue on.
        self.outcomes[k] = (values, errors, calls)
        del values, errors, calls
        self.done[k].set()

    def fail(self, exception):
        self.drop()

    def drop(self):
        """Cancels every call not yet started; waiting readers are released. How many it cancelled."""
        self.cancelled = True
        dropped = 0
        for k in range(self.count):
            calls = self.unclaimed.pop(k, None)
            if calls is not None:
                dropped += len(calls)
                self.done[k].set()
        return dropped

    def cancel(self):
        self.shared.count_cancelled(self.drop())

    def results(self, end_time):
        """The calls' results in order; `end_time` (monotonic) bounds the whole iteration."""
        try:
            for k in range(self.count):
                event = self.done[k]
                if not event.is_set():
                    self._help(k, end_time)
                    if end_time is None:
                        event.wait()
                    elif not event.wait(max(0.0, end_time - time.monotonic())):
                        raise TimeoutError()
                outcome = self.outcomes[k]
                if outcome is None:  # cancelled before it ran
                    raise _base.CancelledError()
                self.outcomes[k] = None
                values, errors, calls = outcome
                ran_whole = len(values) == len(calls)
                del outcome, calls
                for i in range(len(values)):
                    if errors is not None and i in errors:
                        raise errors.pop(i)
                    yield _take(values, i)  # the iterator keeps no yielded result
                if not ran_whole:  # stopped by a cancellation
                    raise _base.CancelledError()
        finally:
            self.cancel()

    def _help(self, k, end_time):
        """Runs chunk `k` here if it has not started and this thread is one of the executor's workers."""
        if end_time is not None and time.monotonic() >= end_time:
            return
        worker = current_worker(self.shared)
        if worker is None or not stack_has_room():
            return
        calls = self.unclaimed.pop(k, None)
        if calls is not None:
            worker.inline_runs += len(calls)
            self._run_chunk(k, calls, worker)
