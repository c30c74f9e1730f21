"""``TaskGroup``: structured concurrency for an executor's calls.

::

    with executor.group() as g:
        futures = [g.submit(f, x) for x in xs]
    # every member has finished here

The block does not end while a member is unfinished. The first member that
fails (raises anything but a cancellation, below) starts the
group's shutdown: every member that has not started is cancelled, the ones
running are waited for, and the block raises a ``BaseExceptionGroup`` of the
failures (an ``ExceptionGroup`` when they are all ``Exception``). The
semantics are ``asyncio.TaskGroup``'s, less what threads cannot do (cancel a
running call, interrupt the body):

- The body's own exception starts the shutdown too, and is the group's last
  failure; a ``KeyboardInterrupt`` or ``SystemExit`` (from the body or from a
  member) propagates as itself, once the members have finished, instead of
  the group of failures.
- A call cannot be interrupted, so the body learns of the shutdown at its
  next ``g.submit``, which raises ``RuntimeError`` ("is shutting down"):
  that refusal is the group's way of cancelling the body, and it is not a
  failure of its own (as asyncio's cancellation of the parent task is not).
  A member whose own ``g.submit`` is refused is counted as cancelled.
- A cancelled member (``future.cancel()``, or the shutdown) is not a failure,
  and neither is one that ends in ``CancelledError`` (it waited for a future
  that was cancelled) or in any group's refusal: as asyncio's members that
  end in cancellation, it neither starts the shutdown nor is reported.
- A body that ends in another group's refusal or in ``CancelledError`` (a
  nested group's body refused by the outer group, a wait on a member the
  shutdown cancelled) shuts the group down too, but is not a failure: once
  the members have finished, the group raises its failures if it has any,
  and otherwise lets that exception propagate, as asyncio's cancellation of
  a body crosses its nested groups.
- Members may add members (``g.submit`` from a call of the group) while the
  group waits for them at the end of the block; once the last member has
  finished and the block has ended, ``g.submit`` raises ``RuntimeError``
  ("is finished"), as it does before the block is entered ("has not been
  entered").
- An interrupt while the block waits for its members (a second Ctrl-C)
  cancels what has not started and propagates at once.
- A group entered by a running member (on the thread that runs it) is that
  member's child: the parent's shutdown shuts the child down too (its
  members not started are cancelled, its body's next ``g.submit`` is
  refused), and a child shut down that way, with no failures of its own,
  raises ``CancelledError`` at the end of its block, so the member ends in
  cancellation rather than running on: asyncio's cancellation of a running
  member, at the points where a thread can take it.

The failures are listed in the order their members were submitted, the
body's last. The group waits for its members through their futures, one at a
time (``Future.exception()``): a group used inside a call running on the
same executor waits as any call that waits on its executor's futures does,
so it finishes at every ``max_workers``, 1 included.

Invariants:
- every member is in ``_members`` (in submission order) from the moment its
  future exists until the group has finished; the group finishes only when
  the block has ended, every member is done and no ``g.submit`` is between
  its check and its append (``_reserved`` is 0), all seen under ``_lock``;
- a member added once the shutdown has begun is cancelled by the thread that
  added it (the shutdown cancelled the members it saw under ``_lock``);
- ``_aborting`` only ever goes from False to True, under ``_lock``;
- a child is in its parent's ``_children`` from its ``__enter__`` until its
  block has ended; it adds itself before it looks at the parent's
  ``_aborting``, and a shutdown sets ``_aborting`` before it looks at
  ``_children``, so a child entered during a shutdown is shut down by one of
  the two (at worst by both; a shutdown happens once). No two groups' locks
  are ever held at once.
"""

import sys
import threading
import time
from concurrent.futures import CancelledError

__all__ = ["TaskGroup"]

_NEW, _ENTERED, _EXITING, _FINISHED = range(4)
# The group whose member this thread is running, if any: a group entered
# there is that group's child.
_running = threading.local()
# What propagates as itself rather than inside the group of failures.
_BASE_ERRORS = (KeyboardInterrupt, SystemExit)


