"""Hostile arguments for every converted parameter, and allocation failure.

Each refused call must raise the frame's error, name the parameter in a note,
and leave the object exactly as it was.
"""

import gc
import queue

import pytest

from conftest import Index, RaisingIndex
from morvata import _morvata_core as core
from morvata import _morvata_runtime as rt


class MyInt(int):
    pass


class Reentrant:
    """An index whose conversion calls back into the object being called, then fails."""

    def __init__(self, target, touch):
        self.target, self.touch = target, touch

    def __index__(self):
        self.touch(self.target)  # would deadlock if the core held a lock while converting
        raise LookupError("refused after calling back")


U64_BAD = [
    (-1, OverflowError),
    (-(2**63), OverflowError),
    (2**64, OverflowError),
    (10**100, OverflowError),
    (-(10**100), OverflowError),
    (1.0, TypeError),
    (float("nan"), TypeError),
    ("1", TypeError),
    (b"1", TypeError),
    (None, TypeError),
    (1j, TypeError),
    (RaisingIndex(), ZeroDivisionError),
    (Index(1.5), TypeError),
    (Index("1"), TypeError),
    (Index(-1), OverflowError),
    (Index(2**64), OverflowError),
]
I64_BAD = [
    (2**63, OverflowError),
    (-(2**63) - 1, OverflowError),
    (10**100, OverflowError),
    (1.0, TypeError),
    ("1", TypeError),
    (None, TypeError),
    (RaisingIndex(), ZeroDivisionError),
    (Index(1.5), TypeError),
    (Index(2**63), OverflowError),
]


class TupleSubclass(tuple):
    def __len__(self):  # never consulted: the core reads the real size
        return 2


PAIR_BAD = [
    ([1, 2], TypeError, "'list' object is not an instance of 'tuple'"),
    (None, TypeError, "'None' is not an instance of 'tuple'"),
    ((), ValueError, "expected tuple of length 2, but got tuple of length 0"),
    ((1, 2, 3), ValueError, "expected tuple of length 2, but got tuple of length 3"),
    (TupleSubclass((1,)), ValueError, "expected tuple of length 2, but got tuple of length 1"),
    ({1: 2}, TypeError, "'dict' object is not an instance of 'tuple'"),
]


# --- the objects, how to fill them, and a full (destructive) reading of their state


def filled_metrics():
    m = core.AtomicMetrics(3)
    m.inc_active(0), m.inc_park(1), m.inc_global_pull(2), m.set_injection_queue_depth(1, 7)
    return m


def metrics_state(m):
    names = ["active", "completed", "global_pull", "park", "injection_queue_depth", "remote_schedule"]
    return [[getattr(m, f"get_{n}")(i) for n in names] for i in range(3)]


def filled_pool():
    pool = core.NativeWorkerPool(2)
    pool.set_metrics(core.AtomicMetrics(2))
    pool.push_global("g1")
    pool.push_global("g2")
    pool.push_local(1, "l1")
    return pool


def pool_state(pool):
    out = [pool.is_closed(), pool.is_drained()]
    pool.close()
    for i in range(2):
        try:
            while True:
                out.append((i, pool.pop_work(i)))
        except core.ThreadPoolClosedError:
            pass
    return out


def filled_channel():
    ch = core.FastChannel(3)
    ch.try_send("a"), ch.try_send("b")
    return ch


def channel_state(ch):
    out = [ch.qsize(), ch.is_closed()]
    while True:
        has, item = ch.try_recv()
        if not has:
            return out
        out.append(item)


def filled_wait_group():
    wg = core.RawAsyncWaitGroup()
    wg.add(2)
    wg.register_waiter(("cb", "fut"))
    return wg


def wait_group_state(wg):
    first = wg.add(-1)
    return [first, wg.done()]


KINDS = {
    "metrics": (filled_metrics, metrics_state, lambda m: m.inc_park(0)),
    "pool": (filled_pool, pool_state, lambda p: p.push_global("from index")),
    "channel": (filled_channel, channel_state, lambda c: c.try_send("from index")),
    "wait_group": (filled_wait_group, wait_group_state, lambda w: w.add(1)),
}

