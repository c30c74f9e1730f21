"""Hostile arguments for every converted parameter, and allocation failure.

Each refused call must raise the frame's error (the core's calls name the
parameter in a note) and leave the object exactly as it was.
"""

import gc
import queue
import subprocess
import sys

import pytest

from morvata import Channel, ChannelClosed
from morvata import _morvata_core as core
from morvata import _morvata_runtime as runtime
from support import SANITIZER, Index, RaisingIndex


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


# --- the runtime module's classes

# A timeout is a number of seconds, as for the stdlib's waits.
TIMEOUT_TYPE_BAD = [
    ("1", TypeError),
    (b"1", TypeError),
    ([], TypeError),
    (1j, TypeError),
    (object(), TypeError),
    (10**400, OverflowError),
    (RaisingIndex(), ZeroDivisionError),
]
# ...and not a negative one (queue.Queue's rule) where a wait refuses it.
TIMEOUT_BAD = TIMEOUT_TYPE_BAD + [
    (-1, ValueError),
    (-0.001, ValueError),
    (float("-inf"), ValueError),
    (float("nan"), ValueError),
]
SIZE_BAD = [
    ("1", TypeError),
    (1.0, TypeError),
    (None, TypeError),
    (RaisingIndex(), ZeroDivisionError),
    (Index(1.5), TypeError),
]
# A worker index of a two-worker idle set.
WORKER_BAD = SIZE_BAD + [
    (-1, IndexError),
    (2, IndexError),
    (Index(2), IndexError),
    (2**63, OverflowError),
    (-(2**63) - 1, OverflowError),
    (10**100, OverflowError),
]
MAXSIZE_BAD = SIZE_BAD + [(2**63, OverflowError), (-(2**63) - 1, OverflowError), (10**100, OverflowError)]
WORKERS_BAD = SIZE_BAD + [(0, ValueError), (-1, ValueError), (2**20 + 1, ValueError), (2**63, OverflowError)]
MAX_ITEMS_BAD = SIZE_BAD + [(0, ValueError), (-1, ValueError), (2**63, OverflowError)]


def filled_runtime_channel():
    ch = runtime.Channel(3)
    ch.send_nowait("a"), ch.send_nowait("b")
    return ch


def runtime_channel_state(ch):
    out = [ch.qsize(), ch.closed]
    while True:
        try:
            out.append(ch.recv_nowait())
        except queue.Empty:
            return out


def waited_group():
    wg = runtime.WaitGroup()
    wg.add(2)
    return wg


def idle_set_with_one_announced():
    idle = runtime.IdleSet(2)
    idle.prepare(1)
    return idle


def idle_set_state(idle):
    return [idle.sleepers(), idle.wake(0), idle.wake(1)]


RUNTIME_KINDS = {
    "channel": (filled_runtime_channel, runtime_channel_state, lambda c: c.send_nowait("from index")),
    "wait_group": (waited_group, lambda w: [w.count], lambda w: w.add(1)),
    "event": (runtime.Event, lambda e: [e.is_set()], lambda e: e.set()),
    "idle_set": (idle_set_with_one_announced, idle_set_state, lambda s: s.cancel(1)),
}

# (id, kind, call with the hostile value, value table)
RUNTIME_CALLS = [
    ("Channel.send.timeout", "channel", lambda c, v: c.send("x", timeout=v), TIMEOUT_BAD),
    ("Channel.recv.timeout", "channel", lambda c, v: c.recv(timeout=v), TIMEOUT_BAD),
    ("Channel.recv_many.timeout", "channel", lambda c, v: c.recv_many(2, timeout=v), TIMEOUT_BAD),
    ("Channel.recv_many.max_items", "channel", lambda c, v: c.recv_many(v), MAX_ITEMS_BAD),
    ("WaitGroup.wait.timeout", "wait_group", lambda w, v: w.wait(v), TIMEOUT_BAD),
    ("WaitGroup.add.delta", "wait_group", lambda w, v: w.add(v), I64_BAD),
    ("Event.wait.timeout", "event", lambda e, v: e.wait(v), TIMEOUT_TYPE_BAD),
    ("IdleSet.park.timeout", "idle_set", lambda s, v: s.park(1, v), TIMEOUT_BAD),
    ("IdleSet.prepare", "idle_set", lambda s, v: s.prepare(v), WORKER_BAD),
    ("IdleSet.cancel", "idle_set", lambda s, v: s.cancel(v), WORKER_BAD),
    ("IdleSet.park", "idle_set", lambda s, v: s.park(v, 0), WORKER_BAD),
    ("IdleSet.wake", "idle_set", lambda s, v: s.wake(v), WORKER_BAD),
]
RUNTIME_CONSTRUCTORS = [
    ("Channel", runtime.Channel, MAXSIZE_BAD),
    ("morvata.Channel", Channel, MAXSIZE_BAD),
    ("IdleSet", runtime.IdleSet, WORKERS_BAD),
]


