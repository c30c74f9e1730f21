import concurrent.futures
from collections.abc import Callable, Iterable, Iterator
from concurrent.futures.thread import BrokenThreadPool
from dataclasses import dataclass
from typing import Any, ParamSpec, TypeVar

from ._future import Future

_P = ParamSpec("_P")
_T = TypeVar("_T")

__all__ = ["BrokenExecutor", "Executor", "ExecutorStats", "WorkerStats"]

class BrokenExecutor(BrokenThreadPool): ...

@dataclass(frozen=True, slots=True)
class WorkerStats:
    worker: int
    tasks_run: int
    idle_waits: int
    global_pulls: int
    inbox_arrivals: int
    global_queue_depth: int

@dataclass(frozen=True, slots=True)
class ExecutorStats:
    workers: tuple[WorkerStats, ...]
    @property
    def tasks_run(self) -> int: ...

class Executor(concurrent.futures.ThreadPoolExecutor):
    def __init__(
        self,
        max_workers: int | None = None,
        thread_name_prefix: str = "",
        initializer: Callable[..., object] | None = None,
        initargs: tuple[Any, ...] = (),
    ) -> None: ...
    def submit(self, fn: Callable[_P, _T], /, *args: _P.args, **kwargs: _P.kwargs) -> Future[_T]: ...
    def submit_to(self, worker: int, fn: Callable[_P, _T], /, *args: _P.args, **kwargs: _P.kwargs) -> Future[_T]: ...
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
