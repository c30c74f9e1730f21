import logging
from collections.abc import Callable
from concurrent.futures import Executor, Future
from typing import Any, ClassVar, ParamSpec, TypeVar

from distributed import Worker, WorkerPlugin

__all__ = ["DaskThreadPoolExecutor", "ExecutorPlugin", "dask_setup"]

logger: logging.Logger

_P = ParamSpec("_P")
_T = TypeVar("_T")

class DaskThreadPoolExecutor(Executor):
    def __init__(
        self,
        max_workers: int | None = None,
        thread_name_prefix: str = "",
        initializer: Callable[..., object] | None = None,
        initargs: tuple[Any, ...] = (),
    ) -> None: ...
    def submit(self, fn: Callable[_P, _T], /, *args: _P.args, **kwargs: _P.kwargs) -> Future[_T]: ...
    def shutdown(self, wait: bool = True, *, cancel_futures: bool = False) -> None: ...

class ExecutorPlugin(WorkerPlugin):
    name: ClassVar[str]
    profile: bool | None
    def __init__(self, profile: bool | None = None) -> None: ...
    def setup(self, worker: Worker) -> None: ...
    def teardown(self, worker: Worker) -> None: ...

def dask_setup(worker: Worker) -> None: ...
