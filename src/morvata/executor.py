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

Nested waits: blocked workers and spares
----------------------------------------
A call running on a worker that sleeps waiting on a call of the same
executor (``result()``, ``exception()``, ``concurrent.futures.wait`` and
``as_completed``, the results of ``map``) counts its worker blocked for the
time it sleeps (``_Shared.block``/``unblock``). ``free`` counts the workers
that may take a call now: started, not parked in the reserve, not blocked.
Whenever calls are queued and no idle worker is found, a worker is added if
``free`` is below ``max_workers``: the next core worker not started, else a
spare parked in the reserve, else a new spare thread, at most
``MAX_SPARES`` (256) of them. So the awaited call runs on a worker of its
own, as on the stdlib's pool, and while workers are blocked the executor
still runs ``max_workers`` calls at once.

When a blocked worker wakes, one worker may be too many: a spare that ends a
call while ``free`` exceeds ``max_workers`` parks in the reserve, as does a
spare that finds nothing to do (its look and its announcement are one step
under ``start_lock``, which every waker holds, and a producer makes its work
visible before it reads ``free``: either the spare sees the work, or the
producer sees the spare gone and wakes it). Spares leave only at the close.

Once ``MAX_SPARES`` spares are started and none is parked, nothing more is
added: waits still sleep, and while any worker may take a call, calls go on
running. A wait without a timeout that finds every worker blocked and calls
queued can never end; it raises RuntimeError naming the limit instead (after
``_STUCK_GRACE``, for a worker just woken to count itself free). Nothing
ever runs on a waiting thread. Waits through other means (a
``morvata.WaitGroup``, a lock, an event) are not seen: as on the stdlib,
a call that waits that way on a queued call of a full executor waits for a
free worker.

Invariants
----------
- Every accepted call is in exactly one queue or inbox until one thread takes
  it out: a worker, or a shutdown that cancels it. Whoever takes it ends its
  future.
- ``free`` = workers started - spares parked in the reserve - workers
  blocked; workers are added and spares parked or woken only under
  ``start_lock``.
- A worker exits only once its inbox and the shared queue are closed and
  empty; close() closes the inboxes before the queue, so a closed queue means
  sealed inboxes.
- Threads are started only under ``_Shared.start_lock``; a closed executor
  starts one only if no worker may take a call (so that work accepted just
  before the close, or awaited by blocked workers, still runs).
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
from ._future import Task, current_worker

__all__ = ["BrokenExecutor", "Executor", "ExecutorStats", "WorkerStats"]

_Channel = _morvata_runtime.Channel
_ChannelClosed = _morvata_runtime.ChannelClosed
_Empty = queue.Empty

# How many more times an idle, announced worker looks for work before it sleeps.
_IDLE_LOOKS = 64
# The most spare workers an executor starts to stand in for blocked ones.
MAX_SPARES = 256
# How long a wait that finds every worker blocked gives the others to count
# themselves free again before it fails.
_STUCK_GRACE = 0.05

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


class _WorkerCounters:
    """One worker's inbox, counters and idle announcement. Every field is written by the worker's own thread only."""

    __slots__ = (
        "index",
        "inbox",
        "idle",
        "announced",
        "wait",
        "tasks_run",
        "tasks_failed",
        "tasks_cancelled",
        "running",
        "sleeps",
    )

    spare = False

    def __init__(self, index, idle, inbox):
        self.index = index
        self.inbox = inbox  # submit_to's calls for this worker
        self.idle = idle
        self.announced = False  # announced idle by finishing(), before its next look
        self.wait = None  # while counted blocked by _Shared.block(): its token in _Shared.waits
        self.tasks_run = 0
        self.tasks_failed = 0
        self.tasks_cancelled = 0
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

    def queued(self):
        return len(self.inbox)

    def snapshot(self):
        return WorkerStats(
            self.index,
            self.spare,
            self.tasks_run,
            self.tasks_failed,
            self.tasks_cancelled,
            self.running,
            self.wait is not None,
            self.queued(),
            self.sleeps,
        )


