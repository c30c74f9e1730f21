from ._group import TaskGroup as TaskGroup
from ._morvata_core import AtomicMetrics as AtomicMetrics
from ._morvata_core import FastChannel as FastChannel
from ._morvata_core import NativeWorkerPool as NativeWorkerPool
from ._morvata_core import RawAsyncWaitGroup as RawAsyncWaitGroup
from ._morvata_core import ThreadPoolClosedError as ThreadPoolClosedError
from .channel import Channel as Channel
from .channel import ChannelClosed as ChannelClosed
from .channel import ChannelStatistics as ChannelStatistics
from .channel import select as select
from .channel import select_async as select_async
from .executor import BrokenExecutor as BrokenExecutor
from .executor import Executor as Executor
from .executor import ExecutorStats as ExecutorStats
from .executor import WorkerStats as WorkerStats
from .wait_group import AsyncWaitGroup as AsyncWaitGroup
from .wait_group import WaitGroup as WaitGroup

__version__: str
__all__ = [
    "ThreadPoolClosedError",
    "AtomicMetrics",
    "NativeWorkerPool",
    "FastChannel",
    "RawAsyncWaitGroup",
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
