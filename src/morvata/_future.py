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

A ``Task`` is a future that carries its call. A thread that waits for a task
that has not started, while it is itself one of the workers of the task's
executor, claims the task and runs it in place instead of sleeping: a call
that waits on calls of its own executor then never waits for a worker that
may never come (every worker may be waiting the same way). Only the awaited
tasks themselves run in place, never other queued work: the waiter may hold a
lock that unrelated calls need. Choices made there:
- a waiter with a timeout runs the call in place while it has time left, and
  returns when the call ends: at most the call's own run past its timeout;
  with no time left (a timeout of 0, or passed) it does not start it;
- the call runs in the waiting worker's context, as any call on that worker
  would: the stdlib runs calls in their worker's context, never the
  submitter's;
- past half the recursion limit the waiter sleeps instead (``stack_has_room``).

Invariants:
- a task's call runs at most once: it is taken out under the lock by the
  thread that moves the state from PENDING to RUNNING (``_claim``);
- the per-worker counters (``_WorkerCounters`` in the executor) are written
  only by their own worker thread, in place runs included.
"""

import sys
import threading
import time
from concurrent.futures import _base

from . import _morvata_runtime

_allocate_lock = threading.RLock
_current_thread = threading.current_thread
_Event = _morvata_runtime.Event
_hand_over = _morvata_runtime.hand_over
_getframe = sys._getframe
_monotonic = time.monotonic

PENDING = _base.PENDING
RUNNING = _base.RUNNING
CANCELLED = _base.CANCELLED
CANCELLED_AND_NOTIFIED = _base.CANCELLED_AND_NOTIFIED
FINISHED = _base.FINISHED
_DONE = frozenset((CANCELLED, CANCELLED_AND_NOTIFIED, FINISHED))
_CANCELLED = frozenset((CANCELLED, CANCELLED_AND_NOTIFIED))
LOGGER = _base.LOGGER


def current_worker(owner):
    """The counters of the current thread if it is a worker of `owner` (an executor's shared state), else None."""
    thread = _current_thread()
    if getattr(thread, "morvata_shared", None) is owner:
        return thread.morvata_worker
    return None


def stack_has_room():
    """Whether the current thread may run one more call in place.

    A chain of calls that each wait on the next (a -> b -> c ...) runs in
    place one level deeper per call; past half the recursion limit the
    waiter sleeps instead, so that the chain never ends in RecursionError.
    """
    try:
        _getframe(sys.getrecursionlimit() // 2)
    except ValueError:
        return True
    return False


class _WaiterList(list):
    """The ``_waiters`` of a task: notices when a worker of its executor starts waiting through it.

    ``concurrent.futures.wait`` and ``as_completed`` make a waiter, append it
    to every future's ``_waiters`` (holding every future's lock), then sleep
    on the waiter's event once the locks are released. When that thread is
    a worker of the task's executor, the event is replaced by one that first
    runs the awaited tasks that have not started (``_HelpingEvent``). The
    swap happens before any future can set the event: setting it takes a
    future's lock, which the waiting thread still holds.
    """

    __slots__ = ("task",)

    def __init__(self, task):
        super().__init__()
        self.task = task

    def append(self, waiter):
        super().append(waiter)
        task = self.task
        if task._state == PENDING and current_worker(task._owner) is not None:
            event = waiter.event
            if type(event) is not _HelpingEvent:
                event = waiter.event = _HelpingEvent()
            event.tasks.append(task)


class _HelpingEvent:
    """A waiter's event that, waited on by a worker, first runs the awaited tasks that have not started.

    Set, cleared and tested like ``threading.Event``; its wait sleeps on a
    futex. ``tasks`` is appended to only by the waiting thread, before it waits.
    """

    __slots__ = ("_event", "tasks", "_tried")

    def __init__(self):
        self._event = _Event()
        self.tasks = []
        # How many of `tasks` were tried: a task tried is done, running
        # elsewhere or out of reach, and never pending again (as_completed
        # waits many times on one event).
        self._tried = 0

    def set(self):
        self._event.set()

    def clear(self):
        self._event.clear()

    def is_set(self):
        return self._event.is_set()

    def wait(self, timeout=None):
        end = None if timeout is None else _monotonic() + timeout
        tasks = self.tasks
        while self._tried < len(tasks):
            if self._event.is_set():
                return True
            if end is not None and _monotonic() >= end:
                break
            task = tasks[self._tried]
            self._tried += 1
            task._run_here()
            del task
        if end is None:
            return self._event.wait()
        return self._event.wait(max(0.0, end - _monotonic()))


class Future(_base.Future):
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
        """Wakes the threads waiting in result(); called with the lock held."""
        if self._event is not None:
            self._event.set()
        if self._cond is not None:
            self._cond.notify_all()

    def _invoke_callbacks(self):
        for callback in self._done_callbacks or ():
            try:
                callback(self)
            except Exception:
                LOGGER.exception("exception calling callback for %r", self)

    def _run_here(self):
        """Runs the call on this thread if it may (see Task); whether it did."""
        return False

    def __repr__(self):
        name = "Future" if type(self) is Task else self.__class__.__name__
        with self._lock:
            state = _base._STATE_TO_DESCRIPTION_MAP[self._state]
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
            self._wake()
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
        if timeout is None or timeout > 0:
            self._run_here()
        with self._lock:
            state = self._state
            if state in _DONE or (timeout is not None and timeout <= 0):
                return state
            event = self._event
            if event is None:
                event = self._event = _Event()
        event.wait(timeout)
        with self._lock:
            return self._state

    def result(self, timeout=None):
        """The call's return value, waiting up to `timeout` seconds for it."""
        # A finished future never changes again, and its result was stored
        # before its state: a future seen finished can be read unlocked.
        if self._state == FINISHED and self._exception is None:
            return self._result
        try:
            state = self._wait_done(timeout)
            if state in _CANCELLED:
                raise _base.CancelledError()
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
            raise _base.CancelledError()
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
                raise _base.InvalidStateError("{}: {!r}".format(self._state, self))
            self._result = result
            self._state = FINISHED
            for waiter in self._waiter_list or ():
                waiter.add_result(self)
            self._wake()
        self._invoke_callbacks()

    def set_exception(self, exception):
        with self._lock:
            if self._state in _DONE:
                raise _base.InvalidStateError("{}: {!r}".format(self._state, self))
            self._exception = exception
            self._state = FINISHED
            for waiter in self._waiter_list or ():
                waiter.add_exception(self)
            self._wake()
        self._invoke_callbacks()


class Task(Future):
    """A future that carries its own call, so the executor queues one object.

    `owner` is the executor's shared state: a thread that waits on the task
    and is one of that executor's workers runs it in place if it has not
    started (``_run_here``).
    """

    def __init__(self, fn, args, kwargs, owner):
        self._lock = _allocate_lock()
        # The worker drops these once the call has run; made here, they are
        # handed over so that its drop costs no lock on this thread's queue.
        self._fn = _hand_over(fn)
        self._args = _hand_over(args)
        self._kwargs = _hand_over(kwargs) if kwargs else None
        self._owner = owner

    def _new_waiter_list(self):
        return _WaiterList(self)

    def _claim(self):
        """Moves a pending task to running and takes its call out; None if it is not pending."""
        with self._lock:
            if self._state != PENDING:
                return None
            call = (self._fn, self._args, self._kwargs)
            self._fn = self._args = self._kwargs = None
            self._state = RUNNING
        return call

    def run(self, worker):
        """Runs the call on the worker whose counters are `worker`; the worker loop's entry.

        A task already claimed by a waiter, or ended, is skipped; a cancelled
        one is reported cancelled to its waiters.
        """
        with self._lock:
            state = self._state
            if state == PENDING:
                call = (self._fn, self._args, self._kwargs)
                self._fn = self._args = self._kwargs = None
                self._state = RUNNING
            else:
                call = None
        if call is None:
            if state == CANCELLED and self.set_running_or_notify_cancel() is False:
                worker.tasks_cancelled += 1
            self._fn = self._args = self._kwargs = None
            return
        self._execute(call, worker, True)

    def _run_here(self):
        if self._state != PENDING:
            return False
        worker = current_worker(self._owner)
        if worker is None or not stack_has_room():
            return False
        call = self._claim()
        if call is None:
            return False
        worker.inline_runs += 1
        self._execute(call, worker, False)
        return True

    def _execute(self, call, worker, last):
        """Runs the call into the future on `worker`.

        `last`: the worker goes back to its queues next (not a call run in
        place by a waiter), so it announces itself idle as the outcome is
        published, unless done callbacks are still to run on it.
        """
        fn, args, kwargs = call
        del call
        worker.running += 1
        try:
            result = fn(*args, **kwargs) if kwargs else fn(*args)
        except BaseException as exc:
            worker.running -= 1
            worker.tasks_failed += 1
            del fn, args, kwargs
            if last and not self._done_callbacks:
                worker.finishing()
            self.set_exception(exc)
            # Break a reference cycle with the exception 'exc'
            self = None
            return
        worker.running -= 1
        worker.tasks_run += 1
        del fn, args, kwargs
        if last and not self._done_callbacks:
            worker.finishing()
        # set_result, less its checks: a running future cannot be cancelled.
        with self._lock:
            self._result = result
            self._state = FINISHED
            for waiter in self._waiter_list or ():
                waiter.add_result(self)
            if self._event is not None or self._cond is not None:
                self._wake()
        if self._done_callbacks:
            self._invoke_callbacks()

    def fail(self, exception):
        """Ends a call that will never run with `exception` (a broken executor)."""
        self._fn = self._args = self._kwargs = None
        if self.set_running_or_notify_cancel():
            self.set_exception(exception)

    def drop(self):
        """Cancels a call that will never run (shutdown with cancel_futures); whether it ended it.

        Its waiters in ``concurrent.futures.wait`` are told at once, since no
        worker will take it out of the queue to tell them.
        """
        self._fn = self._args = self._kwargs = None
        with self._lock:
            state = self._state
            if state == PENDING:
                self._state = CANCELLED
                self._wake()
            elif state != CANCELLED:
                return False
        self.set_running_or_notify_cancel()
        if state == PENDING:
            self._invoke_callbacks()
        return state == PENDING
