from collections.abc import Callable, Mapping, Sequence
from typing import Any, NamedTuple

from ..executor import ExecutorStats
from .workload import _Tile

__all__ = ["Figure", "Mismatch", "cores", "in_turns", "measure", "measure_recursive", "timed_renders"]

def cores() -> int: ...

class Mismatch(Exception): ...

class Figure(NamedTuple):
    seconds: float
    renders_per_run: int
    renders: int

def timed_renders[T](render: Callable[[], T], min_time: float) -> tuple[list[T], float]: ...
def in_turns(
    renders: Mapping[str, Callable[[], Any]],
    expected: Any,
    runs: int,
    min_time: float,
    progress: Callable[[str], object],
) -> dict[str, Figure]: ...
def measure(
    names: Sequence[str],
    workers: int,
    tiles: Sequence[_Tile],
    reference: Sequence[bytes],
    runs: int,
    min_time: float,
    progress: Callable[[str], object],
) -> dict[str, Figure]: ...
def measure_recursive(
    workers: int, job: _Tile, expected: bytes, runs: int, min_time: float, progress: Callable[[str], object]
) -> tuple[dict[str, Figure], ExecutorStats] | None: ...
