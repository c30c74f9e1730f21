from concurrent.futures.thread import BrokenThreadPool

MAX_SPARES: int

class BrokenExecutor(BrokenThreadPool): ...

def register(shared: object) -> None: ...
