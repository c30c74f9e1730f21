import concurrent.futures
from collections.abc import Callable, Iterable, Iterator
from concurrent.futures.thread import BrokenThreadPool
from dataclasses import dataclass
from typing import Any, Literal, ParamSpec, SupportsIndex, TypeVar

from . import _morvata_runtime
from ._group import TaskGroup

_P = ParamSpec("_P")
_T = TypeVar("_T")

__all__ = ["BrokenExecutor", "Executor", "ExecutorStats", "WorkerStats"]

class BrokenExecutor(BrokenThreadPool): ...

@dataclass(frozen=True, slots=True)
class WorkerStats:
    worker: int
    spare: bool
    tasks_run: int
    tasks_failed: int
    tasks_cancelled: int
    running: int
    blocked: bool
    queued: int
    sleeps: int

@dataclass(frozen=True, slots=True)
class ExecutorStats:
    workers: tuple[WorkerStats, ...]
    submitted: int
    queued: int
    running: int
    tasks_run: int
    tasks_failed: int
    tasks_cancelled: int
    blocked: int
    spares: int
    spares_parked: int
    threads: int
    largest: int
    max_workers: int
    state: Literal["running", "shutting down", "terminated", "broken"]

class Executor(_morvata_runtime.Intake, concurrent.futures.ThreadPoolExecutor):
    def __init__(
        self,
        max_workers: int | None = None,
        thread_name_prefix: str = "",
        initializer: Callable[..., object] | None = None,
        initargs: tuple[Any, ...] = (),
    ) -> None: ...
    def submit(self, fn: Callable[_P, _T], /, *args: _P.args, **kwargs: _P.kwargs) -> concurrent.futures.Future[_T]: ...
    def submit_to(
        self, worker: SupportsIndex, fn: Callable[_P, _T], /, *args: _P.args, **kwargs: _P.kwargs
    ) -> concurrent.futures.Future[_T]: ...
    def group(self) -> TaskGroup: ...
    def map(
        self,
        fn: Callable[..., _T],
        *iterables: Iterable[Any],
        timeout: float | None = None,
        chunksize: int = 1,
        buffersize: int | None = None,
    ) -> Iterator[_T]: ...
    def shutdown(self, wait: bool = True, *, cancel_futures: bool = False) -> None: ...
    def stats(self) -> ExecutorStats: ...
