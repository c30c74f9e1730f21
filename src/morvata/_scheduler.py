"""The scheduler of ``morvata.Executor``: its queues, its workers and their loop.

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
Every worker, core worker or spare, takes and runs its calls in one native
loop, ``Worker.serve`` (its file states the argument): a worker with nothing
to do announces itself idle (``IdleSet.prepare``), keeps looking for a short
while, then parks on its own futex; a producer makes its work visible first
and then wakes one announced worker, both sequentially consistent, so either
the worker's next look finds the work or the producer finds the worker
announced. A woken worker that finds nothing stays announced, so a wake-up
that comes after the worker took its call and ran it does not make the next
submit start a second thread. A submit that finds no announced worker, while
calls still wait in the queue, starts a new one if it may; otherwise every
worker is running a call or looking, and looks again when it is done. A
woken worker that takes work while more waits in the shared queue passes the
wake-up on (wakes another worker, or starts one: ``grow_for_queued``). A
spare parks in the reserve instead of the idle set, a step of its own
(``retire``) that the loop comes back to ``_worker`` for. The loop comes
back for the rare paths only (closing, fork, errors, passing a wake-up on).

Nested waits
------------
A call that waits on a call of its own executor counts its worker blocked,
hands over what it waits for, and has a spare worker stand in for it, so
that the executor still runs ``max_workers`` calls at once: the
``_nested_waits`` module (``NestedWaits``, which ``_Shared`` is) holds all
of it, spares, their reserve and the limit, with its own invariants.

Invariants
----------
- Every accepted call is in exactly one queue or inbox until one thread takes
  it out: a worker, or a shutdown that cancels it. Whoever takes it ends its
  future.
- A worker exits only once its inbox and the shared queue are closed and
  empty; close() closes the inboxes before the queue, so a closed queue means
  sealed inboxes.
- Threads are started only under ``_Shared.start_lock``; a closed executor
  starts one only if no worker may take a call (so that work accepted just
  before the close, or awaited by blocked workers, still runs).
"""

import os
import queue
import threading
import time
import weakref
from concurrent.futures import thread as _thread_executor

from . import _compat, _morvata_runtime
from ._nested_waits import NestedWaits

_Channel = _morvata_runtime.Channel
_Worker = _morvata_runtime.Worker
_ChannelClosed = _morvata_runtime.ChannelClosed
_Empty = queue.Empty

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


_compat.register_atexit(_python_exit)


def register(shared):
    """Makes the exit hook finish `shared`'s workers."""
    with _registry_lock:
        _live.add(shared)


def _after_fork_in_child():
    global _fork_generation, _registry_lock
    _fork_generation += 1
    _registry_lock = threading.Lock()
    _live.clear()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


class BrokenExecutor(_thread_executor.BrokenThreadPool):
    """Raised when a worker's initializer failed: the executor no longer runs work."""

    __module__ = "morvata.executor"


class _WorkerCounters:
    """One worker's inbox, wait and counters.

    ``counters`` (a runtime ``Worker``) holds what the worker has done and
    runs its calls: its counters change, and a core worker announces itself
    idle (``counters.announced``), before a call's outcome is published.
    Every field is written by the worker's own thread only.
    """

    __slots__ = ("index", "inbox", "idle", "wait", "counters", "children")

    spare = False

    def __init__(self, index, idle, inbox, queue=None):
        self.index = index
        self.inbox = inbox  # submit_to's calls for this worker
        self.idle = idle
        self.wait = None  # while counted blocked by block(): its _Handoff (_nested_waits)
        # The last calls this worker submitted to its own executor since it
        # last blocked (at most _CHILDREN): handed over with its next wait.
        self.children = []
        # Announced idle as a call ends while `queue` (the shared one) is empty.
        self.counters = _Worker(index, idle, True, queue)

    def queued(self):
        return len(self.inbox)

    def snapshot(self):
        """The WorkerStats fields, in order."""
        c = self.counters
        return (
            self.index,
            self.spare,
            c.tasks_run,
            c.tasks_failed,
            c.tasks_cancelled,
            c.running,
            self.wait is not None,
            self.queued(),
            c.sleeps,
        )


class _SpareCounters(_WorkerCounters):
    """A spare worker's counters: its inbox is closed and empty, and it is never announced in the idle set."""

    __slots__ = ()

    spare = True

    def __init__(self, index, idle, inbox, capacity):
        # A spare's index is past the idle set's: its counters use index 0,
        # never announced; its loop comes back to _worker when `capacity`
        # (the executor's ``free``) is above its size after a call.
        self.index = index
        self.inbox = inbox
        self.idle = idle
        self.wait = None
        self.children = []
        self.counters = _Worker(0, idle, False, None, capacity)
        inbox.close()


