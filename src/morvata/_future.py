"""A ``concurrent.futures.Future`` that costs little until somebody waits on it.

The stock future builds a ``threading.Condition`` in its constructor (most of
its cost) and waits on it in ``result()``, which on this interpreter stalls
behind the contended-lock back-off of every ``threading`` lock. This one
guards its state with one reentrant lock, held only for a few steps, and a
thread that must wait sleeps on a futex event made at that moment.

``concurrent.futures.wait`` and ``as_completed`` lock futures through their
``_condition`` attribute; here that is a condition built on the same lock,
made on first use, so those functions see the same atomic steps. The lock is
reentrant because ``wait`` calls future methods (``cancelled()``,
``exception()``) while it holds ``_condition``.

A ``Task`` is a future that carries its call and its executor (``owner``,
the executor's scheduler state). A thread about to sleep on a task that is
not done tells the owner first (``owner.block(timeout)``, then
``owner.unblock()`` once awake): when that thread is one of the owner's
workers, the owner counts it blocked and may start a spare worker, so that a
call waiting on calls of its own executor never waits for a worker that may
never come. The awaited call itself always runs on a worker, never on the
waiting thread.

Invariants:
- a task's call runs at most once: it is taken out under the lock by the
  thread that moves the state from PENDING to RUNNING (``run``);
- the per-worker counters (``_WorkerCounters`` in the executor) are written
  only by their own worker thread;
- every ``owner.block()`` that returns is followed by one ``owner.unblock()``
  on the same thread, whatever ends the sleep.
"""

import threading

from . import _compat, _morvata_runtime

_allocate_lock = threading.RLock
_current_thread = threading.current_thread
_Event = _morvata_runtime.Event
_hand_over = _morvata_runtime.hand_over

PENDING = _compat.PENDING
RUNNING = _compat.RUNNING
CANCELLED = _compat.CANCELLED
CANCELLED_AND_NOTIFIED = _compat.CANCELLED_AND_NOTIFIED
FINISHED = _compat.FINISHED
_DONE = frozenset((CANCELLED, CANCELLED_AND_NOTIFIED, FINISHED))
_CANCELLED = frozenset((CANCELLED, CANCELLED_AND_NOTIFIED))
LOGGER = _compat.LOGGER


def current_worker(owner):
    """The counters of the current thread if it is a worker of `owner` (an executor's shared state), else None."""
    thread = _current_thread()
    if getattr(thread, "morvata_shared", None) is owner:
        return thread.morvata_worker
    return None


class _WaiterList(list):
    """The ``_waiters`` of a task: notices when a thread starts waiting through it.

    ``concurrent.futures.wait`` and ``as_completed`` make a waiter, append it
    to every future's ``_waiters`` (holding every future's lock), then sleep
    on the waiter's event once the locks are released. The first task of an
    executor that the waiter is appended to while pending or running
    replaces the waiter's event with one that tells that executor around its
    sleeps (``_BlockingEvent``). The swap happens before any future can set
    the event: setting it takes a future's lock, which the waiting thread
    still holds.
    """

    __slots__ = ("task",)

    def __init__(self, task):
        super().__init__()
        self.task = task

    def append(self, waiter):
        super().append(waiter)
        task = self.task
        if task._state not in _DONE:
            event = waiter.event
            if type(event) is not _BlockingEvent:
                event = waiter.event = _BlockingEvent()
            event.tasks.append(task)
            if task._owner not in event.owners:
                event.owners.append(task._owner)


class _BlockingEvent:
    """A waiter's event whose wait tells the executors of the awaited tasks that this thread sleeps.

    Set, cleared and tested like ``threading.Event``; its wait sleeps on a
    futex. ``tasks`` and ``owners`` (each executor once, in the order its
    first task came) are appended to only by the waiting thread, before it
    waits; each owner is told with its first awaited task that has not
    started, if any.
    """

    __slots__ = ("_event", "tasks", "owners", "_started")

    def __init__(self):
        self._event = _Event()
        self.tasks = []
        self.owners = []
        # How many of `tasks` are known started or done: a task seen so never
        # becomes pending again (as_completed waits many times on one event).
        self._started = 0

    def set(self):
        self._event.set()

    def clear(self):
        self._event.clear()

    def is_set(self):
        return self._event.is_set()

    def wait(self, timeout=None):
        event = self._event
        if event.is_set() or (timeout is not None and timeout <= 0):
            return event.wait(0)
        tasks = self.tasks
        while self._started < len(tasks) and tasks[self._started]._state != PENDING:
            self._started += 1
        awaited = dict.fromkeys(self.owners)  # owner -> its first pending task, or None
        missing = len(awaited)
        for k in range(self._started, len(tasks)):
            pending = tasks[k]
            if awaited[pending._owner] is None and pending._state == PENDING:
                awaited[pending._owner] = pending
                missing -= 1
                if not missing:
                    break
        pending = None
        told = []
        try:
            for owner, first in awaited.items():
                owner.block(timeout, first)
                told.append(owner)
            awaited = first = None
            return event.wait(timeout)
        finally:
            for owner in reversed(told):
                owner.unblock()


