"""``morvata.Executor``: a ``concurrent.futures`` executor on the native worker pool.

Tasks go into the pool's global queue (or one worker's inbox, ``submit_to``);
each worker thread serves its own deque, refilled in batches from the global
queue, then its inbox. A worker that finds nothing looks a few more times,
then sleeps on a futex of its own, detached from the interpreter, and is
woken by the next submit: the interpreter's contended-lock back-off, which
every ``threading`` wait goes through, is never on the path of a task.

The class is a ``ThreadPoolExecutor`` (so asyncio accepts it as its default
executor) whose machinery is replaced wholesale.
"""

import itertools
import os
import queue
import threading
import time
import weakref
from concurrent.futures import _base
from concurrent.futures import thread as _thread_executor
from dataclasses import dataclass

from . import _morvata_core, _morvata_runtime
from ._future import Task

__all__ = ["BrokenExecutor", "Executor", "ExecutorStats", "WorkerStats"]

_ThreadPoolClosedError = _morvata_core.ThreadPoolClosedError
_ChannelClosed = _morvata_runtime.ChannelClosed
_Empty = queue.Empty

# How many more times an idle worker looks for work before it sleeps.
_IDLE_LOOKS = 64

# Interpreter exit: set by the atexit hook, after which submit refuses.
_shutdown = False
# Live workers and what wakes them, for the exit hook.
_workers = weakref.WeakKeyDictionary()
# Bumped in the child of fork(): workers that find it changed are in a child
# that copied them (a fork from a task) and leave their loop.
_fork_generation = 0


def _python_exit():
    """Lets every executor's workers finish the queued work, then joins them."""
    global _shutdown
    _shutdown = True
    for shared in set(_workers.values()):
        shared.close()
        shared.spawning.wait()
    for t in list(_workers):
        t.join()


threading._register_atexit(_python_exit)

# Executors alive in this process, so that a forked child can reset them.
_executors = weakref.WeakSet()


def _after_fork_in_child():
    global _fork_generation
    _fork_generation += 1
    _workers.clear()
    for executor in list(_executors):
        executor._reset_after_fork()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


class BrokenExecutor(_thread_executor.BrokenThreadPool):
    """Raised when a worker's initializer failed: the executor no longer runs work."""


@dataclass(frozen=True, slots=True)
class WorkerStats:
    """One worker's counters since the executor started."""

    worker: int
    tasks_run: int  # pool tasks run; a chunk of map() counts once
    idle_waits: int  # times the worker found no work
    global_pulls: int  # tasks it moved from the global queue into its own deque
    inbox_arrivals: int  # tasks placed in its inbox by submit_to()
    global_queue_depth: int  # the global queue's length at its last pull or idle look


@dataclass(frozen=True, slots=True)
class ExecutorStats:
    """Per-worker counters of an executor, from its ``AtomicMetrics``."""

    workers: tuple

    @property
    def tasks_run(self):
        return sum(w.tasks_run for w in self.workers)

    def __repr__(self):
        rows = ", ".join(
            f"{w.worker}: run={w.tasks_run} idle={w.idle_waits} pulled={w.global_pulls} "
            f"inbox={w.inbox_arrivals} depth={w.global_queue_depth}"
            for w in self.workers
        )
        return f"ExecutorStats(tasks_run={self.tasks_run}, workers={{{rows}}})"