class _Shared(NestedWaits):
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
        "queue",
        "idle",
        "free",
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
        "maps",
        "submitted",
        "spawning",
        "starting",
        "context",
        "prefix",
        "initializer",
        "initargs",
        "__weakref__",
    )

    def __init__(self, size, prefix, initializer, initargs):
        super().__init__()
        self.size = size
        self.queue = _Channel(0)
        self.idle = _morvata_runtime.IdleSet(size)  # core workers with nothing to do
        # An atomic counter nobody waits on: the workers that may take a call
        # now (started, not parked in the reserve, not blocked).
        self.free = _morvata_runtime.Capacity(size)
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
        # The map jobs (_map._MapJob) with calls not yet run, as keys: a job
        # whose runners have all been taken is in no queue, and drain()
        # ends its unclaimed calls through here. A job adds itself before
        # its runners are queued and leaves once all its chunks have run or
        # were dropped.
        self.maps = {}
        # An atomic counter of the calls accepted; nobody waits on it.
        self.submitted = _morvata_runtime.WaitGroup()
        self.spawning = _morvata_runtime.WaitGroup()  # workers started and not yet running their loop
        # Threads being started by _start(), counted free and not yet in
        # `threads`: while one is, grow() takes start_lock rather than
        # return at once, so that whoever finds enough workers finds them in
        # `threads`.
        self.starting = _morvata_runtime.WaitGroup()
        # What a spare's calls run in: as a core worker inherits the context
        # of the thread whose submit started it (as the stdlib's do), a spare
        # inherits the one the executor was made in, not the blocked
        # waiter's (whose call may have changed it).
        self.context = _compat.inherit_context()
        self.prefix = prefix
        self.initializer = initializer
        self.initargs = initargs

    def grow(self, index=None):
        """Adds a worker if fewer than ``size`` may take a call now; the core worker `index` if given.

        Starts the lowest core worker not started, else wakes a spare parked
        in the reserve, else starts a spare (at most ``max_spares``): its
        first look finds the hand-off of the wait that made it grow, if any.
        Returns the counters of the worker added (True for a spare woken),
        or None.
        A closed executor adds one only if no worker may take a call (so that
        work accepted just before the close, or awaited by blocked workers,
        still runs).

        Once every core worker is started, a spare is added without
        ``start_lock``: ``free.claim()`` decides and counts it in one atomic
        step, and the lock is taken only to start a thread.
        """
        if index is not None:
            worker = self.workers.get(index)
            if worker is not None:
                return worker
            with self.start_lock:
                if index in self.workers:
                    return self.workers[index]
                if self.closed and self.workers:
                    return None
                return self._start(index)
        if self.free.count >= self.size and not self.starting.count:
            return None
        if self.cores < self.size or self.starting.count or self.closed:
            with self.start_lock:
                free = self.free.count
                if free >= self.size or (self.closed and free):
                    return None
                if self.cores < self.size:
                    index = 0
                    while index in self.workers:
                        index += 1
                    return self._start(index)
        if not self.free.claim():
            return None
        return self._add_spare()

    def _start_spare(self, index):
        """Starts spare `index`, counted in ``spares``, ``starting`` and ``free`` already; its counters.

        If the thread cannot start, what was counted for it is given back
        (the index stays unused: its reserve slot is never announced).
        """
        worker = _SpareCounters(index, self.idle, _Channel(0), self.free)
        t = _compat.WorkerThread(
            "%s_%d" % (self.prefix, index), self, worker, _worker, (self, worker, None, self.initializer, self.initargs)
        )
        self.spawning.add(1)
        try:
            t.start(self.context.copy())
        except BaseException:
            self.free.done()
            self.spawning.done()
            with self.start_lock:
                if self.spares == index - self.size + 1:
                    self.spares -= 1
            self.starting.done()
            raise
        with self.start_lock:
            self.workers[index] = worker
            self.threads[index] = t
        self.starting.done()
        return worker

    def grow_for_queued(self):
        """After ``idle.wake_one()`` found no announced worker: adds one if work is queued and none is to look.

        A core worker counted in ``idle.sleepers()`` but not announced was
        woken already, or is ending its announcement: it looks at the
        queue once more after that (after a park, or in the pass-on of the
        call it found), so it takes the work or passes the wake-up on. The
        wake-up of a call the worker took, ran and finished before the
        wake-up came lands on the announcement it made as that call's
        outcome was published; a submit right after that outcome then finds
        no announced worker, and must not start a second thread for it.
        """
        if len(self.queue) and not self.idle.sleepers():
            return self.grow()
        return None

    def _start(self, index, first=None, counted=False):
        """Starts worker `index`, to run `first` first if given; called with start_lock held.

        `counted`: the caller counted it in ``free`` already (``claim()``).
        """
        spare = index >= self.size
        if spare:
            worker = _SpareCounters(index, self.idle, _Channel(0), self.free)
        else:
            worker = _WorkerCounters(index, self.idle, _Channel(0), self.queue)
            if self.closed:
                worker.inbox.close()
        args = (self, worker, first, self.initializer, self.initargs)
        t = _compat.WorkerThread("%s_%d" % (self.prefix, index), self, worker, _worker, args)
        self.spawning.add(1)
        self.starting.add(1)  # before `free`: see grow()
        if not counted:
            self.free.add()  # first: the thread may block on a call before start() returns here
        try:
            t.start(self.context.copy() if spare else None)
        except BaseException:
            self.free.done()
            self.spawning.done()
            self.starting.done()
            raise
        self.workers[index] = worker
        self.threads[index] = t
        self.starting.done()
        if spare:
            self.spares += 1
        else:
            self.cores += 1
        return worker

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
        while True:  # each spare woken is counted free, as grow() counts it
            self.free.add()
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
            self.starting.wait()  # spares being started outside the lock are in `threads` after this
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
        # The maps whose runners are all running: their calls not yet claimed.
        for job in list(self.maps.copy()):
            cancelled, failed = _end_unrun(job, self)
            dropped += cancelled
            broken += failed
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