def runtime_cases():
    for name, kind, call, table in RUNTIME_CALLS:
        for value, exc in table:
            yield pytest.param(kind, call, value, exc, id=f"{name}-{value!r}"[:80])


@pytest.mark.parametrize("kind, call, value, exc", list(runtime_cases()))
def test_runtime_hostile_value_is_refused_and_changes_nothing(kind, call, value, exc):
    make, state, _ = RUNTIME_KINDS[kind]
    obj = make()
    with pytest.raises(exc):
        call(obj, value)
    assert state(obj) == state(make())


@pytest.mark.parametrize("name, call", [pytest.param(n, c, id=n) for n, _, c, _ in RUNTIME_CALLS])
def test_runtime_conversion_that_calls_back_into_the_same_object(name, call):
    kind = next(k for n, k, *_ in RUNTIME_CALLS if n == name)
    make, state, touch = RUNTIME_KINDS[kind]
    obj = make()
    with pytest.raises(LookupError):
        call(obj, Reentrant(obj, touch))
    twin = make()
    touch(twin)  # the callback's own change is the only one
    assert state(obj) == state(twin)


def _group_of(delta):
    wg = runtime.WaitGroup()
    wg.add(delta)
    return wg.count


def _worker_round(index):
    idle = runtime.IdleSet(2)
    idle.prepare(index)
    return [idle.sleepers(), idle.wake(index), idle.park(index, 0), idle.sleepers()]


def _first_of(max_items):
    ch = runtime.Channel(0)
    ch.send_nowait("a"), ch.send_nowait("b")
    return ch.recv_many(max_items)


# (id, call of the integer, its result for 1)
RUNTIME_INTEGERS = [
    ("Channel.maxsize", lambda v: runtime.Channel(v).maxsize, 1),
    ("IdleSet.workers", lambda v: runtime.IdleSet(v).wake_one(), False),
    ("WaitGroup.add.delta", _group_of, 1),
    ("IdleSet.worker", _worker_round, [1, True, True, 0]),
    ("Channel.recv_many.max_items", _first_of, ["a"]),
]


def runtime_integer_cases():
    for name, call, result in RUNTIME_INTEGERS:
        for value, vid in [(True, "True"), (MyInt(1), "int-subclass"), (Index(1), "index")]:
            yield pytest.param(call, value, result, id=f"{name}-{vid}")


@pytest.mark.parametrize("call, value, result", list(runtime_integer_cases()))
def test_runtime_integer_like_values_act_as_their_integer(call, value, result):
    assert call(value) == result


def runtime_constructor_cases():
    for name, cls, table in RUNTIME_CONSTRUCTORS:
        for value, exc in table:
            yield pytest.param(cls, value, exc, id=f"{name}-{value!r}"[:60])


@pytest.mark.parametrize("cls, value, exc", list(runtime_constructor_cases()))
def test_runtime_constructor_refuses_hostile_sizes(cls, value, exc):
    with pytest.raises(exc):
        cls(value)


@pytest.mark.parametrize(
    "call",
    [
        lambda: runtime.Channel(1).send(),
        lambda: runtime.Channel(1).send(1, 2, 3),
        lambda: runtime.Channel(1).send(1, timeout=1, block=True),
        lambda: runtime.Channel(1).recv(1, 2),
        lambda: runtime.Channel(1).recv(bogus=1),
        lambda: runtime.Channel(1).recv_many(),
        lambda: runtime.Channel(1).send_nowait(),
        lambda: runtime.Channel(1).recv_nowait(1),
        lambda: runtime.Channel(maxsize=1, other=2),
        lambda: runtime.Channel(1, 2),
        lambda: runtime.WaitGroup(1),
        lambda: runtime.WaitGroup().add(1, 2),
        lambda: runtime.WaitGroup().add(step=1),
        lambda: runtime.WaitGroup().wait(1, 2),
        lambda: runtime.WaitGroup().done(1),
        lambda: runtime.Event(1),
        lambda: runtime.Event().wait(1, 2),
        lambda: runtime.Event().wait(time=1),
        lambda: runtime.Event().set(1),
        lambda: runtime.IdleSet(),
        lambda: runtime.IdleSet(2, 3),
        lambda: runtime.IdleSet(2).park(),
        lambda: runtime.IdleSet(2).park(0, 1, 2),
        lambda: runtime.IdleSet(2).park(0, timeout=1),  # positional only
        lambda: runtime.IdleSet(2).wake(),
        lambda: runtime.IdleSet(2).wake_one(0),
        lambda: runtime.hand_over(),
    ],
)
def test_runtime_calls_with_wrong_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