class TaskGroup:
    """A group of calls on one executor that ends only when every member has.

    Made by ``Executor.group()`` (or ``TaskGroup(executor)`` for any
    ``concurrent.futures.Executor`` whose calls run in this interpreter: not
    a process or interpreter pool), entered once with ``with``::

        with ex.group() as g:
            futures = [g.submit(f, x) for x in xs]

    The first member that fails cancels the members not started; the block
    waits for the running ones, then raises an ``ExceptionGroup`` of the
    failures (``KeyboardInterrupt`` and ``SystemExit`` propagate as
    themselves). Cancelled members are not failures. Once the group is
    shutting down, ``g.submit`` raises ``RuntimeError``, which ends the body
    without being a failure, and the groups its running members have entered
    are shut down too. The full rules: the ``morvata._group`` module's
    documentation.
    """

    # Weakly referenceable, as asyncio.TaskGroup is.
    __slots__ = (
        "_executor",
        "_lock",
        "_state",
        "_aborting",
        "_members",
        "_reserved",
        "_parent",
        "_children",
        "_cancelled",
        "__weakref__",
    )

    def __init__(self, executor):
        """A group, not yet entered, whose members are calls submitted to `executor`."""
        self._executor = executor
        self._lock = threading.Lock()  # guards every field below
        self._state = _NEW
        self._aborting = False
        self._members = []  # every member's future, in submission order; None once finished
        self._reserved = 0  # g.submit calls between their check and their append
        self._parent = None  # the group of the member that entered this one (set by __enter__)
        # The groups entered by this group's running members: added and
        # discarded by the children themselves (a set's own operations are
        # atomic; the group's lock stays off the path of every nested group).
        self._children = set()
        self._cancelled = False  # shut down by the parent's shutdown

    def __repr__(self):
        members = self._members or ()
        info = []
        unfinished = sum(not f.done() for f in members)
        if unfinished:
            info.append(f"tasks={unfinished}")
        errors = sum(self._failure(f) is not None for f in members if f.done())
        if errors:
            info.append(f"errors={errors}")
        if self._aborting:
            info.append("cancelling")
        elif self._state != _NEW:
            info.append("entered")
        return "<TaskGroup%s>" % "".join(" " + i for i in info)

    def __enter__(self):
        with self._lock:
            if self._state != _NEW:
                raise RuntimeError(f"TaskGroup {self!r} has already been entered")
            self._state = _ENTERED
        parent = getattr(_running, "group", None)
        if parent is not None:
            self._parent = parent
            parent._children.add(self)
            # Looked at after the add: a shutdown that begins later sees this
            # child among the children, one that began before is seen here.
            if parent._aborting:
                self._abort(cancelled=True)
        return self

    def submit(self, fn, /, *args, **kwargs):
        """Submits ``fn(*args, **kwargs)`` to the executor as a member of the group; its future.

        Raises ``RuntimeError`` outside the block (before it is entered, and
        once it has finished) and once the group is shutting down.
        """
        return self._add(self._executor.submit, (), fn, args, kwargs)

    def submit_to(self, worker, fn, /, *args, **kwargs):
        """As ``submit``, through the executor's ``submit_to(worker, ...)``: that worker runs it."""
        return self._add(self._executor.submit_to, (worker,), fn, args, kwargs)

    def _add(self, submit, where, fn, args, kwargs):
        with self._lock:
            state, aborting = self._state, self._aborting
            if state != _NEW and state != _FINISHED and not aborting:
                self._reserved += 1
        if state == _NEW:
            raise RuntimeError(f"TaskGroup {self!r} has not been entered")
        if state == _FINISHED:
            raise RuntimeError(f"TaskGroup {self!r} is finished")
        if aborting:
            # Made by a helper: a local here would hold the refusal in a cycle with its traceback.
            raise self._refusal()
        try:
            future = submit(*where, self._run, fn, args, kwargs)
        except BaseException:
            with self._lock:
                self._reserved -= 1
            raise
        with self._lock:
            self._reserved -= 1
            self._members.append(future)
            aborting = self._aborting
        if aborting:
            future.cancel()
        return future

    def _refusal(self):
        """The error of a ``g.submit`` once the group is shutting down."""
        refusal = RuntimeError(f"TaskGroup {self!r} is shutting down")
        refusal._refused_by = self  # how the group tells its own refusal from a failure
        return refusal

    def _run(self, fn, args, kwargs):
        """A member's call, on the thread that runs it: a failure starts the
        shutdown before the member's future ends, so whoever sees the future
        fail finds the group shutting down."""
        outer = getattr(_running, "group", None)
        _running.group = self
        try:
            return fn(*args, **kwargs)
        except BaseException as exc:
            if not self._aborting and not _cancellation(exc):
                self._abort()
            raise
        finally:
            _running.group = outer

    def _leave_parent(self):
        parent, self._parent = self._parent, None
        if parent is not None:
            parent._children.discard(self)

    def _failure(self, future):
        """The exception a done member failed with, or None (it returned, was cancelled or refused)."""
        if future.cancelled():
            return None
        exc = future.exception()
        if _cancellation(exc):
            return None
        return exc

    def _refused(self, exc):
        """Whether `exc` is this group's refusal of a ``g.submit`` (its way of cancelling a body or member)."""
        return type(exc) is RuntimeError and getattr(exc, "_refused_by", None) is self

    def _abort(self, cancelled=False):
        """Starts the shutdown: cancels every member that has not started, and shuts the children down.

        `cancelled`: by the parent's shutdown.
        """
        with self._lock:
            if cancelled:
                self._cancelled = True
            if self._aborting:
                return
            self._aborting = True
            members = list(self._members or ())
            children = list(self._children)
        for future in members:
            future.cancel()
        for child in children:
            child._abort(cancelled=True)

    def _wait_members(self):
        """Waits for every member, including those added meanwhile; marks the group finished."""
        waited = 0
        while True:
            with self._lock:
                members = self._members
                if waited == len(members):
                    if not self._reserved:
                        self._state = _FINISHED
                        self._members = None
                        return members
                    pending = ()
                else:
                    pending = members[waited:]
                    waited = len(members)
            del members
            if not pending:
                # A g.submit from outside the group's calls is between its
                # check and its append: it takes no longer than a submit.
                time.sleep(0)
            for future in pending:
                # Through the future: a waiter on the executor's own worker
                # waits as any such waiter does (see the module docstring).
                try:
                    future.exception()
                except CancelledError:
                    pass
            del pending

    def __exit__(self, exc_type, exc, tb):
        try:
            return self._exit(exc)
        finally:
            # A child until here: the parent's shutdown reaches it while it waits.
            self._leave_parent()
            del exc, tb  # this frame is in the traceback of what propagates

    def _exit(self, exc):
        with self._lock:
            self._state = _EXITING
        body_error = None
        if exc is not None and not self._refused(exc):
            self._abort()
            if not _cancellation(exc):
                body_error = exc
        try:
            members = self._wait_members()
        except BaseException:
            # Interrupted while waiting: what has not started is cancelled, and
            # the group takes no more members.
            self._abort()
            with self._lock:
                self._state = _FINISHED
                self._members = None
            raise
        errors = []
        for future in members:
            failure = self._failure(future)
            if failure is not None:
                errors.append(failure)
            del failure
        del members
        if isinstance(body_error, _BASE_ERRORS):
            return False  # the body's own interrupt propagates as it is
        for failure in errors:
            if isinstance(failure, _BASE_ERRORS):
                try:
                    raise failure
                finally:
                    failure = errors = body_error = None
        if body_error is not None:
            errors.append(body_error)
        if errors:
            try:
                raise BaseExceptionGroup("unhandled errors in a TaskGroup", errors) from None
            finally:
                errors = body_error = exc = None
        # Nothing failed. Another group's refusal or a CancelledError of the
        # body propagates; a shutdown by the parent's ends the block in
        # CancelledError; the body's own refusal was the shutdown's doing.
        if exc is not None and not self._refused(exc):
            return False
        if self._cancelled:
            raise CancelledError
        return exc is not None


def _cancellation(exc):
    """Whether `exc` is a cancellation rather than a failure: a group's refusal of
    ``g.submit`` (its way of cancelling a body or member) or a ``CancelledError``."""
    if exc is None:
        return False
    if isinstance(exc, CancelledError) or (type(exc) is RuntimeError and hasattr(exc, "_refused_by")):
        return True
    asyncio = sys.modules.get("asyncio")  # its CancelledError exists only once it is imported
    return asyncio is not None and isinstance(exc, asyncio.CancelledError)
