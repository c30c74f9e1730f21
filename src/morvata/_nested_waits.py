"""Nested waits: a worker that waits on its own executor's calls, and the spares that stand in for it.

A call running on a worker that sleeps waiting on a call of the same
executor (``result()``, ``exception()``, ``concurrent.futures.wait`` and
``as_completed``, the results of ``map``) counts its worker blocked for the
time it sleeps (``NestedWaits.block``/``unblock``). ``free`` counts the workers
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
(``NestedWaits.retire``). Spares leave only at the close.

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
- ``free`` = workers started - spares parked in the reserve - workers
  blocked, give or take the threads between their step and its count; only
  ``claim()`` adds a spare and only ``shed()`` parks one as surplus.
- A worker is counted blocked at most once at a time (``wait`` is its
  ``_Handoff`` while it is), and counted free again exactly once: whoever
  pops its hand-off's ``pending`` entry.
- A hand-off's calls run once: each is in the shared queue too, through the
  same ticket (a call this worker submitted) or as the task itself, and the
  copy taken second finds the ticket empty or the task started, and skips
  it. Through a ticket, the queue's copy of a call run from its hand-off
  keeps nothing of the call alive (its result included).
- At most ``MAX_SPARES`` spares are ever started (``spares`` is compared and
  raised in one step under ``start_lock``); they leave only at the close.
"""

import collections
import threading
import time

from . import _morvata_runtime

_ChannelClosed = _morvata_runtime.ChannelClosed

# The most spare workers an executor starts to stand in for blocked ones.
MAX_SPARES = 256
# How long a spare announced in the reserve spins for a wake-up before it sleeps (seconds).
_SPARE_LINGER = 50e-6
# How many of the spares that parked last a grower tries to wake first.
_LINGERING = 32
# The most calls a worker keeps a note of, to hand over with its next wait (_Handoff).
_CHILDREN = 8

# How long a wait that finds every worker blocked gives the others to count
# themselves free again before it fails.
_STUCK_GRACE = 0.05

_current_thread = threading.current_thread


def current_worker(owner):
    """The counters of the current thread if it is a worker of `owner` (an executor's shared state), else None."""
    thread = _current_thread()
    if getattr(thread, "morvata_shared", None) is owner:
        return thread.morvata_worker
    return None


class NestedWaits:
    """The nested-wait part of an executor's shared state (``_scheduler._Shared`` is one).

    ``handoffs``, ``reserve`` and ``blocked`` are safe for any thread;
    ``max_spares`` is set once. The rest of what these methods read is the
    shared state's: ``free``, ``queue``, ``idle``, ``size``, ``spares``,
    ``closed``, ``start_lock``, ``starting``, and its ``grow()`` and
    ``_start_spare()``.
    """

    __slots__ = ("handoffs", "reserve", "lingering", "blocked", "max_spares")

    def __init__(self):
        self.max_spares = MAX_SPARES
        # The waits of blocked workers with calls to hand over (_Handoff):
        # every worker looks here before the shared queue, so that the calls
        # waited for run first (which ends waits, rather than starting more
        # work that will wait). Each call is also in the shared queue, mostly
        # through the same ticket (_morvata_runtime.Ticket): whichever copy a
        # worker takes first runs it, the other is skipped.
        self.handoffs = _morvata_runtime.Channel(0)
        self.reserve = _morvata_runtime.IdleSet(max(1, self.max_spares))  # spares parked as surplus
        # The reserve slots of the spares that parked last, the latest at the
        # right: a hint (an entry may be stale), so that a grower wakes the
        # spare that parked last, which may still spin in its linger, or has
        # slept the least, rather than any spare announced.
        self.lingering = collections.deque(maxlen=_LINGERING)
        # An atomic counter nobody waits on: the workers blocked on this executor's calls.
        self.blocked = _morvata_runtime.WaitGroup()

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
        first = awaited if awaited is not None and awaited.claimable() else None
        tasks = []
        children = me.children
        if children:
            me.children = []
            # Its tickets (the calls it submitted, as queued): the awaited
            # call goes first, through its ticket if it is one of them.
            for t in children:
                if not t.claimable():
                    continue
                if first is awaited and t.holds(awaited):
                    first = t
                else:
                    tasks.append(t)
        if first is not None:
            tasks.insert(0, first)
        del children, first
        token = me.wait = _Handoff(tasks, self, target, me)
        self.blocked.add(1)
        self.free.done()
        if tasks:
            try:
                self.handoffs.send_nowait(token)
            except _ChannelClosed:
                pass
        if len(self.queue):
            # grow()'s own first look, here: most waits of a recursion find
            # every place taken (the worker that took the hand-off of this
            # waiter's last wait runs the call it waits for now).
            if self.free.count >= self.size and not self.starting.count:
                added = None
            else:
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
        # is caught here without a system call on either side (a grower
        # wakes the spares that parked last first: ``_add_spare``).
        self.lingering.append(j)
        if not reserve.linger(j, _SPARE_LINGER):
            me.counters.sleeps += 1
        reserve.park(j)  # its waker counted it in `free` again
        return True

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
        the reserve rather than started whenever one is parked there: first
        those that parked last (``lingering``), then any. The hint only
        chooses among announced spares: ``wake()`` of a spare no longer
        announced wakes nobody, and ``wake_one()`` follows.
        """
        reserve, lingering = self.reserve, self.lingering
        while lingering:
            try:
                j = lingering.pop()
            except IndexError:
                break  # taken by another grower meanwhile
            if reserve.wake(j):
                return True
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


class _Handoff:
    """A blocked worker's wait: whether it is counted blocked, and the calls handed over for it.

    ``tasks``: the call it waits for if it has not started and is in no
    inbox, then the other calls it submitted since it last blocked that
    are still queued (at most ``_CHILDREN``), in the order it submitted
    them; each as it is queued (a ticket, for a call this worker submitted).
    Workers take the hand-offs before the shared queue (``run``), so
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
        self.tasks = tasks  # Tickets, Tasks or _MapJobs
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