# (id, kind, call with the hostile value, parameter name, value table)
CALLS = [
    ("metrics.get_active", "metrics", lambda m, v: m.get_active(v), "index", U64_BAD),
    ("metrics.inc_active", "metrics", lambda m, v: m.inc_active(v), "index", U64_BAD),
    ("metrics.dec_active", "metrics", lambda m, v: m.dec_active(v), "index", U64_BAD),
    ("metrics.get_completed", "metrics", lambda m, v: m.get_completed(v), "index", U64_BAD),
    ("metrics.inc_global_pull", "metrics", lambda m, v: m.inc_global_pull(v), "index", U64_BAD),
    ("metrics.get_global_pull", "metrics", lambda m, v: m.get_global_pull(v), "index", U64_BAD),
    ("metrics.inc_park", "metrics", lambda m, v: m.inc_park(v), "index", U64_BAD),
    ("metrics.get_park", "metrics", lambda m, v: m.get_park(v), "index", U64_BAD),
    ("metrics.inc_remote_schedule", "metrics", lambda m, v: m.inc_remote_schedule(v), "index", U64_BAD),
    ("metrics.get_remote_schedule", "metrics", lambda m, v: m.get_remote_schedule(v), "index", U64_BAD),
    ("metrics.get_injection_queue_depth", "metrics", lambda m, v: m.get_injection_queue_depth(v), "index", U64_BAD),
    (
        "metrics.set_injection_queue_depth.index",
        "metrics",
        lambda m, v: m.set_injection_queue_depth(v, 1),
        "index",
        U64_BAD,
    ),
    (
        "metrics.set_injection_queue_depth.depth",
        "metrics",
        lambda m, v: m.set_injection_queue_depth(1, v),
        "depth",
        U64_BAD,
    ),
    ("pool.push_local", "pool", lambda p, v: p.push_local(v, "t"), "index", U64_BAD),
    ("pool.pop_work", "pool", lambda p, v: p.pop_work(v), "index", U64_BAD),
    ("wait_group.add", "wait_group", lambda w, v: w.add(v), "delta", I64_BAD),
]
CONSTRUCTORS = [
    ("AtomicMetrics", core.AtomicMetrics, "num_threads"),
    ("NativeWorkerPool", core.NativeWorkerPool, "num_threads"),
    ("FastChannel", core.FastChannel, "maxsize"),
]


def cases():
    for name, kind, call, param, table in CALLS:
        for value, exc in table:
            yield pytest.param(kind, call, param, value, exc, id=f"{name}-{value!r}"[:80])


@pytest.mark.parametrize("kind, call, param, value, exc", list(cases()))
def test_hostile_value_is_refused_and_changes_nothing(kind, call, param, value, exc):
    make, state, _ = KINDS[kind]
    obj = make()
    with pytest.raises(exc) as info:
        call(obj, value)
    assert info.value.__notes__ == [f"while processing '{param}'"]
    assert state(obj) == state(make())


@pytest.mark.parametrize("name, call, param", [(n, c, p) for n, _, c, p, _ in CALLS], ids=[c[0] for c in CALLS])
def test_index_that_calls_back_into_the_same_object(name, call, param):
    kind = next(k for n, k, *_ in CALLS if n == name)
    make, state, touch = KINDS[kind]
    obj = make()
    with pytest.raises(LookupError) as info:
        call(obj, Reentrant(obj, touch))
    assert info.value.__notes__ == [f"while processing '{param}'"]
    twin = make()
    touch(twin)  # the callback's own change is the only one
    assert state(obj) == state(twin)


@pytest.mark.parametrize("name, cls, param", CONSTRUCTORS, ids=[c[0] for c in CONSTRUCTORS])
@pytest.mark.parametrize("value, exc", U64_BAD, ids=[repr(v)[:40] for v, _ in U64_BAD])
def test_constructor_refuses_hostile_sizes(name, cls, param, value, exc):
    with pytest.raises(exc) as info:
        cls(value)
    assert info.value.__notes__ == [f"while processing '{param}'"]


