"""A ``concurrent.futures.Future`` that costs little until somebody waits on it.

The stock future builds a ``threading.Condition`` in its constructor (most of
its cost) and waits on it in ``result()``, which on this interpreter stalls
behind the contended-lock back-off of every ``threading`` lock. This one
guards its state with one plain lock, held only for a few steps, and a
thread that must wait sleeps on a futex event made at that moment.

``concurrent.futures.wait`` and ``as_completed`` lock futures through their
``_condition`` attribute; here that is a condition built on the same lock,
made on first use, so those functions see the same atomic steps.
"""

import threading
from concurrent.futures import _base

from . import _morvata_runtime

_allocate_lock = threading.Lock
_Event = _morvata_runtime.Event
_hand_over = _morvata_runtime.hand_over

PENDING = _base.PENDING
RUNNING = _base.RUNNING
CANCELLED = _base.CANCELLED
CANCELLED_AND_NOTIFIED = _base.CANCELLED_AND_NOTIFIED
FINISHED = _base.FINISHED
_DONE = frozenset((CANCELLED, CANCELLED_AND_NOTIFIED, FINISHED))
_CANCELLED = frozenset((CANCELLED, CANCELLED_AND_NOTIFIED))
LOGGER = _base.LOGGER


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
            waiters = self.__dict__.setdefault("_waiter_list", [])
        return waiters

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

    def __repr__(self):
        with self._lock:
            if self._state == FINISHED:
                if self._exception:
                    return "<%s at %#x state=%s raised %s>" % (
                        self.__class__.__name__,
                        id(self),
                        _base._STATE_TO_DESCRIPTION_MAP[self._state],
                        self._exception.__class__.__name__,
                    )
                return "<%s at %#x state=%s returned %s>" % (
                    self.__class__.__name__,
                    id(self),
                    _base._STATE_TO_DESCRIPTION_MAP[self._state],
                    self._result.__class__.__name__,
                )
            return "<%s at %#x state=%s>" % (
                self.__class__.__name__,
                id(self),
                _base._STATE_TO_DESCRIPTION_MAP[self._state],
            )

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

    def cancelled(self):
        with self._lock:
            return self._state in _CANCELLED

    def running(self):
        with self._lock:
            return self._state == RUNNING

    def done(self):
        with self._lock:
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
    """A future that carries its own call, so the pool queues one object."""

    def __init__(self, fn, args, kwargs):
        self._lock = _allocate_lock()
        # The worker drops these once the call has run; made here, they are
        # handed over so that its drop costs no lock on this thread's queue.
        self._fn = _hand_over(fn)
        self._args = _hand_over(args)
        self._kwargs = _hand_over(kwargs) if kwargs else None

    def run(self):
        """Runs the call into the future; the call and its arguments are dropped first."""
        fn, args, kwargs = self._fn, self._args, self._kwargs
        self._fn = self._args = self._kwargs = None
        if not self.set_running_or_notify_cancel():
            return
        try:
            result = fn(*args, **kwargs) if kwargs else fn(*args)
        except BaseException as exc:
            self.set_exception(exc)
            # Break a reference cycle with the exception 'exc'
            self = None
            return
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
        """Cancels a call that will never run (shutdown with cancel_futures)."""
        self._fn = self._args = self._kwargs = None
        self.cancel()
