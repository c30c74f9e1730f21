import concurrent.futures as cf

__all__ = ["warm_up"]

def warm_up(executor: cf.Executor, n: int, timeout: float = 10.0) -> None: ...
