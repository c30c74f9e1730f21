# The core's own docstrings are only the text signatures (and one sentence
# for NativeWorkerPool): its contents are fixed. What each class and method
# does is documented here, for editors and type checkers, and in the README.
from typing import final

__all__ = ["ThreadPoolClosedError", "AtomicMetrics", "NativeWorkerPool", "FastChannel", "RawAsyncWaitGroup"]

class ThreadPoolClosedError(Exception):
    """Raised by what a closed ``NativeWorkerPool`` refuses: "Pool is closed" for a push,
    "Pool is closed and drained" for a ``pop_work`` that finds nothing left."""

@final
class AtomicMetrics:
    """Six lock-free unsigned 64-bit counters per worker, each on its own 64-byte line:
    ``active``, ``completed``, ``global_pull``, ``park``, ``injection_queue_depth`` and
    ``remote_schedule``.

    A pool given one with ``NativeWorkerPool.set_metrics`` records its own events in it;
    ``active`` and ``completed`` are for the code that runs the tasks. An index outside
    ``range(num_threads)`` is ignored by the updates and reads as 0.
    """

    def __new__(cls, num_threads: int) -> AtomicMetrics: ...
    def inc_active(self, index: int) -> None:
        """Adds 1 to worker `index`'s ``active``."""
    def dec_active(self, index: int) -> None:
        """Subtracts 1 from worker `index`'s ``active`` and adds 1 to its ``completed``."""
    def get_active(self, index: int) -> int:
        """Worker `index`'s ``active`` (0 out of range)."""
    def get_completed(self, index: int) -> int:
        """Worker `index`'s ``completed`` (0 out of range)."""
    def inc_global_pull(self, index: int) -> None:
        """Adds 1 to worker `index`'s ``global_pull``."""
    def get_global_pull(self, index: int) -> int:
        """Worker `index`'s ``global_pull``: tasks it moved from the global queue (0 out of range)."""
    def inc_park(self, index: int) -> None:
        """Adds 1 to worker `index`'s ``park``."""
    def get_park(self, index: int) -> int:
        """Worker `index`'s ``park``: the times it found nothing on an open pool (0 out of range)."""
    def set_injection_queue_depth(self, index: int, depth: int) -> None:
        """Stores `depth` as worker `index`'s ``injection_queue_depth``."""
    def get_injection_queue_depth(self, index: int) -> int:
        """Worker `index`'s ``injection_queue_depth``: the global queue's length it last saw (0 out of range)."""
    def inc_remote_schedule(self, index: int) -> None:
        """Adds 1 to worker `index`'s ``remote_schedule``."""
    def get_remote_schedule(self, index: int) -> int:
        """Worker `index`'s ``remote_schedule``: tasks placed in its inbox (0 out of range)."""

@final
class NativeWorkerPool:
    """The queueing core of a pool of `num_threads` workers whose threads are the caller's.

    One unbounded global queue, one inbox of 256 tasks per worker and one local deque
    per worker. It starts no threads and never waits: finding nothing is a result.
    """

    def __new__(cls, num_threads: int) -> NativeWorkerPool: ...
    def close(self) -> None:
        """Refuses new tasks from now on; what is queued is still handed out. Closing twice changes nothing."""
    def set_metrics(self, metrics: AtomicMetrics) -> None:
        """Records the pool's events in `metrics` (replacing any earlier one)."""
    def is_closed(self) -> bool:
        """Whether ``close()`` was called."""
    def is_drained(self) -> bool:
        """Whether no task is queued anywhere in the pool, closed or not (its queues are read one after another)."""
    def push_global(self, task: object) -> None:
        """Queues `task` (not ``None``) in the global queue, which any worker may take it from.

        ``ThreadPoolClosedError`` once the pool is closed.
        """
    def push_local(self, index: int, task: object) -> None:
        """Places `task` (not ``None``) in worker `index`'s inbox; a full inbox sends it to the global queue.

        ``RuntimeError`` for an index out of range, ``ThreadPoolClosedError`` once the pool is closed.
        """
    def pop_work(self, index: int) -> object | None:
        """Worker `index`'s next task, or ``None`` when there is none right now.

        Serves the worker's own deque first, refilled in a batch from the global queue, then
        its inbox. On a closed pool with nothing left for the worker, raises
        ``ThreadPoolClosedError`` ("Pool is closed and drained").
        """

@final
class FastChannel:
    """A first-in first-out channel of objects between any number of threads that never waits.

    Bounded to `maxsize` items, or unbounded for ``maxsize == 0``. After ``close()``
    sends raise ``RuntimeError`` ("Channel is closed"), and receivers get every queued
    item before they do too.
    """

    def __new__(cls, maxsize: int) -> FastChannel: ...
    def close(self) -> None:
        """Refuses further sends; queued items can still be received."""
    def is_closed(self) -> bool:
        """Whether ``close()`` was called."""
    def try_send(self, item: object) -> bool:
        """Queues `item`; ``False`` if the channel is full (the item is not kept)."""
    def try_recv(self) -> tuple[bool, object]:
        """Non-blocking receive: ``(True, item)``, or ``(False, None)`` when the channel is empty."""
    def qsize(self) -> int:
        """The number of items queued."""

@final
class RawAsyncWaitGroup:
    """A counter of outstanding work (Go's ``sync.WaitGroup.Add`` rules) with registered waiters.

    Waiters are ``(companion, future)`` pairs; the call that brings the counter to zero
    returns them, in registration order, for the caller to wake.
    """

    def __new__(cls) -> RawAsyncWaitGroup: ...
    def add(self, delta: int) -> list[tuple[object, object]] | None:
        """Adds `delta`; the waiters if the counter reached zero, else ``None``.

        ``RuntimeError`` if the counter would go below zero or overflow; it then stays as it was.
        """
    def done(self) -> list[tuple[object, object]] | None:
        """``add(-1)``."""
    def register_waiter(self, waiter: tuple[object, object]) -> bool:
        """Registers `waiter`; ``True`` (and nothing registered) if the counter is already zero."""
    def unregister_waiter(self, fut: object) -> bool:
        """Removes the waiter whose future is `fut` (by identity); ``False`` if a fall to zero took it first."""
