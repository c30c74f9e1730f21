from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import Literal

from ..executor import ExecutorStats
from .contenders import _Contender
from .measure import Figure

__all__ = ["fmt_time", "print_table", "progress_factory", "recursive_table", "sweep_table", "workers_table"]

def print_table(
    title: str | None, header: Sequence[object], rows: Iterable[Sequence[object]], left: int = 0
) -> None: ...
def fmt_time(seconds: float) -> str: ...
def progress_factory() -> Callable[[str, int], tuple[Callable[[str], None], Callable[[], None]]] | None: ...
def workers_table(
    contenders: Mapping[str, type[_Contender]],
    workers: Sequence[int],
    tile: int,
    tasks: int,
    figures: Mapping[tuple[str, int, int], Figure],
) -> dict[str, dict[int, float]]: ...
def sweep_table(
    contenders: Mapping[str, type[_Contender]],
    top: int,
    sweep: Sequence[int],
    tasks: Mapping[int, int],
    figures: Mapping[tuple[str, int, int], Figure],
) -> dict[str, dict[float, float]]: ...
def recursive_table(
    results: Mapping[int, tuple[dict[str, Figure], ExecutorStats] | None | Literal["mismatch"]],
) -> dict[int, float]: ...