class Future(_compat.BaseFuture):
    """The result of a call submitted to a ``morvata.Executor``.

    Behaves as ``concurrent.futures.Future`` in every public method and with
    ``concurrent.futures.wait``, ``as_completed`` and ``asyncio.wrap_future``.
    """

    # Class-level defaults: a new future stores only its lock. The lists are
    # made when first needed, so an unwatched future is two small objects
    # (which also keeps the cyclic collector's work down when many are alive).
    _state = PENDING
    _result = None
    _exception = None
    _event = None  # made by the first thread that has to wait
    _done_callbacks = None
    _waiter_list = None
    _cond = None  # made by _condition's first user
    _owner = None  # told when a thread sleeps on the future (Task)

    def __init__(self):
        self._lock = _allocate_lock()

    @property
    def _waiters(self):
        # concurrent.futures.wait and as_completed add their waiters here.
        waiters = self._waiter_list
        if waiters is None:
            waiters = self.__dict__.setdefault("_waiter_list", self._new_waiter_list())
        return waiters

    def _new_waiter_list(self):
        return []

    @property
    def _condition(self):
        cond = self._cond
        if cond is None:
            # setdefault is atomic: racing first users share one condition.
            cond = self.__dict__.setdefault("_cond", threading.Condition(self._lock))
        return cond

    def _wake(self):
        """Wakes the threads waiting on the condition; called with the lock held, after the state changed.

        Returns the event of the threads waiting in result(), for the caller
        to set once it has released the lock: set under it, it would wake
        them into a lock still held, and a contended lock's back-off on this
        interpreter (yields, each a time slice of every other runnable
        thread on a busy core) makes that wake-up take up to a tenth of a
        second. A waiter that made its event before the state changed is
        given it here; one that looks after sees the state.
        """
        if self._cond is not None:
            self._cond.notify_all()
        return self._event

    def _invoke_callbacks(self):
        for callback in self._done_callbacks or ():
            try:
                callback(self)
            except Exception:
                LOGGER.exception("exception calling callback for %r", self)

    def __repr__(self):
        name = "Future" if type(self) is Task else self.__class__.__name__
        with self._lock:
            state = _compat.STATE_TO_DESCRIPTION[self._state]
            if self._state == FINISHED:
                if self._exception:
                    return "<%s at %#x state=%s raised %s>" % (
                        name,
                        id(self),
                        state,
                        self._exception.__class__.__name__,
                    )
                return "<%s at %#x state=%s returned %s>" % (name, id(self), state, self._result.__class__.__name__)
            return "<%s at %#x state=%s>" % (name, id(self), state)

    def cancel(self):
        """Cancels the call if it has not started; returns whether it is cancelled."""
        with self._lock:
            if self._state in (RUNNING, FINISHED):
                return False
            if self._state in _CANCELLED:
                return True
            self._state = CANCELLED
            event = self._wake()
        if event is not None:
            event.set()
        self._invoke_callbacks()
        return True

    # One read of the state each: no lock needed.
    def cancelled(self):
        return self._state in _CANCELLED

    def running(self):
        return self._state == RUNNING

    def done(self):
        return self._state in _DONE

    def __get_result(self):
        if self._exception is not None:
            try:
                raise self._exception
            finally:
                # Break a reference cycle with the exception in self._exception
                self = None
        return self._result

    def add_done_callback(self, fn):
        with self._lock:
            if self._state not in _DONE:
                if self._done_callbacks is None:
                    self._done_callbacks = []
                self._done_callbacks.append(fn)
                return
        try:
            fn(self)
        except Exception:
            LOGGER.exception("exception calling callback for %r", self)

    def _wait_done(self, timeout):
        """Waits until done or `timeout` has passed; returns the state seen."""
        with self._lock:
            state = self._state
            if state in _DONE or (timeout is not None and timeout <= 0):
                return state
            event = self._event
            if event is None:
                event = self._event = _Event()
        owner = self._owner
        if owner is None:
            event.wait(timeout)
        else:
            owner.block(timeout, self, True)
            try:
                event.wait(timeout)
            finally:
                owner.unblock()
        return self._state  # one read; the lock would make the waker's release a contended one

    def result(self, timeout=None):
        """The call's return value, waiting up to `timeout` seconds for it."""
        # A finished future never changes again, and its result was stored
        # before its state: a future seen finished can be read unlocked.
        if self._state == FINISHED and self._exception is None:
            return self._result
        try:
            state = self._wait_done(timeout)
            if state in _CANCELLED:
                raise _compat.CancelledError()
            if state == FINISHED:
                return self.__get_result()
            raise TimeoutError()
        finally:
            # Break a reference cycle with the exception in self._exception
            self = None

    def exception(self, timeout=None):
        """The call's exception (None if it returned), waiting up to `timeout` seconds."""
        state = self._wait_done(timeout)
        if state in _CANCELLED:
            raise _compat.CancelledError()
        if state == FINISHED:
            return self._exception
        raise TimeoutError()

    def set_running_or_notify_cancel(self):
        with self._lock:
            if self._state == CANCELLED:
                self._state = CANCELLED_AND_NOTIFIED
                for waiter in self._waiter_list or ():
                    waiter.add_cancelled(self)
                return False
            if self._state == PENDING:
                self._state = RUNNING
                return True
            LOGGER.critical("Future %s in unexpected state: %s", id(self), self._state)
            raise RuntimeError("Future in unexpected state")

    def set_result(self, result):
        with self._lock:
            if self._state in _DONE:
                raise _compat.InvalidStateError("{}: {!r}".format(self._state, self))
            self._result = result
            self._state = FINISHED
            for waiter in self._waiter_list or ():
                waiter.add_result(self)
            event = self._wake()
        if event is not None:
            event.set()
        self._invoke_callbacks()

    def set_exception(self, exception):
        with self._lock:
            if self._state in _DONE:
                raise _compat.InvalidStateError("{}: {!r}".format(self._state, self))
            self._exception = exception
            self._state = FINISHED
            for waiter in self._waiter_list or ():
                waiter.add_exception(self)
            event = self._wake()
        if event is not None:
            event.set()
        self._invoke_callbacks()