@pytest.mark.parametrize("value", [True, MyInt(1), Index(1)], ids=["True", "int-subclass", "index"])
def test_integer_like_values_act_as_their_integer(value):
    m = core.AtomicMetrics(2)
    m.inc_park(value)
    m.set_injection_queue_depth(value, value)
    assert [m.get_park(1), m.get_injection_queue_depth(1)] == [1, 1]
    pool = core.NativeWorkerPool(2)
    pool.push_local(value, "t")
    assert pool.pop_work(value) == "t"
    wg = core.RawAsyncWaitGroup()
    wg.add(value)
    assert wg.done() == []


@pytest.mark.parametrize(
    "value, outcome",
    [
        (2**63, None),
        (2**64 - 1, None),  # valid, out of range: ignored by metrics
    ],
)
def test_huge_valid_indexes(value, outcome):
    m = filled_metrics()
    assert m.inc_active(value) is outcome and m.get_active(value) == 0
    assert metrics_state(m) == metrics_state(filled_metrics())
    pool = filled_pool()
    with pytest.raises(RuntimeError, match="^Worker index out of range$"):
        pool.push_local(value, "t")
    assert pool_state(pool) == pool_state(filled_pool())


@pytest.mark.parametrize("waiter, exc, message", PAIR_BAD, ids=[repr(w)[:30] for w, *_ in PAIR_BAD])
def test_hostile_waiter_is_refused_and_changes_nothing(waiter, exc, message):
    wg = filled_wait_group()
    with pytest.raises(exc) as info:
        wg.register_waiter(waiter)
    assert str(info.value) == message
    assert info.value.__notes__ == ["while processing 'waiter'"]
    assert wait_group_state(wg) == wait_group_state(filled_wait_group())


def test_tuple_subclass_waiter_is_unpacked_by_its_real_items():
    wg = core.RawAsyncWaitGroup()
    wg.add(1)
    assert wg.register_waiter(TupleSubclass(("cb", "fut"))) is False
    got = wg.done()
    assert got == [("cb", "fut")] and type(got[0]) is tuple


@pytest.mark.parametrize(
    "make_metrics",
    [lambda: None, lambda: 3, lambda: core.NativeWorkerPool(1), lambda: core.AtomicMetrics],
    ids=["None", "int", "pool", "the-class"],
)
def test_hostile_metrics_object_is_refused(make_metrics):
    metrics = make_metrics()
    pool = filled_pool()
    with pytest.raises(TypeError, match="is not an instance of 'AtomicMetrics'") as info:
        pool.set_metrics(metrics)
    assert info.value.__notes__ == ["while processing 'metrics'"]
    assert pool_state(pool) == pool_state(filled_pool())


# --- allocation failure

testcapi = None
try:
    import _testcapi as testcapi
except ImportError:
    pass


def is_allocation_failure(e):
    """MemoryError from the interpreter, or the core's internal failure for a missing result object."""
    if isinstance(e, MemoryError):
        return True
    return type(e).__name__ == "InternalFailure" and e.args == ("PyObject pointer is null",)


def failing_allocations(call, limit=400):
    """Runs `call` with its k-th allocation failing, for k = 1, 2, ... until it succeeds.

    Returns how many runs failed. Anything but an allocation failure or success
    is a bug; so is a crash.
    """
    with pytest.raises(BaseException):  # noqa: B017 (MemoryError or the internal-failure class)
        core.AtomicMetrics(2**57)  # makes the internal-failure class while memory is plentiful
    failures = 0
    for k in range(1, limit):
        gc.collect()
        hook_args = (k - 1, k)  # prebuilt: a fresh argument tuple freed on return would feed a free list
        try:
            testcapi.set_nomemory(*hook_args)
            try:
                call()
            finally:
                testcapi.remove_mem_hooks()
        except BaseException as e:
            testcapi.remove_mem_hooks()
            if not is_allocation_failure(e):
                raise
            failures += 1
            continue
        return failures
    raise AssertionError("the call kept failing")


