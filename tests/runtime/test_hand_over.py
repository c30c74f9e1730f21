"""hand_over: the same object, as one more reference that any thread can drop.

A handed-over object is freed by whichever thread drops it last, there and
then, instead of being queued for the thread that made it (with a maker that
is blocked: tests/base/test_shared_references.py; its arguments:
tests/base/test_binding.py).
"""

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
    [
        Thing,
        list,
        lambda: None,
        lambda: 5,
        lambda: 2**70 + len(__name__),
        lambda: "-".join(["te", "xt"]),
        lambda: "a" * 100,
        lambda: (Thing(), 2),
        rt.Event,
    ],
    ids=["instance", "list", "None", "small-int", "int", "str", "long-str", "tuple", "native"],
)
def test_returns_the_object_with_one_more_reference(make):
    obj = make()
    before = sys.getrefcount(obj)
    immortal = before >= 2**30  # immortal objects keep their count
    same = rt.hand_over(obj)
    assert same is obj
    if not immortal:
        assert sys.getrefcount(obj) == before + 1
    handed = [rt.hand_over(obj) for _ in range(100)]
    assert all(h is obj for h in handed)
    if not immortal:
        assert sys.getrefcount(obj) == before + 101
    del same, handed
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


def test_hand_over_from_many_threads_keeps_the_count(run_threads):
    obj = Thing()
    ref = weakref.ref(obj)
    before = sys.getrefcount(obj)
    handed = run_threads(8, lambda i: [rt.hand_over(obj) for _ in range(1000)])
    assert sys.getrefcount(obj) == before + 8000
    # Dropped by threads other than those that took them.
    run_threads(8, lambda i: handed[(i + 1) % 8].clear())
    assert sys.getrefcount(obj) == before
    obj = None
    assert ref() is None