class _Shared:
    """What the workers share with their executor, without keeping it alive."""

    __slots__ = ("pool", "backlog", "idle", "metrics", "broken", "cancelling", "size", "spawning")

    def __init__(self, size):
        self.size = size
        self.pool = _morvata_core.NativeWorkerPool(size)
        self.metrics = _morvata_core.AtomicMetrics(size)
        self.pool.set_metrics(self.metrics)
        # Calls submitted while every worker is busy wait here, first in
        # first out, and each worker takes one at a time when its own
        # sources are empty: a batch pull from the pool's global queue moves
        # up to 128 tasks into one worker's deque, where uneven calls would
        # pile up behind each other.
        self.backlog = _morvata_runtime.Channel(0)
        self.idle = _morvata_runtime.IdleSet(size)
        self.broken = False  # or the message of BrokenExecutor
        self.cancelling = False  # shutdown(cancel_futures=True): queued work is dropped
        self.spawning = _morvata_runtime.WaitGroup()  # workers still to be started

    def close(self):
        """Refuses new work and wakes every worker to finish what is queued."""
        self.backlog.close()  # first: a worker that finds the pool closed finds the backlog closed too
        self.pool.close()
        self.idle.wake_all()

    def drain(self, end):
        """Takes every task still queued and ends it with `end(task)`."""
        while True:
            try:
                task = self.backlog.recv_nowait()
            except _ChannelClosed, _Empty:
                break
            end(task)
            del task
        pool = self.pool
        for i in range(self.size):
            while True:
                try:
                    task = pool.pop_work(i)
                except _ThreadPoolClosedError:
                    break
                if task is None:
                    if pool.is_drained():
                        break
                    time.sleep(0)
                    continue
                end(task)
                del task


def _end_unrun(task, shared):
    """Ends a task that will not run: the executor is broken or dropping its queued work."""
    if shared.broken:
        task.fail(BrokenExecutor(shared.broken))
    else:
        task.drop()


def _subtree(index, size):
    """How many workers the tree of starts rooted at `index` holds."""
    count, level = 0, [index]
    while level:
        count += len(level)
        level = [c for i in level for c in (2 * i + 1, 2 * i + 2) if c < size]
    return count


def _start_children(executor_ref, shared, index):
    for child in (2 * index + 1, 2 * index + 2):
        if child >= shared.size:
            continue
        executor = executor_ref()
        if executor is None or executor._shutdown or _shutdown:
            shared.spawning.add(-_subtree(child, shared.size))  # never to be started
        else:
            try:
                executor._start_worker(executor_ref, child)
            except RuntimeError:
                pass  # the interpreter is shutting down; accounted for above
        del executor


def _worker(executor_ref, shared, index, initializer, initargs):
    _start_children(executor_ref, shared, index)
    if initializer is not None:
        try:
            initializer(*initargs)
        except BaseException:
            _base.LOGGER.critical("Exception in initializer:", exc_info=True)
            executor = executor_ref()
            if executor is not None:
                executor._initializer_failed()
            else:
                shared.broken = "A thread initializer failed, the thread pool is not usable anymore"
                shared.close()
            del executor
            return
    pop = shared.pool.pop_work
    backlog = shared.backlog.recv_nowait
    idle = shared.idle
    began, ended = shared.metrics.inc_active, shared.metrics.dec_active  # dec_active counts it completed
    generation = _fork_generation

    def look():
        """A task from the pool or the backlog, or None; _ChannelClosed once both are closed and drained."""
        try:
            task = pop(index)
        except _ThreadPoolClosedError:
            task = None
            pool_done = True
        else:
            if task is not None:
                return task
            pool_done = False
        try:
            return backlog()
        except _Empty:
            return None
        except _ChannelClosed:
            if pool_done:
                raise
            return None  # closing: the pool may still hand out tasks

    try:
        while True:
            try:
                task = look()
                if task is None:
                    for _ in range(_IDLE_LOOKS):
                        task = look()
                        if task is not None:
                            break
                    else:
                        # Announce, look once more, then sleep: a submit that
                        # lands after the last look sees the announcement.
                        idle.prepare(index)
                        try:
                            task = look()
                        except BaseException:
                            idle.cancel(index)
                            raise
                        if task is not None:
                            idle.cancel(index)
                        elif shared.backlog.closed:
                            # Another worker is still moving the last tasks.
                            idle.cancel(index)
                            time.sleep(0)
                            continue
                        else:
                            idle.park(index)
                            continue
            except _ChannelClosed:
                return  # closed, and nothing left for this worker
            if idle.sleepers():
                # More work may wait behind this task (a batch that other
                # workers were turned away from): pass a wake-up on.
                if shared.metrics.get_injection_queue_depth(index):
                    idle.wake_one()
            began(index)
            if shared.broken or shared.cancelling:
                _end_unrun(task, shared)
            else:
                task.run()
            del task
            ended(index)
            if generation != _fork_generation:
                return  # a forked child of a task: its process has no executor
    except BaseException:
        _base.LOGGER.critical("Exception in worker", exc_info=True)


