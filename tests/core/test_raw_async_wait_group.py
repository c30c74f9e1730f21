import sys
import threading
import weakref

import pytest

from morvata import _morvata_core as core

U64_MAX = 2**64 - 1


class Obj:
    pass


def test_methods_and_docs():
    names = [n for n, v in vars(core.RawAsyncWaitGroup).items() if callable(v) and not n.startswith("__")]
    assert names == ["add", "done", "register_waiter", "unregister_waiter"]
    assert core.RawAsyncWaitGroup.__text_signature__ == "()"
    assert core.RawAsyncWaitGroup.done.__doc__ is None
    assert core.RawAsyncWaitGroup.add.__doc__.startswith(
        "Add `delta` to the counter (Go `sync.WaitGroup.Add` semantics)."
    )
    assert core.RawAsyncWaitGroup.register_waiter.__doc__.startswith("Registers a waiter")
    assert core.RawAsyncWaitGroup.unregister_waiter.__doc__.startswith("Removes a previously registered waiter")


def test_idle_wait_group():
    wg = core.RawAsyncWaitGroup()
    pair = (Obj(), Obj())
    assert wg.add(0) is None
    with pytest.raises(RuntimeError, match=r"^WaitGroup counter went negative: add\(\) with negative delta$"):
        wg.add(-1)
    with pytest.raises(RuntimeError, match=r"^WaitGroup counter went negative: too many done\(\) calls$"):
        wg.done()
    before = [sys.getrefcount(x) for x in pair]
    assert wg.register_waiter(pair) is True
    assert [sys.getrefcount(x) for x in pair] == before
    assert wg.unregister_waiter(pair[1]) is False


def test_zero_crossing_hands_back_waiters_in_order():
    wg = core.RawAsyncWaitGroup()
    a, f, b, g = Obj(), Obj(), Obj(), Obj()
    wg.add(2)
    assert wg.register_waiter((a, f)) is False
    assert wg.register_waiter(waiter=(b, g)) is False
    assert wg.done() is None
    got = wg.done()
    assert got == [(a, f), (b, g)]
    assert got[0][0] is a and got[0][1] is f
    assert wg.unregister_waiter(f) is False
    assert wg.done.__self__ is wg


def test_empty_list_differs_from_none():
    wg = core.RawAsyncWaitGroup()
    wg.add(1)
    assert wg.add(-1) == []


def test_negative_add_to_zero_returns_waiters():
    wg = core.RawAsyncWaitGroup()
    pair = (Obj(), Obj())
    wg.add(3)
    wg.register_waiter(pair)
    assert wg.add(delta=-3) == [pair]


def test_unregister_removes_every_entry_of_that_future():
    wg = core.RawAsyncWaitGroup()
    a, f, b, g = Obj(), Obj(), Obj(), Obj()
    wg.add(1)
    for w in [(a, f), (b, g), (a, f)]:
        wg.register_waiter(w)
    assert wg.unregister_waiter(f) is True
    assert wg.unregister_waiter(f) is False
    c, h = Obj(), Obj()
    wg.register_waiter((c, h))  # appended after what is left, even when the old last entry went
    assert wg.done() == [(b, g), (c, h)]


def test_unregister_uses_identity_not_equality():
    wg = core.RawAsyncWaitGroup()

    class Eq:
        def __eq__(self, other):
            raise AssertionError("compared")

        __hash__ = object.__hash__

    f = Eq()
    wg.add(1)
    wg.register_waiter((1, f))
    assert wg.unregister_waiter(Eq()) is False
    assert wg.unregister_waiter(f) is True


def test_counter_limits():
    wg = core.RawAsyncWaitGroup()
    pair = (Obj(), Obj())
    wg.add(2**63 - 1)
    wg.add(2**63 - 1)
    wg.add(1)  # the counter is now 2**64 - 1
    with pytest.raises(RuntimeError, match=r"^WaitGroup counter overflowed: add\(\) with positive delta$"):
        wg.add(1)
    wg.register_waiter(pair)
    assert wg.add(-(2**63)) is None
    assert wg.add(-(2**63 - 1)) == [pair]