def _end_unrun(item, shared):
    """Ends a queued call (or map runner) that will not run; how many calls it (cancelled, failed)."""
    if shared.broken:
        return item.fail(BrokenExecutor(shared.broken))
    return int(item.drop()), 0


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


def _worker(shared, me, first, initializer, initargs):
    """A worker's thread: its native loop (``Worker.serve``), and the rare paths it comes back for.

    The loop comes back for: a spare that found nothing to do, or that is
    one worker too many after a call (it parks in the reserve, ``retire``);
    a call to pass a wake-up on for, or taken from a closed queue; the
    close (what is left is finished here); a fork() from a call; an error.
    """
    counters = me.counters
    # Bound once: reading another thread's object's attributes per call takes its lock.
    inbox, handoffs, work, idle = me.inbox, shared.handoffs, shared.queue, shared.idle
    # The call that started this worker is taken before the worker counts
    # as started: shutdown(cancel_futures=True) waits for that, so that a
    # worker started for a call runs it, as the stdlib's does.
    task = first if first is not None else counters.look(inbox, handoffs, work)
    del first
    shared.spawning.done()
    if initializer is not None:
        try:
            initializer(*initargs)
        except BaseException:
            _compat.LOGGER.critical("Exception in initializer:", exc_info=True)
            message = "A thread initializer failed, the thread pool is not usable anymore"
            shared.break_(message)  # first: whoever sees its call fail finds the executor broken
            if task is not None:
                shared.count_ended(*task.fail(BrokenExecutor(message)))
            return
    generation = _fork_generation
    spare = me.spare
    size, free = shared.size, shared.free
    run, serve, wake_one = counters.run, counters.serve, idle.wake_one
    # A thread's start is a wake-up spent on one call: a new worker that
    # takes a call while more is queued and nobody is announced passes the
    # wake-up on, as a woken one does. Else calls that submits found no
    # worker for wait behind the running ones while a thread may be added
    # (the submits saw a worker about to look; that worker's pass-on
    # started this one, for one call of several).
    if task is not None and len(work) and not wake_one():
        try:
            shared.grow_for_queued()
        except Exception:
            pass  # no thread can start now: the queued calls wait for a worker, as below
    woken = True  # just started, or woken from the reserve: the loop's first take may pass the wake-up on
    while True:
        if task is None:
            try:
                task = serve(inbox, handoffs, work, me, woken)
            except BaseException:
                # From a map runner or a hand-off: the worker goes on, so that its inbox is served.
                _compat.LOGGER.critical("Exception in worker", exc_info=True)
                woken = False
                continue
            woken = False
            if task is False:
                return  # a forked child of a call: its process has no executor
            if task is True:
                # A spare after a call: a blocked worker is back, one worker too many may take calls.
                task = None
                woken = shared.retire(me, True)
                continue
            if task is None:
                if spare and not work.closed:
                    woken = shared.retire(me, False)  # a spare with nothing to do
                    continue
                task = _finished(inbox, handoffs, work)
                if task is True:
                    return
                if task is None:
                    time.sleep(0)  # closed, and a send is still finishing
                    continue
            elif len(work) and not wake_one():
                # Taken after a wake-up, or from a closed queue: pass the wake-up on.
                try:
                    shared.grow_for_queued()
                except Exception:
                    pass  # no thread can start now (the submit that queued it was told): this one runs it
        try:
            # A call taken is run, as the stdlib does, even once a shutdown
            # cancels what is still queued; not once the executor is broken
            # (read only once its queue is closed, which follows at once).
            if work.closed and shared.broken:
                shared.count_ended(*_end_unrun(task, shared))
            else:
                run(task)
        except BaseException:
            # From a done callback: the worker goes on, so that its inbox is served.
            _compat.LOGGER.critical("Exception in worker", exc_info=True)
        task = None
        if me.children:
            me.children = []  # the calls that call submitted: not kept past it (their results with them)
        if generation != _fork_generation:
            return  # a forked child of a call: its process has no executor
        if spare and free.count > size:
            woken = shared.retire(me, True)
