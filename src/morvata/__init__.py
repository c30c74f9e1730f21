"""Queueing primitives and an executor for free-threaded CPython.

The queueing classes live in the native core, ``morvata._morvata_core``, and
are safe to call from many threads at once without the GIL. ``Executor`` runs
calls on worker threads over that core, as ``concurrent.futures`` does.
"""

from morvata._morvata_core import *  # noqa: F401,F403
from morvata._morvata_core import __all__ as _core_all
from morvata.executor import BrokenExecutor, Executor, ExecutorStats, WorkerStats

__all__ = list(_core_all) + ["Executor", "BrokenExecutor", "ExecutorStats", "WorkerStats"]
