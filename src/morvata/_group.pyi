import concurrent.futures
from collections.abc import Callable
from types import TracebackType
from typing import ParamSpec, Self, SupportsIndex, TypeVar

_P = ParamSpec("_P")
_T = TypeVar("_T")

__all__ = ["TaskGroup"]

class TaskGroup:
    def __init__(self, executor: concurrent.futures.Executor) -> None: ...
    def __enter__(self) -> Self: ...
    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> bool: ...
    def submit(self, fn: Callable[_P, _T], /, *args: _P.args, **kwargs: _P.kwargs) -> concurrent.futures.Future[_T]: ...
    def submit_to(
        self, worker: SupportsIndex, fn: Callable[_P, _T], /, *args: _P.args, **kwargs: _P.kwargs
    ) -> concurrent.futures.Future[_T]: ...
