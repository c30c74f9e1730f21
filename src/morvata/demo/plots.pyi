from collections.abc import Mapping, Sequence

__all__ = ["plot"]

def plot(
    path: str,
    sweep: Mapping[str, Mapping[float, float]],
    sweep_workers: int,
    scaling: Mapping[str, Mapping[int, float]],
    workers: Sequence[int],
    recursive: Mapping[int, float],
) -> None: ...