def test_most_negative_delta():
    wg = core.RawAsyncWaitGroup()
    wg.add(2**63 - 1)
    wg.add(1)
    assert wg.add(-(2**63)) == []


def test_failed_add_changes_nothing():
    wg = core.RawAsyncWaitGroup()
    pair = (Obj(), Obj())
    wg.add(3)
    wg.register_waiter(pair)
    with pytest.raises(RuntimeError):
        wg.add(-5)
    assert wg.add(-3) == [pair]


@pytest.mark.parametrize(
    "waiter, exc, message",
    [
        ([1, 2], TypeError, "'list' object is not an instance of 'tuple'"),
        (None, TypeError, "'None' is not an instance of 'tuple'"),
        ((1,), ValueError, "expected tuple of length 2, but got tuple of length 1"),
        ((1, 2, 3), ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ],
)
def test_bad_waiter(waiter, exc, message):
    wg = core.RawAsyncWaitGroup()
    wg.add(1)
    with pytest.raises(exc) as info:
        wg.register_waiter(waiter)
    assert str(info.value) == message
    assert info.value.__notes__ == ["while processing 'waiter'"]
    assert wg.done() == []


def test_tuple_subclass_waiter():
    wg = core.RawAsyncWaitGroup()

    class T(tuple):
        pass

    a, f = Obj(), Obj()
    wg.add(1)
    assert wg.register_waiter(T((a, f))) is False
    got = wg.done()
    assert got == [(a, f)] and type(got[0]) is tuple


@pytest.mark.parametrize("delta, result", [(True, None), (1.5, TypeError), (2**63, OverflowError), ("1", TypeError)])
def test_delta_conversion(delta, result):
    wg = core.RawAsyncWaitGroup()
    if result is None:
        assert wg.add(delta) is None
        assert wg.done() == []
    else:
        with pytest.raises(result) as info:
            wg.add(delta)
        assert info.value.__notes__ == ["while processing 'delta'"]


def test_destroying_a_busy_wait_group_releases_waiters():
    wg = core.RawAsyncWaitGroup()
    a, f = Obj(), Obj()
    refs = [weakref.ref(a), weakref.ref(f)]
    wg.add(1)
    wg.register_waiter((a, f))
    del a, f
    assert all(r() is not None for r in refs)
    del wg
    assert all(r() is None for r in refs)


def test_waiter_whose_finaliser_calls_back():
    wg = core.RawAsyncWaitGroup()

    class Calls:
        def __del__(self):
            wg.add(1)
            wg.done()

    wg.add(1)
    wg.register_waiter((Calls(), Obj()))
    assert len(wg.done()) == 1  # the list is dropped here, finaliser runs with no lock held


def test_concurrent_zero_crossings_lose_no_waiter(run_threads):
    wg = core.RawAsyncWaitGroup()
    threads, rounds = 8, 3_000
    handed = []
    handed_lock = threading.Lock()
    outcomes = [[] for _ in range(threads)]

    def work(i):
        for r in range(rounds):
            wg.add(1)
            fut = (i, r)
            immediate = wg.register_waiter(("c", fut))
            removed = r % 3 == 0 and wg.unregister_waiter(fut)
            got = wg.done()
            if got:
                with handed_lock:
                    handed.extend(f for _, f in got)
            outcomes[i].append((fut, immediate, removed))

    run_threads(threads, work)
    counts = {}
    for f in handed:
        counts[f] = counts.get(f, 0) + 1
    assert all(c == 1 for c in counts.values())
    for per_thread in outcomes:
        for fut, immediate, removed in per_thread:
            assert not immediate  # our own add(1) kept the counter above zero
            assert (fut in counts) != bool(removed)
    assert wg.register_waiter((1, 2)) is True  # idle again