class Executor(_thread_executor.ThreadPoolExecutor):
    """Runs calls on a pool of worker threads with little overhead per call.

    Behaves as ``concurrent.futures.ThreadPoolExecutor``; ``max_workers``
    defaults to ``os.process_cpu_count()``. Workers are started at the first
    submit, and sleep (detached from the interpreter) while there is nothing
    to do. Also offers ``submit_to`` (one worker's inbox) and ``stats``.
    """

    BROKEN = BrokenExecutor
    _counter = itertools.count().__next__

    def __init__(self, max_workers=None, thread_name_prefix="", initializer=None, initargs=()):
        if max_workers is None:
            max_workers = os.process_cpu_count() or 1
        if max_workers <= 0:
            raise ValueError("max_workers must be greater than 0")
        if initializer is not None and not callable(initializer):
            raise TypeError("initializer must be a callable")
        self._max_workers = max_workers
        self._thread_name_prefix = thread_name_prefix or ("Executor-%d" % self._counter())
        self._initializer = initializer
        self._initargs = initargs
        self._shutdown = False
        self._shutdown_lock = threading.Lock()
        self._start_lock = threading.Lock()
        self._threads = set()
        self._setup()
        _executors.add(self)

    def _setup(self):
        self._shared = shared = _Shared(self._max_workers)
        self._push = shared.pool.push_global
        self._defer = shared.backlog.send_nowait
        self._sleepers = shared.idle.sleepers
        self._push_local = shared.pool.push_local
        self._wake_one = shared.idle.wake_one
        self._started = False

    @property
    def _broken(self):
        return self._shared.broken

    def _reset_after_fork(self):
        # The workers did not come along into the child: the next submit
        # starts new ones on a fresh pool. Work queued in the parent stays
        # the parent's.
        self._threads = set()
        self._start_lock = threading.Lock()
        self._shutdown_lock = threading.Lock()
        self._setup()

    def _start_workers(self):
        """Starts the workers: the first here, the others by the workers themselves."""
        with self._start_lock:
            if self._started:
                return
            self._started = True

            def executor_dropped(_, close=self._shared.close):
                close()

            self._shared.spawning.add(self._max_workers)
            self._start_worker(weakref.ref(self, executor_dropped), 0)

    def _start_worker(self, ref, index):
        """Starts worker `index`, which first starts its two children (2i+1, 2i+2).

        Thread.start() waits for the new thread's handshake, which stalls for
        long on a busy machine: started as a tree, the workers are all up
        after a few handshakes in a row, and the submitting thread waits for
        one. The children are started from a weak reference, so that the
        workers never keep the executor alive.
        """
        t = threading.Thread(
            name="%s_%d" % (self._thread_name_prefix, index),
            target=_worker,
            args=(ref, self._shared, index, self._initializer, self._initargs),
        )
        try:
            t.start()
        except BaseException:
            self._shared.spawning.add(-_subtree(index, self._max_workers))
            raise
        self._threads.add(t)
        _workers[t] = self._shared
        self._shared.spawning.done()

    def _admit(self):
        """Refuses a new call after shutdown or breakage; True if the workers are still to be started.

        The caller queues its work first and then starts them, as the stdlib
        does: an initializer that fails then fails the call's future, never
        the call that started the workers.
        """
        self._check_open()
        return not self._started

    def _check_open(self):
        if self._shared.broken:
            raise self.BROKEN(self._shared.broken)
        if self._shutdown:
            raise RuntimeError("cannot schedule new futures after shutdown")
        if _shutdown:
            raise RuntimeError("cannot schedule new futures after interpreter shutdown")

    def _refused(self):
        """The error for a push that the closed pool refused."""
        try:
            self._check_open()
        except (RuntimeError, BrokenExecutor) as e:
            return e
        return RuntimeError("cannot schedule new futures after shutdown")

    def submit(self, fn, /, *args, **kwargs):
        """Schedules ``fn(*args, **kwargs)`` and returns a Future for its result."""
        start = False
        if self._shutdown or _shutdown or self._shared.broken or not self._started:
            start = self._admit()
        task = Task(fn, args, kwargs)
        try:
            if self._sleepers():
                self._push(task)  # a worker is idle: it takes this at once
            else:
                self._defer(task)  # every worker is busy: first come, first served
        except _ThreadPoolClosedError, _ChannelClosed:
            raise self._refused() from None
        if start:
            self._start_workers()
        self._wake_one()
        return task

    submit.__doc__ = _base.Executor.submit.__doc__

    def submit_to(self, worker, fn, /, *args, **kwargs):
        """Schedules ``fn(*args, **kwargs)`` in the inbox of one worker.

        For locality: the worker takes it after its own deque and the global
        queue. A full inbox (256 tasks) sends it to the global queue instead.
        """
        worker = int(worker)
        if not 0 <= worker < self._max_workers:
            raise ValueError("worker must be in range(%d), not %d" % (self._max_workers, worker))
        start = False
        if self._shutdown or _shutdown or self._shared.broken or not self._started:
            start = self._admit()
        task = Task(fn, args, kwargs)
        try:
            self._push_local(worker, task)
        except _ThreadPoolClosedError:
            raise self._refused() from None
        if start:
            self._start_workers()
        # The inbox is this worker's alone: wake it, or anybody if it is busy
        # and the task went to the global queue.
        if not self._shared.idle.wake(worker):
            self._wake_one()
        return task

    def map(self, fn, *iterables, timeout=None, chunksize=1, buffersize=None):
        """Returns an iterator of ``fn(*args)`` for the zipped iterables, in order.

        Without ``buffersize``, every call is queued at once, in chunks sized
        to the work left (no future per call); with it, at most
        ``buffersize`` calls are in flight and the iterables are read lazily.
        """
        if buffersize is not None and not isinstance(buffersize, int):
            raise TypeError("buffersize must be an integer or None")
        if buffersize is not None and buffersize < 1:
            raise ValueError("buffersize must be None or > 0")
        if buffersize is not None:
            return super().map(fn, *iterables, timeout=timeout, buffersize=buffersize)
        end_time = None if timeout is None else timeout + time.monotonic()
        if self._shutdown or _shutdown or self._shared.broken:
            self._check_open()
        calls = list(zip(*iterables))
        job = _MapJob(fn, calls, self._max_workers)
        if job.chunks:
            start = self._admit()
            # One runner per worker, each in its own worker's inbox: through
            # the global queue, one batch pull could take several of them
            # into one worker's deque, where they would run one after another.
            idle = self._shared.idle
            for worker in range(min(self._max_workers, len(job.chunks))):
                try:
                    self._push_local(worker, job)
                except _ThreadPoolClosedError:
                    job.cancel()
                    raise self._refused() from None
                if not idle.wake(worker):
                    self._wake_one()
            if start:
                self._start_workers()
        return job.results(end_time)

    def shutdown(self, wait=True, *, cancel_futures=False):
        """Refuses new calls; queued ones still run unless ``cancel_futures``."""
        with self._shutdown_lock:
            self._shutdown = True
            shared = self._shared
            if cancel_futures:
                shared.cancelling = True
            shared.close()
            if cancel_futures:
                shared.drain(lambda task: task.drop())
        if wait:
            self._join()

    shutdown.__doc__ = _base.Executor.shutdown.__doc__

    def _join(self):
        if self._started:
            self._shared.spawning.wait()
        for t in list(self._threads):
            t.join()

    def _initializer_failed(self):
        with self._shutdown_lock:
            shared = self._shared
            shared.broken = "A thread initializer failed, the thread pool is not usable anymore"
            shared.close()
            shared.drain(lambda task: task.fail(BrokenExecutor(shared.broken)))

    def _adjust_thread_count(self):
        self._start_workers()

    def stats(self):
        """The workers' counters, as an ``ExecutorStats``."""
        m = self._shared.metrics
        return ExecutorStats(
            tuple(
                WorkerStats(
                    i,
                    m.get_completed(i),
                    m.get_park(i),
                    m.get_global_pull(i),
                    m.get_remote_schedule(i),
                    m.get_injection_queue_depth(i),
                )
                for i in range(self._max_workers)
            )
        )