class _SpareCounters(_WorkerCounters):
    """A spare worker's counters: its inbox is closed and empty, and it is never announced in the idle set."""

    __slots__ = ()

    spare = True

    def __init__(self, index, idle, inbox):
        super().__init__(index, idle, inbox)
        inbox.close()

    def finishing(self):
        pass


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

    ``queue``, ``idle``, ``reserve``, ``free``, ``blocked`` and ``submitted``
    are safe for any thread. ``workers`` (index -> counters) and ``threads``
    (index -> thread) only grow, under ``start_lock``; they are read without
    it (through a copy, which is atomic, where they are iterated). ``closed``,
    ``cores`` and ``spares`` are written under ``start_lock``. ``broken`` is
    set once, before the queues are drained. ``cancelled`` is written under
    ``count_lock``.

    Workers ``0 .. size - 1`` are the core workers: started on demand, they
    never leave before the close. Workers from ``size`` on are spares,
    started only to stand in for workers blocked on this executor's calls
    (see the module's docstring).
    """

    __slots__ = (
        "size",
        "max_spares",
        "queue",
        "handoffs",
        "idle",
        "reserve",
        "free",
        "blocked",
        "waits",
        "workers",
        "threads",
        "cores",
        "spares",
        "start_lock",
        "count_lock",
        "closed",
        "broken",
        "cancelled",
        "failed",
        "submitted",
        "spawning",
        "context",
        "prefix",
        "initializer",
        "initargs",
        "__weakref__",
    )

    def __init__(self, size, prefix, initializer, initargs):
        self.size = size
        self.max_spares = MAX_SPARES
        self.queue = _Channel(0)
        # The waits of blocked workers whose call has not started
        # (_Handoff): every worker looks here before the shared queue, so
        # that the calls waited for run first (which ends waits, rather than
        # starting more work that will wait). Each call is also in the shared
        # queue: whichever copy a worker takes first runs it, the other is
        # skipped.
        self.handoffs = _Channel(0)
        self.idle = _morvata_runtime.IdleSet(size)  # core workers with nothing to do
        self.reserve = _morvata_runtime.IdleSet(max(1, self.max_spares))  # spares parked as surplus
        # Atomic counters nobody waits on: the workers that may take a call
        # now (started, not parked in the reserve, not blocked), and the
        # workers blocked on this executor's calls.
        self.free = _morvata_runtime.WaitGroup()
        self.blocked = _morvata_runtime.WaitGroup()
        # The token of every wait counted in `blocked` -> its worker. Whoever
        # pops a token (the waiter once awake, or the worker that ended the
        # call it waited for, _Handoff) counts the waiter free again: one
        # atomic dict.pop, so exactly once.
        self.waits = {}
        self.workers = {}
        self.threads = {}
        self.cores = 0  # core workers started
        self.spares = 0  # spares started (they leave only at the close)
        self.start_lock = threading.Lock()
        self.count_lock = threading.Lock()
        self.closed = False
        self.broken = False  # or the message of BrokenExecutor
        self.cancelled = 0  # calls cancelled while queued by shutdown or a closed map
        self.failed = 0  # calls failed unrun with BrokenExecutor
        # An atomic counter of the calls accepted; nobody waits on it.
        self.submitted = _morvata_runtime.WaitGroup()
        self.spawning = _morvata_runtime.WaitGroup()  # workers started and not yet running their loop
        # What a spare's calls run in: as a core worker inherits the context
        # of the thread whose submit started it (as the stdlib's do), a spare
        # inherits the one the executor was made in, not the blocked
        # waiter's (whose call may have changed it).
        self.context = contextvars.copy_context() if sys.flags.thread_inherit_context else None
        self.prefix = prefix
        self.initializer = initializer
        self.initargs = initargs

    def grow(self, index=None, handoff=None):
        """Adds a worker if fewer than ``size`` may take a call now; the core worker `index` if given.

        Starts the lowest core worker not started, else wakes a spare parked
        in the reserve, else starts a spare (at most ``max_spares``). The
        worker added runs `handoff` first (a call a blocked worker waits
        for), if given. Returns the counters of the worker added (True for a
        spare woken), or None.
        A closed executor adds one only if no worker may take a call (so that
        work accepted just before the close, or awaited by blocked workers,
        still runs).
        """
        if index is None:
            if self.free.count >= self.size:
                return None
        else:
            worker = self.workers.get(index)
            if worker is not None:
                return worker
        with self.start_lock:
            free = self.free.count
            if index is None:
                if free >= self.size or (self.closed and free):
                    return None
                if self.cores < self.size:
                    index = 0
                    while index in self.workers:
                        index += 1
                    return self._start(index, handoff)
                self.free.add(1)  # for the spare woken, before it can run (and block)
                if self.reserve.wake_one():
                    return True
                self.free.done()
                if self.spares < self.max_spares:
                    index = self.size + self.spares
                else:
                    return None
            elif index in self.workers:
                return self.workers[index]
            elif self.closed and self.workers:
                return None
            return self._start(index, handoff)

    def _start(self, index, first=None):
        """Starts worker `index`, to run `first` first if given; called with start_lock held."""
        spare = index >= self.size
        if spare:
            worker = _SpareCounters(index, self.idle, _Channel(0))
        else:
            worker = _WorkerCounters(index, self.idle, _Channel(0))
            if self.closed:
                worker.inbox.close()
        args = (self, worker, first, self.initializer, self.initargs)
        t = _WorkerThread("%s_%d" % (self.prefix, index), self, worker, args)
        if spare:
            t._context = contextvars.Context() if self.context is None else self.context.copy()
        self.spawning.add(1)
        self.free.add(1)  # first: the thread may block on a call before start() returns here
        try:
            t.start()
        except BaseException:
            self.free.done()
            self.spawning.done()
            raise
        self.workers[index] = worker
        self.threads[index] = t
        if spare:
            self.spares += 1
        else:
            self.cores += 1
        return worker

    def block(self, timeout=None, awaited=None, only=False):
        """Counts the current thread blocked if it is one of the workers; called before it sleeps on a call.

        If work is queued, a worker is added (``grow``) to run `awaited` (the
        call waited for, if it has not started and is in no inbox) and then
        the queue; if none may be added, a core worker parked idle is woken.
        So a recursion goes depth first, as it would on one thread, and the
        threads blocked stay bounded by its depth. An untimed wait that can
        never end, because every worker is blocked, calls are queued and no
        spare may be added, raises RuntimeError instead of sleeping.

        `only`: the thread wakes as soon as `awaited` is done (it waits on
        that call alone).
        """
        me = current_worker(self)
        if me is None or me.wait is not None:
            return
        if awaited is not None and not awaited.claimable():
            awaited = None
        token = me.wait = _Handoff(awaited, self, only)
        self.waits[token] = me
        self.blocked.add(1)
        self.free.done()
        if awaited is not None:
            try:
                self.handoffs.send_nowait(token)
            except _ChannelClosed:
                pass
        if len(self.queue):
            try:
                added = self.grow(handoff=token if awaited is not None else None)
            except Exception:
                added = None  # no thread can start now: the wait goes on without one
            if added is None and not self.idle.wake_one() and timeout is None and self._stuck():
                # A worker woken a moment ago may not have counted itself
                # free again yet: look once more after a while.
                time.sleep(_STUCK_GRACE)
                if self._stuck():
                    self.unblock()
                    raise RuntimeError(
                        "nested waits exhausted the executor's workers: all %d workers and %d spare workers "
                        "(the most it starts) are waiting on its calls, and none is left to run the queued ones"
                        % (self.size, self.max_spares)
                    )

    def _stuck(self):
        return self.free.count == 0 and len(self.queue) and self.spares >= self.max_spares

    def unblock(self):
        """Ends what block() counted; called once the thread is awake again."""
        me = current_worker(self)
        if me is None or me.wait is None:
            return
        token = me.wait
        me.wait = None
        self.free_waiter(token)

    def free_waiter(self, token):
        """Counts the waiter of `token` free again, unless that was done already."""
        if self.waits.pop(token, None) is not None:
            self.free.add(1)
            self.blocked.done()

    def retire(self, me, surplus):
        """Parks spare `me` in the reserve if it is not needed; whether it parked.

        `surplus`: after a call, it parks if more than ``size`` workers may
        take calls; else it found nothing to do. Either way it stays if, once
        it has counted itself out, fewer than ``size`` may take calls and
        work is visible. Wakers hold start_lock (``grow``), so the decision
        and the announcement here are one step for them; a producer that
        made work visible before reading ``free`` (seq-cst on both sides)
        either reads the decrement and wakes the spare, or read ``free``
        first and its work is seen here.
        """
        j = me.index - self.size
        with self.start_lock:
            if self.closed:
                return False
            if surplus and self.free.count <= self.size:
                return False
            self.free.done()
            self.reserve.prepare(j)
            # Blocks count themselves out of `free` without the lock: one
            # that read `free` before the decrement above added nobody, and
            # its work is visible here.
            if self.free.count < self.size and (len(self.queue) or len(self.handoffs)):
                self.reserve.cancel(j)
                self.free.add(1)
                return False
        me.sleeps += 1
        self.reserve.park(j)
        return True

    def close(self):
        """Refuses new work and wakes every worker to finish what is queued."""
        with self.start_lock:
            self.closed = True
            inboxes = [w.inbox for w in self.workers.values() if not w.spare]
        for inbox in inboxes:  # first: a worker that finds the queue closed finds its inbox sealed
            inbox.close()
        self.handoffs.close()
        self.queue.close()
        self.idle.wake_all()
        with self.start_lock:  # each spare woken is counted free, as grow() counts it
            while True:
                self.free.add(1)
                if not self.reserve.wake_one():
                    self.free.done()
                    break

    def finish(self):
        """After close(): makes sure queued work has a worker, then waits for every worker to exit.

        Blocked workers may still get a spare after the close: the threads
        are joined until no new one appears.
        """
        with self.start_lock:
            stranded = False
            if not self.workers and len(self.queue):
                try:
                    self._start(0)
                except RuntimeError:  # no thread can start any more: nobody will run it
                    stranded = True
        if stranded:
            self.drain()
        current = threading.current_thread()
        joined = set()
        while True:
            threads = {i: t for i, t in self.threads.copy().items() if i not in joined}
            if not threads:
                break
            for t in threads.values():
                if t is not current:
                    t.join()
            joined.update(threads)

    def drain(self):
        """Takes every call still queued and ends it: cancelled, or failed if the executor is broken."""
        dropped = broken = 0
        channels = [w.inbox for w in self.workers.copy().values() if not w.spare] + [self.handoffs, self.queue]
        for channel in channels:
            while True:
                try:
                    item = channel.recv_nowait()
                except _ChannelClosed:
                    break
                except _Empty:
                    time.sleep(0)  # closed, but a send is still finishing
                    continue
                cancelled, failed = _end_unrun(item, self)
                dropped += cancelled
                broken += failed
                del item
        self.count_ended(dropped, broken)

    def count_ended(self, cancelled, failed):
        if failed:
            with self.count_lock:
                self.failed += failed
        self.count_cancelled(cancelled)

    def count_cancelled(self, n):
        if n:
            with self.count_lock:
                self.cancelled += n

    def break_(self, message):
        """A worker's initializer failed: every queued call fails, and no more are accepted."""
        self.broken = message
        self.close()
        self.drain()


class _Handoff:
    """A blocked worker's wait: its token in ``_Shared.waits``, and the call it waits for, handed to a spare.

    Workers take the hand-offs before the shared queue (``run``). When the
    waiter waits on that call alone (``only``), then once the call has
    ended the waiter is about to wake: the worker counts it free again at
    once, so that a spare sees itself surplus and parks, instead of taking
    other work while the waiter wakes (which would leave the waiter's next
    call behind the queue, and a recursion breadth first).
    """

    __slots__ = ("task", "shared", "only")

    def __init__(self, task, shared, only):
        self.task = task  # a Task, a _MapJob, or None
        self.shared = shared
        self.only = only

    def run(self, worker):
        task = self.task
        if task is None:
            return
        task.run(worker)
        if self.only and task.done():
            self.shared.free_waiter(self)

    def fail(self, exception):
        return 0, 0  # its call is in the shared queue too, and ended from there

    def drop(self):
        return 0


def _end_unrun(item, shared):
    """Ends a queued call (or map runner) that will not run; how many calls it (cancelled, failed)."""
    if shared.broken:
        return item.fail(BrokenExecutor(shared.broken))
    return int(item.drop()), 0


def _look(inbox, handoffs, shared_queue):
    """The next call for this worker, or None: its inbox first, then the hand-offs, then the shared queue."""
    if len(inbox):
        try:
            return inbox.recv_nowait()
        except _Empty, _ChannelClosed:
            pass
    if len(handoffs):
        try:
            return handoffs.recv_nowait()
        except _Empty, _ChannelClosed:
            pass
    if len(shared_queue):
        try:
            return shared_queue.recv_nowait()
        except _Empty, _ChannelClosed:
            pass
    return None


def _finished(inbox, handoffs, shared_queue):
    """Whether all three are closed and empty; else the next item, or None if a close is still sealing."""
    for channel in (inbox, handoffs):
        try:
            return channel.recv_nowait()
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
    docstring for why no wake-up is lost. A spare parks in the reserve
    instead, at once (``_Shared.retire``).
    """
    index, inbox, handoffs, work, idle = me.index, me.inbox, shared.handoffs, shared.queue, shared.idle
    spare = me.spare
    while True:
        if me.announced:  # by finishing(), as its last call ended
            me.announced = False
        else:
            task = _look(inbox, handoffs, work)
            if task is not None:
                return task
            if spare:
                if not work.closed:
                    shared.retire(me, False)
                    continue
            else:
                idle.prepare(index)
        if not spare:
            for _ in range(_IDLE_LOOKS):
                task = _look(inbox, handoffs, work)
                if task is not None:
                    idle.cancel(index)
                    return task
        if work.closed:
            if not spare:
                idle.cancel(index)
            task = _finished(inbox, handoffs, work)
            if task is True:
                return None
            if task is not None:
                return task
            time.sleep(0)  # closed, and a send is still finishing
        else:
            me.sleeps += 1
            idle.park(index)


def _worker(shared, me, first, initializer, initargs):
    # The call that started this worker is taken before the worker counts
    # as started: shutdown(cancel_futures=True) waits for that, so that a
    # worker started for a call runs it, as the stdlib's does.
    task = first if first is not None else _look(me.inbox, shared.handoffs, shared.queue)
    del first
    shared.spawning.done()
    if initializer is not None:
        try:
            initializer(*initargs)
        except BaseException:
            _base.LOGGER.critical("Exception in initializer:", exc_info=True)
            message = "A thread initializer failed, the thread pool is not usable anymore"
            shared.break_(message)  # first: whoever sees its call fail finds the executor broken
            if task is not None:
                shared.count_ended(*task.fail(BrokenExecutor(message)))
            return
    generation = _fork_generation
    spare = me.spare
    size, free = shared.size, shared.free
    while True:
        if task is None:
            task = _next_call(me, shared)
            if task is None:
                return
        if len(shared.queue):
            # More is queued: pass the wake-up on (the one this worker spent
            # may have been meant for the work still in the queue).
            if not shared.idle.wake_one():
                try:
                    shared.grow()
                except Exception:
                    pass  # no thread can start now (the submit that queued it was told): this one runs it
        try:
            # A call taken is run, as the stdlib does, even once a shutdown
            # cancels what is still queued; not once the executor is broken.
            if shared.broken:
                shared.count_ended(*_end_unrun(task, shared))
            else:
                task.run(me)
        except BaseException:
            # From a done callback: the worker goes on, so that its inbox is served.
            _base.LOGGER.critical("Exception in worker", exc_info=True)
        task = None
        if generation != _fork_generation:
            return  # a forked child of a call: its process has no executor
        if spare and free.count > size:
            # A blocked worker is back: one worker too many may take calls.
            shared.retire(me, True)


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
        on the stdlib's pool (spare threads, started only to stand in for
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
        task._target = worker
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
        job = _MapJob(fn, calls, self._max_workers, shared)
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
    and shrink toward the end, so uneven calls still balance. A chunk is a
    list of its own, run into a list of its own, and a futex event marks it
    done: runners share no list they write per call (on
    this build every store into a list takes that list's lock).

    ``unclaimed`` (chunk index -> argument tuples) is claimed from with one
    atomic ``dict.pop``; ``outcomes[k]`` is written once, by the chunk's
    claimer, before ``done[k]`` is set; ``cancelled`` is only ever set.
    """

    # Largest chunk: large enough that claiming is a small cost.
    MAX_CHUNK = 256

    def __init__(self, fn, calls, workers, shared):
        self.fn = fn
        self.shared = shared
        n = len(calls)
        self.cancelled = False  # read by the runners before every call
        self.error = None  # BrokenExecutor, once the executor broke before all chunks ran
        chunks = []
        start, size = 0, 1
        while start < n:
            left = n - start
            size = max(1, min(size, left // (16 * workers), self.MAX_CHUNK))
            chunks.append(calls[start : start + size])
            start += size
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

    def claimable(self):
        """Whether a runner may start on it for a worker that waits on it: chunks are left."""
        return not self.cancelled and bool(self.unclaimed)

    def fail(self, exception):
        """Ends the calls not started with `exception` (a broken executor): their results raise it."""
        self.error = exception
        return 0, self.drop()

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
        """The calls' results in order; `end_time` (monotonic) bounds the whole iteration.

        A wait for a chunk tells the executor (``_Shared.block``), as a wait
        on a future does.
        """
        shared = self.shared
        try:
            for k in range(self.count):
                event = self.done[k]
                if not event.is_set():
                    timeout = None if end_time is None else max(0.0, end_time - time.monotonic())
                    if timeout != 0.0:
                        shared.block(timeout, self)
                        try:
                            event.wait(timeout)
                        finally:
                            shared.unblock()
                    if not event.is_set():
                        raise TimeoutError()
                outcome = self.outcomes[k]
                if outcome is None:  # cancelled before it ran, or failed with a broken executor
                    if self.error is not None:
                        raise self.error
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
