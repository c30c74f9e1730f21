from typing import Final

from ._morvata_core import (
    AtomicMetrics as AtomicMetrics,
    FastChannel as FastChannel,
    NativeWorkerPool as NativeWorkerPool,
    RawAsyncWaitGroup as RawAsyncWaitGroup,
    ThreadPoolClosedError as ThreadPoolClosedError,
)
from .channel import Channel as Channel, ChannelClosed as ChannelClosed
from .wait_group import AsyncWaitGroup as AsyncWaitGroup, WaitGroup as WaitGroup
from .executor import (
    BrokenExecutor as BrokenExecutor,
    Executor as Executor,
    ExecutorStats as ExecutorStats,
    WorkerStats as WorkerStats,
)

__all__: Final[list[str]]
