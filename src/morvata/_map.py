"""``Executor.map`` without a future per call: one job, cut into chunks that the workers claim in turn."""

import itertools
import time

from . import _morvata_runtime
from ._compat import CancelledError

_run_calls = _morvata_runtime.run_calls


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
    claimer, before ``done[k]`` is set; ``stop`` (an Event: a chunk's native
    loop reads it before every call) is only ever set.
    """

    # Largest chunk: large enough that claiming is a small cost.
    MAX_CHUNK = 256

    def __init__(self, fn, calls, workers, shared):
        self.fn = fn
        self.shared = shared
        n = len(calls)
        self.stop = _morvata_runtime.Event()  # set once cancelled; read by the runners before every call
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
        unclaimed, stopped = self.unclaimed, self.stop.is_set
        while not stopped():
            k = self.next_chunk()
            if k >= self.count:
                return
            calls = unclaimed.pop(k, None)
            if calls is not None:
                self._run_chunk(k, calls, worker)
                del calls

    def _run_chunk(self, k, calls, worker):
        worker.running += 1
        try:
            values, errors = _run_calls(self.fn, calls, self.stop)
        except BaseException as exc:  # the loop itself failed (out of memory): the map raises it
            worker.running -= 1
            self.error = exc
            self.done[k].set()
            raise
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
        return not self.stop.is_set() and bool(self.unclaimed)

    def fail(self, exception):
        """Ends the calls not started with `exception` (a broken executor): their results raise it."""
        self.error = exception
        return 0, self.drop()

    def drop(self):
        """Cancels every call not yet started; waiting readers are released. How many it cancelled."""
        self.stop.set()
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
                    raise CancelledError()
                self.outcomes[k] = None
                values, errors, calls = outcome
                ran_whole = len(values) == len(calls)
                del outcome, calls
                for i in range(len(values)):
                    if errors is not None and i in errors:
                        raise errors.pop(i)
                    yield _take(values, i)  # the iterator keeps no yielded result
                if not ran_whole:  # stopped by a cancellation
                    raise CancelledError()
        finally:
            self.cancel()
