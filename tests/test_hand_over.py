"""hand_over: the same object, as one more reference that any thread can drop."""

import sys
import threading
import weakref

import pytest

from morvata import _morvata_runtime as rt


class Thing:
    pass


# Each test thread makes its own object, so no other thread's references count.
@pytest.mark.parametrize(
    "make",
    [Thing, lambda: None, lambda: 2**70 + len(__name__), lambda: "-".join(["te", "xt"]), lambda: (Thing(), 2)],
    ids=["instance", "None", "int", "str", "tuple"],
)
def test_returns_the_object_with_one_more_reference(make):
    obj = make()
    before = sys.getrefcount(obj)
    same = rt.hand_over(obj)
    assert same is obj
    if before < 2**30:  # immortal objects keep their count
        assert sys.getrefcount(obj) == before + 1
    del same
    assert sys.getrefcount(obj) == before


def test_objects_handed_over_are_freed_by_the_thread_that_drops_them(run_threads):
    count = 1000
    made = [rt.hand_over(Thing()) for _ in range(count)]
    refs = [weakref.ref(t) for t in made]
    handed = made[:]
    made.clear()  # the other thread now holds the only references
    lock = threading.Lock()

    def drop(i):
        while True:
            with lock:
                if not handed:
                    return True
                handed.pop()

    assert run_threads(2, drop) == [True, True]
    assert all(r() is None for r in refs)