def filled_list_of_waiters():
    wg = core.RawAsyncWaitGroup()
    wg.add(1)
    for i in range(3):
        wg.register_waiter((i, i))
    return wg


ALLOCATING = [
    ("AtomicMetrics", lambda: core.AtomicMetrics(4)),
    ("NativeWorkerPool", lambda: core.NativeWorkerPool(4)),
    ("FastChannel", lambda: core.FastChannel(0)),
    ("RawAsyncWaitGroup", lambda: core.RawAsyncWaitGroup()),
    ("get_active", lambda: core.AtomicMetrics(1).get_active(0)),
    ("qsize", lambda: core.FastChannel(0).qsize()),
    ("try_recv-empty", lambda: core.FastChannel(0).try_recv()),
    ("zero-crossing-list", lambda: filled_list_of_waiters().done()),
    ("binding-error", lambda: pytest.raises(TypeError, core.AtomicMetrics(1).get_active, bad=1)),
    ("Event", lambda: rt.Event()),
    ("Event.wait", lambda: rt.Event().wait(0)),
    ("IdleSet", lambda: rt.IdleSet(4)),
    ("IdleSet.wake_all", lambda: rt.IdleSet(4).wake_all()),
    ("WaitGroup", lambda: rt.WaitGroup()),
    ("WaitGroup.add", lambda: rt.WaitGroup().add(2**40)),
    ("Channel", lambda: rt.Channel(4)),
    ("Channel.send_nowait", lambda: rt.Channel(4).send_nowait(1)),
    ("Channel.recv-empty", lambda: pytest.raises(queue.Empty, rt.Channel(0).recv, timeout=0)),
    ("Channel.recv_many", lambda: (lambda ch: (ch.send_nowait(1), ch.recv_many(300, timeout=0)))(rt.Channel(0))),
    ("Channel._register_recv", lambda: rt.Channel(0)._register_recv(print)),
    ("runtime-binding-error", lambda: pytest.raises(TypeError, rt.Channel(0).recv, bad=1)),
    ("runtime-timeout-error", lambda: pytest.raises(TypeError, rt.Event().wait, "1")),
]


@pytest.mark.skipif(testcapi is None, reason="needs _testcapi")
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.thread_unsafe(reason="allocation hooks are process-wide")
@pytest.mark.allocation_failure
@pytest.mark.parametrize("name, call", ALLOCATING, ids=[a[0] for a in ALLOCATING])
def test_allocation_failure_fails_cleanly(name, call):
    assert failing_allocations(call) > 0
    call()  # and works again afterwards


@pytest.mark.skipif(testcapi is None, reason="needs _testcapi")
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.thread_unsafe(reason="allocation hooks are process-wide")
@pytest.mark.allocation_failure
@pytest.mark.parametrize("kind", list(KINDS))
def test_objects_stay_usable_after_failed_allocations(kind):
    make, state, touch = KINDS[kind]
    obj = make()
    calls = {
        "metrics": lambda: obj.get_injection_queue_depth(1),
        "pool": lambda: obj.is_drained(),
        "channel": lambda: obj.qsize(),
        "wait_group": lambda: obj.add(0),
    }
    failing_allocations(calls[kind])
    assert state(obj) == state(make())


@pytest.mark.skipif(testcapi is None, reason="needs _testcapi")
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.thread_unsafe(reason="allocation hooks are process-wide")
@pytest.mark.allocation_failure
@pytest.mark.parametrize("queued", [1, 5, 200])
def test_recv_many_loses_no_item_to_a_failed_allocation(queued):
    ch = rt.Channel(0)
    for i in range(queued):
        ch.send_nowait(i)
    box = [None]  # item assignment allocates nothing, so the result cannot be lost here

    def call():
        box[0] = ch.recv_many(300, timeout=0)

    failing_allocations(call)
    rest = []
    while ch.qsize():
        rest.append(ch.recv_nowait())
    assert box[0] + rest == list(range(queued))
