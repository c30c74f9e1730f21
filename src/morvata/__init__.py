"""Queueing primitives, an executor, channels and wait groups for free-threaded CPython.

The queueing classes live in the native core, ``morvata._morvata_core``, and
are safe to call from many threads at once without the GIL. ``Executor`` runs
calls on worker threads over that core, as ``concurrent.futures`` does;
``Channel`` (with ``select`` and ``select_async`` over several channels),
``WaitGroup`` and ``AsyncWaitGroup`` wait for threads and for coroutines.
"""

# The package's version; the build reads it from this line.
__version__ = "0.1.0"

from morvata._morvata_core import *  # noqa: F403
from morvata._morvata_core import __all__ as _core_all
from morvata.channel import Channel, ChannelClosed, ChannelStatistics, select, select_async
from morvata.executor import BrokenExecutor, Executor, ExecutorStats, WorkerStats
from morvata.wait_group import AsyncWaitGroup, WaitGroup

__all__ = list(_core_all) + [
    "Executor",
    "BrokenExecutor",
    "ExecutorStats",
    "WorkerStats",
    "Channel",
    "ChannelClosed",
    "ChannelStatistics",
    "select",
    "select_async",
    "WaitGroup",
    "AsyncWaitGroup",
]