class Task(Future):
    """A future that carries its own call, so the executor queues one object.

    `owner` is the executor's scheduler state, told when a thread sleeps on
    the task (see the module's docstring).
    """

    def __init__(self, fn, args, kwargs, owner):
        self._lock = _allocate_lock()
        # The worker drops these once the call has run; made here, they are
        # handed over so that its drop costs no lock on this thread's queue.
        self._fn = _hand_over(fn)
        self._args = _hand_over(args)
        self._kwargs = _hand_over(kwargs) if kwargs else None
        self._owner = owner

    # The core worker whose inbox the task is in (submit_to), or None.
    _target = None

    def _new_waiter_list(self):
        return _WaiterList(self)

    def claimable(self):
        """Whether a spare may run the task at once for a worker that waits on it: pending, in no inbox."""
        return self._state == PENDING and self._target is None

    def run(self, worker):
        """Runs the call on the worker whose counters are `worker`; the worker loop's entry.

        A task that ended already is skipped; a cancelled one is reported
        cancelled to its waiters. The worker announces itself idle as the
        outcome is published (``worker.finishing()``), unless done callbacks
        are still to run on it.
        """
        with self._lock:
            state = self._state
            if state == PENDING:
                fn, args, kwargs = self._fn, self._args, self._kwargs
                self._fn = self._args = self._kwargs = None
                self._state = RUNNING
            else:
                fn = None
        if fn is None:
            if state == CANCELLED and self.set_running_or_notify_cancel() is False:
                worker.tasks_cancelled += 1
            self._fn = self._args = self._kwargs = None
            return
        worker.running += 1
        try:
            result = fn(*args, **kwargs) if kwargs else fn(*args)
        except BaseException as exc:
            worker.running -= 1
            worker.tasks_failed += 1
            del fn, args, kwargs
            if not self._done_callbacks:
                worker.finishing()
            self.set_exception(exc)
            # Break a reference cycle with the exception 'exc'
            self = None
            return
        worker.running -= 1
        worker.tasks_run += 1
        del fn, args, kwargs
        if not self._done_callbacks:
            worker.finishing()
        # set_result, less its checks: a running future cannot be cancelled.
        with self._lock:
            self._result = result
            self._state = FINISHED
            for waiter in self._waiter_list or ():
                waiter.add_result(self)
            event = self._wake() if self._event is not None or self._cond is not None else None
        if event is not None:
            event.set()
        del event
        if self._done_callbacks:
            self._invoke_callbacks()

    def _notify_cancelled(self):
        """Tells the waiters in ``concurrent.futures.wait`` of a cancel; called with the lock held, state CANCELLED."""
        self._state = CANCELLED_AND_NOTIFIED
        for waiter in self._waiter_list or ():
            waiter.add_cancelled(self)

    def fail(self, exception):
        """Ends a call that will never run with `exception` (a broken executor).

        Returns what it ended, as (cancelled, failed): (0, 1) if it failed the
        call, (1, 0) for a call the user had cancelled that nobody had counted
        yet, (0, 0) for one that had started or been counted already.
        """
        self._fn = self._args = self._kwargs = None
        with self._lock:
            state = self._state
            if state == PENDING:
                self._state = RUNNING
            elif state == CANCELLED:
                self._notify_cancelled()
        if state == PENDING:
            self.set_exception(exception)
            return 0, 1
        return int(state == CANCELLED), 0

    def drop(self):
        """Cancels a call that will never run (shutdown with cancel_futures); whether it ended it.

        A call the user cancelled, not yet counted, is counted here (True).
        Its waiters in ``concurrent.futures.wait`` are told at once, since no
        worker will take it out of the queue to tell them.
        """
        self._fn = self._args = self._kwargs = None
        with self._lock:
            state = self._state
            if state == PENDING:
                self._state = CANCELLED
                event = self._wake()
            elif state != CANCELLED:
                return False
            else:
                event = None
            self._notify_cancelled()
        if event is not None:
            event.set()
        if state == PENDING:
            self._invoke_callbacks()
        return True
