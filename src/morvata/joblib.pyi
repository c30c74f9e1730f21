from abc import ABCMeta
from collections.abc import Callable
from concurrent.futures import Future
from typing import Any, ClassVar

from joblib._parallel_backends import AutoBatchingMixin, ParallelBackendBase

__all__ = ["MorvataBackend"]

class MorvataBackend(AutoBatchingMixin, ParallelBackendBase, metaclass=ABCMeta):
    supports_retrieve_callback: ClassVar[bool]
    supports_inner_max_num_threads: ClassVar[bool]
    uses_threads: ClassVar[bool]
    supports_sharedmem: ClassVar[bool]
    MIN_IDEAL_BATCH_DURATION: ClassVar[float]
    MAX_IDEAL_BATCH_DURATION: ClassVar[float]
    def __init__(
        self, nesting_level: int | None = None, inner_max_num_threads: int | None = None, **backend_kwargs: Any
    ) -> None: ...
    def effective_n_jobs(self, n_jobs: int | None) -> int: ...
    def configure(self, n_jobs: int = 1, parallel: Any = None, **backend_kwargs: Any) -> int: ...
    def submit(
        self, func: Callable[[], Any], callback: Callable[[Future[Any]], object] | None = None
    ) -> Future[Any]: ...
    def retrieve_result_callback(self, future: Future[Any]) -> Any: ...
    def abort_everything(self, ensure_ready: bool = True) -> None: ...
    def terminate(self) -> None: ...
