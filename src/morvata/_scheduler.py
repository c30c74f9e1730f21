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
A worker with nothing to do announces itself idle (``IdleSet.prepare``),
keeps looking for a short while, then parks on its own futex (a core
worker does all of this, and runs its calls, in the runtime's native loop,
``Worker.serve``, which states the same argument; it comes back to
``_worker`` only for the rare paths). A producer
makes its work visible first and then wakes one announced worker. Both
sides are sequentially consistent: either the worker's next look finds the
work, or the producer finds the worker announced. A woken worker that finds
nothing stays announced (``IdleSet.rest``), and a producer that finds a
worker woken but not yet looking starts none: that worker looks again. So a
wake-up that comes after the worker took its call and ran it does not make
the next submit start a second thread. A submit that finds no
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

A blocked worker hands over (``_Handoff``) the call it waits for, if it has
not started, and the calls it submitted since it last blocked that are
still queued: the worker that takes the hand-off runs them first, in that
order, so a recursion goes depth first and the second half of a split runs
while the waiter wakes from the first. A wait on calls that have all
started hands nothing over and adds no worker unless calls are queued.

When a blocked worker wakes, one worker may be too many: a spare that ends a
call while ``free`` exceeds ``max_workers`` parks in the reserve, as does a
spare that finds nothing to do. ``free`` is a runtime ``Capacity``: adding a
spare (``claim()``: one more if below ``max_workers``) and parking a surplus
one (``shed()``: one less if above) are each decided and counted in one
atomic step, so two threads that both see a worker missing add one, not
two, and no lock is taken on the way: ``start_lock`` is held only to start
a thread. A spare announces itself in the reserve before it leaves
``free`` and looks at the queues after; a grower makes its work visible
before it claims and looks for an announced spare after: either the
grower finds the spare, or the spare finds the work and stays
(``_Shared.retire``). Spares leave only at the close.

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
  blocked, give or take the threads between their step and its count; only
  ``claim()`` adds a spare and only ``shed()`` parks one as surplus.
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

_Channel = _morvata_runtime.Channel
_Worker = _morvata_runtime.Worker
_ChannelClosed = _morvata_runtime.ChannelClosed
_Empty = queue.Empty

# How many more times an idle, announced worker looks for work before it sleeps.
_IDLE_LOOKS = 64
# The most spare workers an executor starts to stand in for blocked ones.
MAX_SPARES = 256
# How long a spare announced in the reserve spins for a wake-up before it sleeps (seconds).
_SPARE_LINGER = 50e-6
# The most calls a worker keeps a note of, to hand over with its next wait (_Handoff).
_CHILDREN = 8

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


_compat.register_atexit(_python_exit)


_current_thread = threading.current_thread


