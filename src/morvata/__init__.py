"""An executor, channels and wait groups for free-threaded CPython.

``Executor`` runs calls on worker threads, as ``concurrent.futures`` does, on
the runtime module ``morvata._morvata_runtime``: one shared ``Channel`` of
calls plus an inbox per worker, an ``IdleSet`` where idle workers park on
their own futexes, and the ``Event`` and ``WaitGroup`` that its futures and
its shutdown wait on; ``TaskGroup`` (``Executor.group()``) gathers calls
into a block that ends once they have. ``Channel`` (with ``select`` and
``select_async`` over several channels), ``WaitGroup`` and ``AsyncWaitGroup``
wait for threads and for coroutines on the same runtime module. All of these
work in subinterpreters (``concurrent.interpreters``) too.

The native core ``morvata._morvata_core`` holds the lower-level queueing
classes (``NativeWorkerPool``, ``AtomicMetrics``, ``FastChannel``,
``RawAsyncWaitGroup`` and ``ThreadPoolClosedError``); nothing above uses it.
It is loaded on first use of one of its names, and only in the main
interpreter: it refuses subinterpreters.
"""

# The package's version; the build reads it from this line.
__version__ = "0.1.0"

from morvata._group import TaskGroup
from morvata.channel import Channel, ChannelClosed, ChannelStatistics, select, select_async
from morvata.executor import BrokenExecutor, Executor, ExecutorStats, WorkerStats
from morvata.wait_group import AsyncWaitGroup, WaitGroup

# The core's names, in the core's order; each is loaded from the core on
# first access (module __getattr__), so that importing the package does not
# load the core.
_CORE_NAMES = ("ThreadPoolClosedError", "AtomicMetrics", "NativeWorkerPool", "FastChannel", "RawAsyncWaitGroup")

__all__ = [
    *_CORE_NAMES,
    "Executor",
    "BrokenExecutor",
    "ExecutorStats",
    "WorkerStats",
    "TaskGroup",
    "Channel",
    "ChannelClosed",
    "ChannelStatistics",
    "select",
    "select_async",
    "WaitGroup",
    "AsyncWaitGroup",
]


def __getattr__(name):
    if name in _CORE_NAMES:
        from morvata import _morvata_core

        value = getattr(_morvata_core, name)
        globals()[name] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(_CORE_NAMES))
