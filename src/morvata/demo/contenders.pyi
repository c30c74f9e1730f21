import concurrent.futures as cf
import threading
from collections.abc import Sequence
from typing import ClassVar, Protocol

from ..wait_group import WaitGroup
from .workload import _Tile

__all__ = [
    "CONTENDERS",
    "ExecutorMap",
    "ExecutorSubmit",
    "ProcessPoolMap",
    "Serial",
    "StaticSplit",
    "ThreadPoolMap",
    "map_chunksize",
]

class _Contender(Protocol):
    label: ClassVar[str]
    def __init__(self, workers: int) -> None: ...
    def render(self, tiles: Sequence[_Tile]) -> list[bytes]: ...
    def close(self) -> None: ...

class Serial:
    label: ClassVar[str]
    def __init__(self, workers: int) -> None: ...
    def render(self, tiles: Sequence[_Tile]) -> list[bytes]: ...
    def close(self) -> None: ...

class ThreadPoolMap:
    label: ClassVar[str]
    make: ClassVar[type[cf.Executor]]
    workers: int
    pool: cf.Executor
    def __init__(self, workers: int) -> None: ...
    def render(self, tiles: Sequence[_Tile]) -> list[bytes]: ...
    def close(self) -> None: ...

def map_chunksize(tasks: int, workers: int) -> int: ...

class ProcessPoolMap(ThreadPoolMap): ...
class ExecutorMap(ThreadPoolMap): ...
class ExecutorSubmit(ExecutorMap): ...

class StaticSplit:
    label: ClassVar[str]

    class Job:
        tiles: Sequence[_Tile] | None
        go: WaitGroup
        done: WaitGroup
        parts: list[list[bytes]]
        def __init__(self, tiles: Sequence[_Tile] | None, workers: int) -> None: ...

    workers: int
    next: Job
    threads: list[threading.Thread]
    def __init__(self, workers: int) -> None: ...
    def run(self, i: int, job: Job) -> None: ...
    def render(self, tiles: Sequence[_Tile]) -> list[bytes]: ...
    def close(self) -> None: ...

CONTENDERS: dict[str, type[_Contender]]