# The parameter a call is missing or was given twice is named, as in the
# interpreter's own messages.
NAMING = [
    pytest.param(lambda: runtime.Channel(1).send(), "item", id="send-without-item"),
    pytest.param(lambda: runtime.Channel(1).recv_many(), "max_items", id="recv_many-without-max_items"),
    pytest.param(lambda: runtime.IdleSet(2).park(), "worker", id="park-without-worker"),
    pytest.param(lambda: runtime.Channel(1).recv(1, timeout=1), "multiple values", id="recv-timeout-twice"),
    pytest.param(lambda: runtime.WaitGroup().add(1, delta=1), "multiple values", id="add-delta-twice"),
]


@pytest.mark.parametrize("call, named", NAMING)
def test_runtime_argument_errors_name_the_parameter(call, named):
    with pytest.raises(TypeError) as info:
        call()
    message = str(info.value)
    assert (f"'{named}'" in message) if named != "multiple values" else ("given by name" in message or named in message)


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
    ("Channel", lambda: runtime.Channel(4)),
    ("morvata.Channel", lambda: Channel(4)),
    ("WaitGroup", lambda: runtime.WaitGroup()),
    ("Event", lambda: runtime.Event()),
    ("IdleSet", lambda: runtime.IdleSet(8)),
    ("recv_nowait-empty", lambda: refused(queue.Empty, runtime.Channel(1).recv_nowait)),
    ("send_nowait-full", lambda: refused(queue.Full, full_runtime_channel().send_nowait, "c")),
    ("recv-timed-out", lambda: refused(queue.Empty, runtime.Channel(1).recv, timeout=0)),
    ("send-timed-out", lambda: refused(queue.Full, full_runtime_channel().send, "c", timeout=0)),
    ("send-closed", lambda: refused(ChannelClosed, closed_runtime_channel().send_nowait, "c")),
    ("recv-closed", lambda: refused(ChannelClosed, closed_runtime_channel().recv)),
    ("WaitGroup.count-large", lambda: _group_of(2**40)),
    ("runtime-binding-error", lambda: refused(TypeError, runtime.Channel(1).recv, bogus=1)),
    ("Event.wait", lambda: runtime.Event().wait(0)),
    ("IdleSet.wake_all", lambda: runtime.IdleSet(4).wake_all()),
    ("WaitGroup.add", lambda: runtime.WaitGroup().add(2**40)),
    ("Channel.send_nowait", lambda: runtime.Channel(4).send_nowait(1)),
    ("Channel.recv_many", lambda: (lambda ch: (ch.send_nowait(1), ch.recv_many(300, timeout=0)))(runtime.Channel(0))),
    # Cases in tuples: a list literal whose item array cannot be allocated
    # crashes this interpreter's list deallocation.
    ("Waiter.enlist", lambda: runtime.Waiter(print).enlist((runtime.Channel(0), (runtime.Channel(1), 1)))),
    ("try_select-empty", lambda: runtime.try_select((runtime.Channel(0), runtime.Channel(0)))),
    ("WaitGroup._register", lambda: _registered_on_a_group()),
    ("runtime-timeout-error", lambda: refused(TypeError, runtime.Event().wait, "1")),
]


def _registered_on_a_group():
    """A coroutine's wake-up registered with a busy wait group, then called by its fall to zero
    (a wake-up that fails for want of memory is reported as unraisable)."""
    wg = runtime.WaitGroup()
    wg.add(1)
    wg._register(list)
    wg.done()


def refused(exc, call, *args, **kwargs):
    """Calls call(*args, **kwargs), which must raise `exc` (anything else propagates).

    Lighter than pytest.raises: under failing allocations, fewer of its own to fail.
    """
    try:
        call(*args, **kwargs)
    except exc:
        return
    raise AssertionError(f"{call} did not raise {exc.__name__}")


def full_runtime_channel():
    ch = filled_runtime_channel()
    ch.send_nowait("c")
    return ch


def closed_runtime_channel():
    ch = runtime.Channel(0)
    ch.close()
    return ch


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
    ch = runtime.Channel(0)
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


def full_of_three():
    ch = filled_runtime_channel()
    ch.send_nowait("c")
    return ch


def rotated():
    ch = full_of_three()
    ch.send_nowait(ch.recv_nowait())
    return ch


