import concurrent.futures
from collections.abc import Callable, Iterable, Iterator
from concurrent.futures.thread import BrokenThreadPool
from typing import Any, Final, ParamSpec, TypeVar

from ._future import Future

_P = ParamSpec("_P")
_T = TypeVar("_T")

__all__: Final[list[str]]

class BrokenExecutor(BrokenThreadPool): ...

class WorkerStats:
    worker: int
    tasks_run: int
    idle_waits: int
    global_pulls: int
    inbox_arrivals: int
    global_queue_depth: int
    def __init__(
        self,
        worker: int,
        tasks_run: int,
        idle_waits: int,
        global_pulls: int,
        inbox_arrivals: int,
        global_queue_depth: int,
    ) -> None: ...

class ExecutorStats:
    workers: tuple[WorkerStats, ...]
    def __init__(self, workers: tuple[WorkerStats, ...]) -> None: ...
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