def current_worker(owner):
    """The counters of the current thread if it is a worker of `owner` (an executor's shared state), else None."""
    thread = _current_thread()
    if getattr(thread, "morvata_shared", None) is owner:
        return thread.morvata_worker
    return None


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
        self.wait = None  # while counted blocked by _Shared.block(): its _Handoff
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

    def __init__(self, index, idle, inbox, queue=None):
        # A spare's index is past the idle set's: its counters use index 0, never announced.
        self.index = index
        self.inbox = inbox
        self.idle = idle
        self.wait = None
        self.children = []
        self.counters = _Worker(0, idle, False)
        inbox.close()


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
        self.size = size
        self.max_spares = MAX_SPARES
        self.queue = _Channel(0)
        # The waits of blocked workers with calls to hand over (_Handoff):
        # every worker looks here before the shared queue, so that the calls
        # waited for run first (which ends waits, rather than starting more
        # work that will wait). Each call is also in the shared queue:
        # whichever copy a worker takes first runs it, the other is skipped.
        self.handoffs = _Channel(0)
        self.idle = _morvata_runtime.IdleSet(size)  # core workers with nothing to do
        self.reserve = _morvata_runtime.IdleSet(max(1, self.max_spares))  # spares parked as surplus
        # Atomic counters nobody waits on: the workers that may take a call
        # now (started, not parked in the reserve, not blocked), and the
        # workers blocked on this executor's calls.
        self.free = _morvata_runtime.Capacity(size)
        self.blocked = _morvata_runtime.WaitGroup()
        # The token of every wait counted in `blocked` -> its worker. Whoever
        # pops a token (the waiter once awake, or the worker that ended the
        # call it waited for, _Handoff) counts the waiter free again: one
        # atomic dict.pop, so exactly once.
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

    def _add_spare(self):
        """Wakes a spare parked in the reserve, else starts one, for a place ``free.claim()`` counted.

        If none may be added, the place is given back, and taken once more
        for a spare that parked in the meantime (``retire``: a spare
        announces itself in the reserve before it leaves ``free``, so either
        the look here finds it announced, or its own look after leaving
        finds the work that made this thread grow).

        The threads stay bounded: ``spares`` is compared with ``max_spares``
        and raised in one step under ``start_lock``, and only here, so at
        most ``max_spares`` spares are ever started; core workers are the
        indexes below ``size``. An executor runs at most ``size +
        max_spares`` threads, whatever its calls do; a spare is woken from
        the reserve rather than started whenever one is parked there.
        """
        reserve = self.reserve
        if reserve.wake_one():
            return True
        with self.start_lock:
            # Closed: only if no other worker may take a call (this place is counted).
            index = None
            if self.spares < self.max_spares and not (self.closed and self.free.count > 1):
                index = self.size + self.spares
                self.spares += 1
                self.starting.add(1)
        if index is not None:
            # Started outside the lock: a thread start takes hundreds of
            # microseconds on a busy machine, and blocked workers that need
            # spares at once start them side by side.
            return self._start_spare(index)
        self.free.done()
        if reserve.sleepers() and self.free.claim():
            if reserve.wake_one():
                return True
            self.free.done()
        return None

    def _start_spare(self, index):
        """Starts spare `index`, counted in ``spares``, ``starting`` and ``free`` already; its counters.

        If the thread cannot start, what was counted for it is given back
        (the index stays unused: its reserve slot is never announced).
        """
        worker = _SpareCounters(index, self.idle, _Channel(0))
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
            worker = _SpareCounters(index, self.idle, _Channel(0))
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

    def block(self, timeout=None, awaited=None, only=False):
        """Counts the current thread blocked if it is one of the workers; called before it sleeps on a call.

        If work is queued, a worker is added (``grow``) to run `awaited` (the
        call waited for, if it has not started and is in no inbox) and the
        calls this worker submitted since it last blocked (``_Handoff``), and
        then the queue; if none may be added, a core worker parked idle is
        woken.
        So a recursion goes mostly depth first, as it would on one thread
        (the threads it holds grow with its depth times the workers, within
        ``size + max_spares``: see ``_add_spare``). An untimed wait that can
        never end, because every worker is blocked, calls are queued and no
        spare may be added, raises RuntimeError instead of sleeping.

        `only`: the thread wakes as soon as `awaited` is done (it waits on
        that call alone).
        """
        me = current_worker(self)
        if me is None or me.wait is not None:
            return
        target = awaited if only else None
        tasks = [awaited] if awaited is not None and awaited.claimable() else []
        children = me.children
        if children:
            me.children = []
            tasks += [t for t in children if t is not awaited and t.claimable()]
        del children
        token = me.wait = _Handoff(tasks, self, target, me)
        self.blocked.add(1)
        self.free.done()
        if tasks:
            try:
                self.handoffs.send_nowait(token)
            except _ChannelClosed:
                pass
        if len(self.queue):
            try:
                added = self.grow()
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
        if token.pending.pop(0, None) is not None:
            self.free.add()
            self.blocked.done()

    def retire(self, me, surplus):
        """Parks spare `me` in the reserve if it is not needed; whether it parked.

        `surplus`: after a call, it parks only if more than ``size`` workers
        may take calls (``free.shed()`` decides and counts it out in one
        step); else it found nothing to do and counts itself out. Either way
        it stays if the executor is closed, or if work is visible and it can
        count itself in again (``free.claim()``).

        No wake-up is lost, and no lock is taken: the spare announces itself
        in the reserve, then leaves ``free``, then looks at the queues; a
        thread that grows (``_add_spare``) makes its work visible, then
        claims a place in ``free``, then looks for an announced spare. All
        of these are seq-cst. If the grower's claim came after the spare
        left, the spare's announcement precedes the grower's look, which
        finds it (or it was woken by another grower); if the claim came
        first, the grower's work precedes the spare's look, which sees it
        and the spare stays if a place is free. A wake-up that reaches the
        spare after it decided to stay was counted by its waker: the spare
        gives that count back, so that ``free`` counts it once.
        """
        j = me.index - self.size
        free, reserve = self.free, self.reserve
        reserve.prepare(j)
        if surplus:
            if not free.shed():
                if reserve.park(j, 0):
                    free.done()
                return False
        else:
            free.done()
        if self.queue.closed:
            # Counted in again: by its waker if it was woken, else here.
            if not reserve.park(j, 0):
                free.add()
            return False
        if (len(self.handoffs) or len(self.queue)) and free.claim():
            if reserve.park(j, 0):
                free.done()
            return False
        # A waiter woken by the end of the call this spare ran usually
        # waits again at once (the next call of a recursion): its wake-up
        # is caught here without a system call on either side.
        if not reserve.linger(j, _SPARE_LINGER):
            me.counters.sleeps += 1
        reserve.park(j)  # its waker counted it in `free` again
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


