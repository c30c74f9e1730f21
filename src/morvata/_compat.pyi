import contextvars
import logging
import threading
from collections.abc import Callable
from concurrent.futures import CancelledError as CancelledError
from concurrent.futures import Future
from concurrent.futures import InvalidStateError as InvalidStateError
from typing import Any, Final

__all__ = ["CancelledError", "InvalidStateError"]

PENDING: Final[str]
RUNNING: Final[str]
CANCELLED: Final[str]
CANCELLED_AND_NOTIFIED: Final[str]
FINISHED: Final[str]
STATE_TO_DESCRIPTION: Final[dict[str, str]]
LOGGER: Final[logging.Logger]
BaseFuture = Future

def register_atexit(func: Callable[..., object], *arg: Any, **kwargs: Any) -> None: ...
def inherit_context() -> contextvars.Context: ...

class WorkerThread(threading.Thread):
    morvata_shared: object
    morvata_worker: object
    def __init__(
        self, name: str, shared: object, worker: object, target: Callable[..., object], args: tuple[Any, ...]
    ) -> None: ...
    def start(self, context: contextvars.Context | None = None) -> None: ...
