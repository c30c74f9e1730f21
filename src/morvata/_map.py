"""``Executor.map`` without a future per call: one job whose calls the workers start in order.

The calls live in a native ``MapCalls`` (map_runner.cpp states its
invariants): each runner takes the next call with one atomic step and runs
it, holding no other call meanwhile, so calls start in order on whichever
worker comes free, as they would with a future per call. Each call's outcome
is published on its own: the reader yields result i as soon as call i has
ended, and a timeout yields exactly what ended before it.
"""

import time

from . import _morvata_runtime
from ._compat import CancelledError

_MapCalls = _morvata_runtime.MapCalls


class _MapJob:
    """One map() call, queued once per runner (up to one per worker); the reader is ``results``.

    ``calls`` is the native job; ``error`` is written once (a broken
    executor) before the calls are cancelled, and read by the reader after
    it found a call cancelled.
    """

    def __init__(self, fn, iterables, shared):
        self.shared = shared
        self.calls = _MapCalls(fn, iterables)  # reads the iterables to the end, as zip() would
        self.count = len(self.calls)
        self.error = None  # BrokenExecutor, once the executor broke before every call ran
        # Listed until every call is taken, so that a shutdown(cancel_futures=True)
        # finds the calls not started even when no runner is left in a queue
        # (_Shared.drain).
        if self.count:
            shared.maps[self] = None

    def run(self, worker):
        """Runs calls until every call is taken; called by a worker as its task."""
        run = self.calls.run
        worker.running += 1
        try:
            more = True
            while more:
                returned, raised, cancelled, more = run()
                worker.tasks_run += returned
                worker.tasks_failed += raised
                worker.tasks_cancelled += cancelled
        finally:
            worker.running -= 1
        self.shared.maps.pop(self, None)  # every call is taken

    def claimable(self):
        """Whether a runner may start on it for a worker that waits on it: calls are left."""
        return self.calls.claimable()

    def fail(self, exception):
        """Ends the calls not started with `exception` (a broken executor): their results raise it."""
        self.error = exception
        return 0, self.drop()

    def drop(self):
        """Cancels every call not yet started; a waiting reader is released. How many it cancelled."""
        dropped = self.calls.cancel()
        self.shared.maps.pop(self, None)
        return dropped

    def cancel(self):
        self.shared.count_cancelled(self.drop())

    def results(self, end_time):
        """The calls' results in order; `end_time` (monotonic) bounds the whole iteration.

        A wait for a call tells the executor (``_Shared.block``), as a wait
        on a future does.
        """
        shared, calls, count = self.shared, self.calls, self.count
        position, settle, ended = calls.position, calls.settle, calls.ended
        try:
            while True:
                # The outcomes ready, straight from the native iterator (a
                # call's exception is raised through here); then the call
                # it stopped at, if any.
                yield from calls
                i = position()
                if i == count:
                    return
                state = settle(i)
                if not state:
                    timeout = None if end_time is None else max(0.0, end_time - time.monotonic())
                    if timeout != 0.0:
                        shared.block(timeout, self)
                        try:
                            calls.wait(i, timeout)
                        finally:
                            shared.unblock()
                    state = ended(i)
                    if not state:
                        raise TimeoutError()
                if state == 2:  # cancelled before it started, or failed with a broken executor
                    if self.error is not None:
                        raise self.error
                    raise CancelledError()
        finally:
            self.cancel()
