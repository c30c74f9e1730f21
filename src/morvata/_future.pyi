import concurrent.futures
import logging
from collections.abc import Callable
from typing import Any, Final, TypeVar

_T = TypeVar("_T")

# The states of concurrent.futures, under the names its own module uses.
PENDING: Final[str]
RUNNING: Final[str]
CANCELLED: Final[str]
CANCELLED_AND_NOTIFIED: Final[str]
FINISHED: Final[str]
LOGGER: Final[logging.Logger]

def current_worker(owner: object) -> object | None: ...

class Future(concurrent.futures.Future[_T]): ...

class Task(Future[_T]):
    def __init__(self, fn: Callable[..., _T], args: tuple[Any, ...], kwargs: dict[str, Any], owner: object) -> None: ...
    def claimable(self) -> bool: ...
    def run(self, worker: object) -> None: ...
    def fail(self, exception: BaseException) -> tuple[int, int]: ...
    def drop(self) -> bool: ...