class _Handoff:
    """A blocked worker's wait: whether it is counted blocked, and the calls handed over for it.

    ``tasks``: the call it waits for if it has not started and is in no
    inbox, then the other calls it submitted since it last blocked that
    are still queued (at most ``_CHILDREN``), in the order it submitted
    them. Workers take the hand-offs before the shared queue (``run``), so
    a recursion goes depth first: the worker that takes a hand-off stands
    in for the waiter and runs what the waiter will wait for next (the
    second half of a split, while the waiter wakes from the first), instead
    of the oldest call queued.

    ``target``: the one call the waiter waits for, if it waits on one call
    alone. Once the stand-in has run its calls, if the waiter's wait (this
    one, or the next: a waiter woken by the first half waits on the second,
    which the stand-in was running) is on a call that has ended, the waiter
    is about to wake: the stand-in counts it free again at once, so that it
    sees itself surplus and parks, instead of taking other work while the
    waiter wakes (which would leave the waiter's next call behind the
    queue, and a recursion breadth first).
    """

    __slots__ = ("tasks", "shared", "target", "waiter", "pending")

    def __init__(self, tasks, shared, target, waiter):
        self.tasks = tasks  # Tasks or _MapJobs
        self.shared = shared
        self.target = target
        self.waiter = waiter
        # Holds one entry while the waiter is counted blocked. Whoever pops
        # it (the waiter once awake, or the worker that ran the call it
        # waited for) counts the waiter free again: one atomic dict.pop, so
        # exactly once, on a dict only those two threads touch.
        self.pending = {0: True}

    def run(self, worker):
        tasks = self.tasks
        if not tasks:
            return
        self.tasks = None  # run once: a copy of each call is in the shared queue too
        for task in tasks:
            worker.run(task)
        del task, tasks
        wait = self.waiter.wait
        if wait is not None and wait.target is not None and wait.target.done():
            self.shared.free_waiter(wait)

    def fail(self, exception):
        return 0, 0  # its calls are in the shared queue too, and ended from there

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
    counters = me.counters
    announced = counters.announced  # by its run(), as its last call ended
    counters.announced = False
    while True:
        if announced:
            # Announced since the last look, or woken and announced again
            # (rest): a wake-up meant for a call this worker took already
            # does not leave it unannounced between two looks.
            announced = False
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
            counters.sleeps += 1
            idle.rest(index)
            announced = True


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
            _compat.LOGGER.critical("Exception in initializer:", exc_info=True)
            message = "A thread initializer failed, the thread pool is not usable anymore"
            shared.break_(message)  # first: whoever sees its call fail finds the executor broken
            if task is not None:
                shared.count_ended(*task.fail(BrokenExecutor(message)))
            return
    generation = _fork_generation
    spare = me.spare
    size, free = shared.size, shared.free
    # Bound once: reading another thread's object's attributes per call takes its lock.
    inbox, handoffs, work, idle = me.inbox, shared.handoffs, shared.queue, shared.idle
    counters = me.counters
    run = counters.run
    wake_one = idle.wake_one
    # A core worker runs its calls, goes idle and parks in the native loop;
    # it comes back here for the rare paths (closing, fork, errors).
    serve = None if spare else counters.serve
    while True:
        if task is None and serve is not None:
            try:
                task = serve(inbox, handoffs, work, me)
            except BaseException:
                # From a map runner or a hand-off: the worker goes on, so that its inbox is served.
                _compat.LOGGER.critical("Exception in worker", exc_info=True)
                continue
            if task is False:
                return  # a forked child of a call: its process has no executor
            if task is not None and len(work) and not wake_one():
                # Taken after a wake-up, or from a closed queue: pass the wake-up on.
                try:
                    shared.grow_for_queued()
                except Exception:
                    pass  # no thread can start now (the submit that queued it was told): this one runs it
        if task is None:
            # A look without an announcement spends no wake-up: nothing to pass on.
            if not counters.announced:
                task = _look(inbox, handoffs, work)
            if task is None:
                task = _next_call(me, shared)
                if task is None:
                    return
                if len(work) and not wake_one():
                    # More is queued: pass the wake-up on (the one this worker
                    # spent may have been meant for the work still in the queue).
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
            # A blocked worker is back: one worker too many may take calls.
            shared.retire(me, True)
