import collections

from morvata._morvata_runtime import Channel, IdleSet, WaitGroup

MAX_SPARES: int

def current_worker(owner: object) -> object | None: ...

class NestedWaits:
    handoffs: Channel
    reserve: IdleSet
    lingering: collections.deque[int]
    blocked: WaitGroup
    max_spares: int
    def block(self, timeout: float | None = None, awaited: object = None, only: bool = False) -> None: ...
    def unblock(self) -> None: ...
    def free_waiter(self, token: object) -> None: ...
    def retire(self, me: object, surplus: bool) -> bool: ...