# (id, the object, a call that allocates, its state after a call that succeeded)
USABLE_AFTER = [
    ("channel-send", full_of_three, lambda c: refused(queue.Full, c.send, "x", timeout=0), full_of_three),
    ("channel-recv", full_of_three, lambda c: c.send_nowait(c.recv(timeout=0)), rotated),
    ("wait_group", waited_group, lambda w: w.wait(0), waited_group),
    ("event", runtime.Event, lambda e: e.wait(0), runtime.Event),
    (
        "idle_set",
        idle_set_with_one_announced,
        lambda s: refused(IndexError, s.wake, 5),
        idle_set_with_one_announced,
    ),
]
STATES = {
    full_of_three: runtime_channel_state,
    waited_group: lambda w: [w.count],
    runtime.Event: lambda e: [e.is_set()],
    idle_set_with_one_announced: idle_set_state,
}


@pytest.mark.skipif(testcapi is None, reason="needs _testcapi")
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.thread_unsafe(reason="allocation hooks are process-wide")
@pytest.mark.allocation_failure
@pytest.mark.parametrize("make, call, after", [u[1:] for u in USABLE_AFTER], ids=[u[0] for u in USABLE_AFTER])
def test_runtime_objects_stay_usable_after_failed_allocations(make, call, after):
    obj = make()
    failing_allocations(lambda: call(obj))
    state = STATES[make]
    assert state(obj) == state(after())


# Run in a child interpreter: a crash there fails the test instead of ending
# the run. argv: the channel class (runtime or package), the receive, and
# how many sends, and whether to collect garbage before each try.
CONSERVATION_SCRIPT = """
import gc
import sys
import _testcapi
from morvata import Channel, _morvata_runtime

make = {"runtime": _morvata_runtime.Channel, "package": Channel}[sys.argv[1]]
sends, collect = int(sys.argv[3]), sys.argv[4] == "collect"
# A list of what one receive took; the list is made outside the failing call.
receive, as_list = {
    "recv": (lambda ch, k: ch.recv(timeout=0), lambda got: [got]),
    "recv_many": (lambda ch, k: ch.recv_many(1 + k % 3, timeout=0), list),
}[sys.argv[2]]


def under_one_failure(k, call):
    # call() with its k-th allocation failing: its result, or None after a MemoryError.
    hook_args = (k - 1, k)
    try:
        _testcapi.set_nomemory(*hook_args)
        try:
            return call()
        finally:
            _testcapi.remove_mem_hooks()
    except MemoryError:
        _testcapi.remove_mem_hooks()
        return None


# Each send and receive is tried with its first, second, ... allocation
# failing until it succeeds: a try that failed sent or took nothing, so what
# came out, then what is left, is what went in, in order.
def until_it_succeeds(call):
    for j in range(1, 200):
        if collect:
            gc.collect()  # as between the tries of failing_allocations: a crash shows in every run
        result = under_one_failure(j, call)
        if result is not None:
            return result
    raise AssertionError("the call kept failing")


ch = make(16)
sent, got = [], []
for k in range(1, sends + 1):
    item = ("item", k)
    until_it_succeeds(lambda: ch.send(item, timeout=0) or True)
    sent.append(item)
    if k % 3:
        got.extend(as_list(until_it_succeeds(lambda: receive(ch, k))))
while len(ch):
    got.append(ch.recv_nowait())
assert got == sent, (got, sent)


# The same receive from a channel made within the failing call, so that the
# allocations fail in every state the allocator can be in.
def filled():
    ch = make(8)
    for item in ("a", "b", "c"):
        ch.send_nowait(item)
    return ch


for k in range(1, sends // 2 + 1):
    until_it_succeeds(lambda: receive(filled(), k))
print("conserved", len(sent))
"""


# Collecting garbage before every try makes a crash show in every run, but
# on the sanitizers' interpreters it costs about a second a try.
CONSERVATION_RUN = ["6", "no-collect"] if SANITIZER else ["24", "collect"]
# A child of a sanitizer's interpreter takes most of a minute to start: there
# one case, the package's class with batched receives, stands for all four.
CONSERVATION_CASES = (
    [("package", "recv_many")]
    if SANITIZER
    else [(cls, receive) for cls in ("runtime", "package") for receive in ("recv", "recv_many")]
)


@pytest.mark.skipif(testcapi is None, reason="needs _testcapi")
@pytest.mark.allocation_failure
@pytest.mark.parametrize("cls, receive", CONSERVATION_CASES)
def test_channel_loses_nothing_to_failed_allocations(cls, receive):
    proc = subprocess.run(
        [sys.executable, "-X", "faulthandler", "-c", CONSERVATION_SCRIPT, cls, receive, *CONSERVATION_RUN],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.startswith("conserved")