def _take(values, pos):
    """values[pos], which is cleared."""
    value = values[pos]
    values[pos] = None
    return value


class _MapJob:
    """One map() call: its argument tuples, cut into chunks that workers claim in turn.

    The executor queues one job object per worker; each runs chunks until
    none is left, so a worker that finishes early takes more. Chunks grow
    from one call while there is much left and shrink toward the end, so
    uneven calls still balance. A chunk is a list of its own, run into a
    list of its own, and a futex event marks it done: runners share no list
    they write per call (on this build every store into a list takes that
    list's lock, which runners would fight over).
    """

    # Largest chunk: large enough that claiming is a small cost.
    MAX_CHUNK = 256

    def __init__(self, fn, calls, workers):
        self.fn = fn
        n = len(calls)
        self.cancelled = False  # read by the runners before every call
        chunks = []
        start, size = 0, 1
        while start < n:
            left = n - start
            size = max(1, min(size, left // (16 * workers), self.MAX_CHUNK))
            chunks.append(calls[start : start + size])
            start += size
            size *= 2
        self.chunks = chunks  # argument tuples per chunk; a runner takes its chunk's list out
        # Per chunk, once run: (values, error, calls), error an exception
        # that stopped the chunk after len(values) calls, or None; calls the
        # chunk's argument tuples, given back to be dropped by their maker.
        self.outcomes = [None] * len(chunks)
        self.done = [_morvata_runtime.Event() for _ in chunks]
        self.next_chunk = itertools.count().__next__  # atomic on this build

    def run(self):
        """Runs chunks until none is left; called by a worker as its task."""
        fn, chunks, outcomes, done = self.fn, self.chunks, self.outcomes, self.done
        while True:
            k = self.next_chunk()
            if k >= len(chunks):
                return
            calls = chunks[k]
            chunks[k] = None
            values = []
            error = None
            args = None
            for args in calls:
                if self.cancelled:
                    break
                try:
                    values.append(fn(*args))
                except BaseException as exc:
                    error = exc
                    del exc
                    break
            del args
            # The argument tuples go back with the results, to be dropped by
            # the thread that made them: dropped here, each would be handed
            # back to it through a lock that every runner would queue on.
            outcomes[k] = (values, error, calls)
            del values, error, calls
            done[k].set()

    def fail(self, exception):
        self.cancel()

    def drop(self):
        self.cancel()

    def cancel(self):
        """Stops every call not yet started; waiting readers are released."""
        self.cancelled = True
        for event in self.done:
            event.set()

    def results(self, end_time):
        """The calls' results in order; `end_time` (monotonic) bounds the whole iteration."""
        try:
            for k in range(len(self.done)):
                event = self.done[k]
                if not event.is_set():
                    if end_time is None:
                        event.wait()
                    elif not event.wait(max(0.0, end_time - time.monotonic())):
                        raise TimeoutError()
                outcome = self.outcomes[k]
                if outcome is None:  # cancelled before it ran (or while it ran)
                    raise _base.CancelledError()
                self.outcomes[k] = None
                values, error, calls = outcome
                ran_whole = len(values) == len(calls)
                del outcome, calls
                for i in range(len(values)):
                    yield _take(values, i)  # the iterator keeps no yielded result
                if error is not None:
                    try:
                        raise error
                    finally:
                        del error
                if not ran_whole:  # stopped by a cancellation
                    raise _base.CancelledError()
        finally:
            self.cancelled = True
