"""The entry frame of both native modules: every callable of _morvata_core and
_morvata_runtime binds, converts and raises through it.

One table per rule, over the callables of both modules: a call with the wrong
arguments is refused in CPython's wording; a value its conversion refuses raises
the interpreter's own exception with a note naming the parameter; a refused call
leaves the object exactly as it was.
"""

import queue
import re
import threading

import pytest

from morvata import Channel
from morvata import _morvata_core as core
from morvata import _morvata_runtime as runtime
from support import OBJECTS, SANITIZER, Index, RaisingIndex, filled_metrics, filled_pool, metrics_state, pool_state


class MyInt(int):
    def __index__(self):  # never consulted: an int subclass is read as the int it is
        raise AssertionError("__index__ of an int subclass was called")


class Reentrant:
    """An index whose conversion calls back into the object being called, then fails."""

    def __init__(self, target, touch):
        self.target, self.touch = target, touch

    def __index__(self):
        self.touch(self.target)  # would deadlock if the call held a lock while converting
        raise LookupError("refused after calling back")

    def __repr__(self):
        return "Reentrant()"


class Opaque:
    """An object with no number protocol at all."""

    def __repr__(self):
        return "Opaque()"


def note(param):
    return [f"while processing '{param}'"]


# ---- wrong arguments, in CPython's wording -------------------------------------


def refusal(call, exc, message, param=None, like=None):
    """A call refused with `exc` and exactly `message`; `param` is the parameter a
    conversion's note names (None: no note); `like`, when given, is the stdlib
    call the same mistake is made with: its message, with its callable's name
    replaced by ours, must be ours."""
    return pytest.param(call, exc, message, param, like, id=message)


def full_channel():
    ch = runtime.Channel(1)
    ch.send_nowait(1)
    return ch


def metrics():
    return core.AtomicMetrics(4)


def idle(n=2):
    return runtime.IdleSet(n)


REFUSALS = [
    # ---- _morvata_core
    # missing
    refusal(
        lambda: core.AtomicMetrics(),
        TypeError,
        "AtomicMetrics.__new__() missing 1 required positional argument: 'num_threads'",
    ),
    refusal(
        lambda: metrics().get_active(),
        TypeError,
        "AtomicMetrics.get_active() missing 1 required positional argument: 'index'",
    ),
    refusal(
        lambda: metrics().set_injection_queue_depth(),
        TypeError,
        "AtomicMetrics.set_injection_queue_depth() missing 2 required positional arguments: 'index' and 'depth'",
    ),
    refusal(
        lambda: metrics().set_injection_queue_depth(depth=1),
        TypeError,
        "AtomicMetrics.set_injection_queue_depth() missing 1 required positional argument: 'index'",
    ),
    refusal(
        lambda: core.NativeWorkerPool(1).push_local(),
        TypeError,
        "NativeWorkerPool.push_local() missing 2 required positional arguments: 'index' and 'task'",
    ),
    refusal(
        lambda: core.NativeWorkerPool(1).push_local(0),
        TypeError,
        "NativeWorkerPool.push_local() missing 1 required positional argument: 'task'",
    ),
    refusal(
        lambda: core.FastChannel(), TypeError, "FastChannel.__new__() missing 1 required positional argument: 'maxsize'"
    ),
    # extra
    refusal(
        lambda: core.AtomicMetrics(1, 2),
        TypeError,
        "AtomicMetrics.__new__() takes 1 positional arguments but 2 were given",
    ),
    refusal(
        lambda: core.AtomicMetrics(n=1), TypeError, "AtomicMetrics.__new__() got an unexpected keyword argument 'n'"
    ),
    refusal(
        lambda: metrics().get_active(0, index=0),
        TypeError,
        "AtomicMetrics.get_active() got multiple values for argument 'index'",
    ),
    refusal(
        lambda: metrics().get_active(idx=0),
        TypeError,
        "AtomicMetrics.get_active() got an unexpected keyword argument 'idx'",
    ),
    refusal(
        lambda: metrics().get_active(0, 1),
        TypeError,
        "AtomicMetrics.get_active() takes 1 positional arguments but 2 were given",
    ),
    refusal(
        lambda: metrics().set_injection_queue_depth(0, index=1, depth=2),
        TypeError,
        "AtomicMetrics.set_injection_queue_depth() got multiple values for argument 'index'",
    ),
    refusal(
        lambda: metrics().get_active(**{"\udcff": 0}),
        TypeError,
        "AtomicMetrics.get_active() got an unexpected keyword argument '\udcff'",
    ),
    refusal(
        lambda: core.FastChannel(1).try_send(1, 2),
        TypeError,
        "FastChannel.try_send() takes 1 positional arguments but 2 were given",
    ),
    refusal(
        lambda: core.RawAsyncWaitGroup(1),
        TypeError,
        "RawAsyncWaitGroup.__new__() takes 0 positional arguments but 1 was given",
    ),
    refusal(
        lambda: core.RawAsyncWaitGroup(x=1),
        TypeError,
        "RawAsyncWaitGroup.__new__() got an unexpected keyword argument 'x'",
    ),
    # bad values: the conversion's own exception, with a note naming the parameter
    refusal(
        lambda: core.RawAsyncWaitGroup().register_waiter([1, 2]),
        TypeError,
        "'list' object is not an instance of 'tuple'",
        "waiter",
    ),
    refusal(
        lambda: core.NativeWorkerPool(1).set_metrics(5),
        TypeError,
        "'int' object is not an instance of 'AtomicMetrics'",
        "metrics",
    ),
    refusal(lambda: metrics().get_active(-1), OverflowError, "can't convert negative int to unsigned", "index"),
    refusal(lambda: metrics().get_active(2**64), OverflowError, "int too big to convert", "index"),
    refusal(
        lambda: metrics().get_active(1.0), TypeError, "'float' object cannot be interpreted as an integer", "index"
    ),
    refusal(lambda: metrics().get_active("1"), TypeError, "'str' object cannot be interpreted as an integer", "index"),
    refusal(
        lambda: metrics().get_active(None), TypeError, "'NoneType' object cannot be interpreted as an integer", "index"
    ),
    refusal(lambda: metrics().get_active(RaisingIndex()), ZeroDivisionError, "no index here", "index"),
    refusal(lambda: metrics().get_active(Index(-3)), OverflowError, "can't convert negative int to unsigned", "index"),
    refusal(
        lambda: metrics().set_injection_queue_depth(99, -1),
        OverflowError,
        "can't convert negative int to unsigned",
        "depth",
    ),
    refusal(
        lambda: metrics().set_injection_queue_depth(-1, -1),
        OverflowError,
        "can't convert negative int to unsigned",
        "index",
    ),
    refusal(lambda: core.AtomicMetrics(-1), OverflowError, "can't convert negative int to unsigned", "num_threads"),
    refusal(
        lambda: core.AtomicMetrics(num_threads=1.5),
        TypeError,
        "'float' object cannot be interpreted as an integer",
        "num_threads",
    ),
    # ---- _morvata_runtime
    # missing
    refusal(
        lambda: runtime.Channel().send(),
        TypeError,
        "Channel.send() missing 1 required positional argument: 'item'",
        like=lambda: queue.Queue().put(),
    ),
    refusal(
        lambda: runtime.Channel().send_nowait(), TypeError, "Channel.send_nowait() takes exactly one argument (0 given)"
    ),
    refusal(
        lambda: runtime.Channel().recv_many(),
        TypeError,
        "Channel.recv_many() missing 1 required positional argument: 'max_items'",
    ),
    refusal(
        lambda: runtime.IdleSet(), TypeError, "IdleSet.__new__() missing 1 required positional argument: 'workers'"
    ),
    refusal(lambda: idle().park(), TypeError, "IdleSet.park() missing 1 required positional argument: 'worker'"),
    refusal(lambda: idle().wake(), TypeError, "IdleSet.wake() takes exactly one argument (0 given)"),
    refusal(
        lambda: runtime.hand_over(),
        TypeError,
        "morvata._morvata_runtime.hand_over() takes exactly one argument (0 given)",
    ),
    # extra
    refusal(
        lambda: runtime.Channel().recv(bogus=1),
        TypeError,
        "Channel.recv() got an unexpected keyword argument 'bogus'",
        like=lambda: queue.Queue().get(bogus=1),
    ),
    refusal(
        lambda: runtime.Channel().send(1, bogus=1),
        TypeError,
        "Channel.send() got an unexpected keyword argument 'bogus'",
        like=lambda: queue.Queue().put(1, bogus=1),
    ),
    refusal(
        lambda: runtime.Channel(1).send(1, timeout=1, block=True),
        TypeError,
        "Channel.send() got an unexpected keyword argument 'block'",
    ),
    refusal(
        lambda: runtime.Channel(maxsize=1, other=2),
        TypeError,
        "Channel.__new__() got an unexpected keyword argument 'other'",
    ),
    refusal(
        lambda: runtime.Event().wait(bogus=1),
        TypeError,
        "Event.wait() got an unexpected keyword argument 'bogus'",
        like=lambda: threading.Event().wait(bogus=1),
    ),
    refusal(lambda: runtime.Event().wait(time=1), TypeError, "Event.wait() got an unexpected keyword argument 'time'"),
    refusal(
        lambda: runtime.WaitGroup().wait(bogus=1),
        TypeError,
        "WaitGroup.wait() got an unexpected keyword argument 'bogus'",
    ),
    refusal(
        lambda: runtime.WaitGroup().add(step=1), TypeError, "WaitGroup.add() got an unexpected keyword argument 'step'"
    ),
    refusal(lambda: runtime.WaitGroup(x=1), TypeError, "WaitGroup.__new__() got an unexpected keyword argument 'x'"),
    refusal(
        lambda: runtime.Channel().recv(1, 2),
        TypeError,
        "Channel.recv() takes from 0 to 1 positional arguments but 2 were given",
    ),
    refusal(
        lambda: runtime.Channel().send(1, 2, 3),
        TypeError,
        "Channel.send() takes from 1 to 2 positional arguments but 3 were given",
    ),
    refusal(lambda: runtime.Channel(1).recv_nowait(1), TypeError, "Channel.recv_nowait() takes no arguments (1 given)"),
    refusal(
        lambda: runtime.Event().wait(1, 2),
        TypeError,
        "Event.wait() takes from 0 to 1 positional arguments but 2 were given",
    ),
    refusal(lambda: runtime.Event().set(1), TypeError, "Event.set() takes no arguments (1 given)"),
    refusal(lambda: runtime.Waiter(print).leave(0), TypeError, "Waiter.leave() takes no arguments (1 given)"),
    refusal(
        lambda: runtime.WaitGroup().add(1, 2),
        TypeError,
        "WaitGroup.add() takes from 0 to 1 positional arguments but 2 were given",
    ),
    refusal(
        lambda: runtime.WaitGroup().wait(1, 2),
        TypeError,
        "WaitGroup.wait() takes from 0 to 1 positional arguments but 2 were given",
    ),
    refusal(lambda: runtime.WaitGroup().done(1), TypeError, "WaitGroup.done() takes no arguments (1 given)"),
    refusal(
        lambda: idle().park(0, 1, 2),
        TypeError,
        "IdleSet.park() takes from 1 to 2 positional arguments but 3 were given",
    ),
    refusal(lambda: idle().wake_one(0), TypeError, "IdleSet.wake_one() takes no arguments (1 given)"),
    refusal(
        lambda: runtime.hand_over(1, 2),
        TypeError,
        "morvata._morvata_runtime.hand_over() takes exactly one argument (2 given)",
    ),
    refusal(
        lambda: runtime.hand_over(obj=1), TypeError, "morvata._morvata_runtime.hand_over() takes no keyword arguments"
    ),
    refusal(
        lambda: runtime.Channel(1, 2),
        TypeError,
        "Channel.__new__() takes from 0 to 1 positional arguments but 2 were given",
    ),
    refusal(lambda: runtime.Event(1), TypeError, "Event.__new__() takes 0 positional arguments but 1 was given"),
    refusal(
        lambda: runtime.WaitGroup(1), TypeError, "WaitGroup.__new__() takes 0 positional arguments but 1 was given"
    ),
    refusal(
        lambda: runtime.IdleSet(2, 3), TypeError, "IdleSet.__new__() takes 1 positional arguments but 2 were given"
    ),
    refusal(
        lambda: runtime.Channel().send(1, 2, timeout=3),
        TypeError,
        "Channel.send() got multiple values for argument 'timeout'",
        like=lambda: queue.Queue().put(1, True, 2, timeout=3),
    ),
    refusal(
        lambda: runtime.Channel(1).recv(1, timeout=1),
        TypeError,
        "Channel.recv() got multiple values for argument 'timeout'",
    ),
    refusal(
        lambda: runtime.WaitGroup().add(1, delta=1),
        TypeError,
        "WaitGroup.add() got multiple values for argument 'delta'",
    ),
    # positional-only passed by keyword
    refusal(
        lambda: runtime.Channel().send(item=1),
        TypeError,
        "Channel.send() got some positional-only arguments passed as keyword arguments: 'item'",
    ),
    refusal(
        lambda: runtime.Channel().recv_many(max_items=1),
        TypeError,
        "Channel.recv_many() got some positional-only arguments passed as keyword arguments: 'max_items'",
    ),
    refusal(
        lambda: idle().park(0, timeout=1),
        TypeError,
        "IdleSet.park() got some positional-only arguments passed as keyword arguments: 'timeout'",
    ),
    # bad values: a conversion's error names the parameter; a value the call
    # itself refuses once converted does not
    refusal(lambda: runtime.Channel("x"), TypeError, "'str' object cannot be interpreted as an integer", "maxsize"),
    refusal(lambda: runtime.Channel().recv_many(0), ValueError, "max_items must be at least 1"),
    refusal(
        lambda: runtime.Channel().recv_many(1.5),
        TypeError,
        "'float' object cannot be interpreted as an integer",
        "max_items",
    ),
    refusal(lambda: runtime.IdleSet(0), ValueError, "workers must be between 1 and 2**20"),
    refusal(lambda: runtime.IdleSet(2**20 + 1), ValueError, "workers must be between 1 and 2**20"),
    refusal(lambda: idle().prepare(2), IndexError, "worker index out of range"),
    refusal(lambda: idle().park(-1), IndexError, "worker index out of range"),
    refusal(lambda: idle().wake("0"), TypeError, "'str' object cannot be interpreted as an integer", "worker"),
    refusal(
        lambda: runtime.WaitGroup().add("1"), TypeError, "'str' object cannot be interpreted as an integer", "delta"
    ),
    refusal(
        lambda: runtime.WaitGroup().add(-1), RuntimeError, "WaitGroup counter went negative: add() with negative delta"
    ),
    refusal(lambda: runtime.WaitGroup().done(), RuntimeError, "WaitGroup counter went negative: too many done() calls"),
    refusal(lambda: runtime.Waiter(1), TypeError, "the callback must be callable"),
    refusal(lambda: runtime.select([]), ValueError, "select() needs at least one case"),
    refusal(lambda: runtime.select(1), TypeError, "'int' object is not iterable"),
    refusal(
        lambda: runtime.select([runtime.Channel(), (1, 2)]),
        TypeError,
        "a select() case is a Channel (to receive from) or a (Channel, item) tuple (to send)",
    ),
    refusal(
        lambda: runtime.select([runtime.Channel()], 0, 1),
        TypeError,
        "select() takes from 1 to 2 positional arguments but 3 were given",
    ),
    refusal(
        lambda: runtime.try_select(cases=()),
        TypeError,
        "try_select() got some positional-only arguments passed as keyword arguments: 'cases'",
    ),
    refusal(
        lambda: runtime.WaitGroup()._unregister(-1), OverflowError, "can't convert negative int to unsigned", "token"
    ),
    # bad timeouts, as the stdlib counterpart refuses them
    refusal(
        lambda: runtime.Channel(1).recv(timeout=-1),
        ValueError,
        "'timeout' must be a non-negative number",
        "timeout",
        like=lambda: queue.Queue(1).get(timeout=-1),
    ),
    refusal(
        lambda: runtime.Channel(1).send(1, timeout=-1),
        ValueError,
        "'timeout' must be a non-negative number",
        "timeout",
        like=lambda: queue.Queue(1).put(1, timeout=-1),
    ),
    refusal(
        lambda: runtime.Channel(1).recv_many(2, timeout=-0.5),
        ValueError,
        "'timeout' must be a non-negative number",
        "timeout",
    ),
    refusal(
        lambda: runtime.Channel(1).recv(timeout="1"),
        TypeError,
        "'<' not supported between instances of 'str' and 'int'",
        "timeout",
        like=lambda: queue.Queue(1).get(timeout="1"),
    ),
    refusal(
        lambda: runtime.Channel(1).recv(timeout=float("nan")),
        ValueError,
        "'timeout' must be a non-negative number",
        "timeout",
    ),
    refusal(
        lambda: runtime.WaitGroup().wait(timeout=-1), ValueError, "'timeout' must be a non-negative number", "timeout"
    ),
    # a timeout longer than the clock holds, as the stdlib's waits refuse it
    refusal(
        lambda: runtime.Channel(1).recv(timeout=2**70),
        OverflowError,
        "timestamp out of range for C PyTime_t",
        "timeout",
        like=lambda: queue.Queue(1).get(timeout=2**70),
    ),
    refusal(
        lambda: runtime.Channel(1).recv(timeout=float("inf")),
        OverflowError,
        "timestamp out of range for C PyTime_t",
        "timeout",
        like=lambda: queue.Queue(1).get(timeout=float("inf")),
    ),
    refusal(
        lambda: runtime.WaitGroup().wait(timeout=2**70),
        OverflowError,
        "timestamp out of range for C PyTime_t",
        "timeout",
        like=lambda: threading.Lock().acquire(timeout=2**70),
    ),
    refusal(
        lambda: runtime.Event().wait(2**70),
        OverflowError,
        "timestamp out of range for C PyTime_t",
        "timeout",
        like=lambda: threading.Event().wait(2**70),
    ),
    refusal(
        lambda: runtime.select([runtime.Channel()], 2**70),
        OverflowError,
        "timestamp out of range for C PyTime_t",
        "timeout",
    ),
    refusal(lambda: idle().park(0, -1), ValueError, "'timeout' must be a non-negative number", "timeout"),
    refusal(
        lambda: runtime.Event().wait("1"),
        TypeError,
        "'>' not supported between instances of 'str' and 'int'",
        "timeout",
        like=lambda: threading.Event().wait("1"),
    ),
    refusal(
        lambda: runtime.Event().wait([]),
        TypeError,
        "'>' not supported between instances of 'list' and 'int'",
        "timeout",
        like=lambda: threading.Event().wait([]),
    ),
]


def callable_name(message):
    """The "Class.method" a binding message starts with, if any."""
    found = re.match(r"(\w+\.\w+)\(\)", message)
    return found.group(1) if found else None


@pytest.mark.parametrize("call, exc, message, param, like", REFUSALS)
def test_refused_in_cpythons_wording(call, exc, message, param, like):
    with pytest.raises(exc) as caught:
        call()
    assert str(caught.value) == message
    assert caught.value.args == (message,)
    assert getattr(caught.value, "__notes__", None) == (note(param) if param else None)
    if like is not None:
        with pytest.raises(exc) as theirs:
            like()
        ours_name, their_name = callable_name(message), callable_name(str(theirs.value))
        text = str(theirs.value)
        if ours_name and their_name:
            text = text.replace(their_name, ours_name, 1)
        assert text == message


def test_refused_call_leaves_the_channel_as_it_was():
    ch = full_channel()
    for bad in (lambda: ch.send(2, timeout=-1), lambda: ch.send(), lambda: ch.recv_many(0)):
        with pytest.raises((TypeError, ValueError)):
            bad()
    assert ch.qsize() == 1 and ch.recv_nowait() == 1 and ch.qsize() == 0


# ---- every converted parameter against hostile values -----------------------
# (value, exception) that the parameter's conversion refuses.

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
# A timeout is a number of seconds, as for the stdlib's waits...
TIMEOUT_TYPE_BAD = [
    ("1", TypeError),
    (b"1", TypeError),
    ([], TypeError),
    (1j, TypeError),
    (Opaque(), TypeError),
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
I64_OVERFLOW = [(2**63, OverflowError), (-(2**63) - 1, OverflowError), (10**100, OverflowError)]
# (value, exception) that the call refuses once the value is converted: no note.
WORKER_OUT_OF_RANGE = [(-1, IndexError), (2, IndexError), (Index(2), IndexError)]  # of a two-worker idle set
WORKERS_OUT_OF_RANGE = [(0, ValueError), (-1, ValueError), (2**20 + 1, ValueError)]
CAPACITY_OUT_OF_RANGE = [(0, ValueError), (-1, ValueError), (2**62 + 1, ValueError)]
MAX_ITEMS_OUT_OF_RANGE = [(0, ValueError), (-1, ValueError)]

# (id, kind of object (support.OBJECTS), call with the value, parameter,
#  values its conversion refuses, values the call refuses once converted)
PARAMETERS = [
    ("AtomicMetrics.get_active", "metrics", lambda m, v: m.get_active(v), "index", U64_BAD, []),
    ("AtomicMetrics.inc_active", "metrics", lambda m, v: m.inc_active(v), "index", U64_BAD, []),
    ("AtomicMetrics.dec_active", "metrics", lambda m, v: m.dec_active(v), "index", U64_BAD, []),
    ("AtomicMetrics.get_completed", "metrics", lambda m, v: m.get_completed(v), "index", U64_BAD, []),
    ("AtomicMetrics.inc_global_pull", "metrics", lambda m, v: m.inc_global_pull(v), "index", U64_BAD, []),
    ("AtomicMetrics.get_global_pull", "metrics", lambda m, v: m.get_global_pull(v), "index", U64_BAD, []),
    ("AtomicMetrics.inc_park", "metrics", lambda m, v: m.inc_park(v), "index", U64_BAD, []),
    ("AtomicMetrics.get_park", "metrics", lambda m, v: m.get_park(v), "index", U64_BAD, []),
    ("AtomicMetrics.inc_remote_schedule", "metrics", lambda m, v: m.inc_remote_schedule(v), "index", U64_BAD, []),
    ("AtomicMetrics.get_remote_schedule", "metrics", lambda m, v: m.get_remote_schedule(v), "index", U64_BAD, []),
    (
        "AtomicMetrics.get_injection_queue_depth",
        "metrics",
        lambda m, v: m.get_injection_queue_depth(v),
        "index",
        U64_BAD,
        [],
    ),
    (
        "AtomicMetrics.set_injection_queue_depth.index",
        "metrics",
        lambda m, v: m.set_injection_queue_depth(v, 1),
        "index",
        U64_BAD,
        [],
    ),
    (
        "AtomicMetrics.set_injection_queue_depth.depth",
        "metrics",
        lambda m, v: m.set_injection_queue_depth(1, v),
        "depth",
        U64_BAD,
        [],
    ),
    ("NativeWorkerPool.push_local", "pool", lambda p, v: p.push_local(v, "t"), "index", U64_BAD, []),
    ("NativeWorkerPool.pop_work", "pool", lambda p, v: p.pop_work(v), "index", U64_BAD, []),
    ("RawAsyncWaitGroup.add", "raw_wait_group", lambda w, v: w.add(v), "delta", I64_BAD, []),
    ("Channel.send.timeout", "channel", lambda c, v: c.send("x", timeout=v), "timeout", TIMEOUT_BAD, []),
    ("Channel.recv.timeout", "channel", lambda c, v: c.recv(timeout=v), "timeout", TIMEOUT_BAD, []),
    ("Channel.recv_many.timeout", "channel", lambda c, v: c.recv_many(2, timeout=v), "timeout", TIMEOUT_BAD, []),
    (
        "Channel.recv_many.max_items",
        "channel",
        lambda c, v: c.recv_many(v),
        "max_items",
        SIZE_BAD + [(2**63, OverflowError)],
        MAX_ITEMS_OUT_OF_RANGE,
    ),
    ("WaitGroup.wait.timeout", "wait_group", lambda w, v: w.wait(v), "timeout", TIMEOUT_BAD, []),
    ("WaitGroup.add.delta", "wait_group", lambda w, v: w.add(v), "delta", I64_BAD, []),
    ("Event.wait.timeout", "event", lambda e, v: e.wait(v), "timeout", TIMEOUT_TYPE_BAD, []),
    ("IdleSet.park.timeout", "idle_set", lambda s, v: s.park(1, v), "timeout", TIMEOUT_BAD, []),
    ("IdleSet.linger.timeout", "idle_set", lambda s, v: s.linger(1, v), "timeout", TIMEOUT_BAD, []),
    ("IdleSet.prepare", "idle_set", lambda s, v: s.prepare(v), "worker", SIZE_BAD + I64_OVERFLOW, WORKER_OUT_OF_RANGE),
    ("IdleSet.cancel", "idle_set", lambda s, v: s.cancel(v), "worker", SIZE_BAD + I64_OVERFLOW, WORKER_OUT_OF_RANGE),
    ("IdleSet.park", "idle_set", lambda s, v: s.park(v, 0), "worker", SIZE_BAD + I64_OVERFLOW, WORKER_OUT_OF_RANGE),
    ("IdleSet.linger", "idle_set", lambda s, v: s.linger(v, 0), "worker", SIZE_BAD + I64_OVERFLOW, WORKER_OUT_OF_RANGE),
    ("IdleSet.wake", "idle_set", lambda s, v: s.wake(v), "worker", SIZE_BAD + I64_OVERFLOW, WORKER_OUT_OF_RANGE),
]


def hostile_cases():
    for name, kind, call, param, refused, out_of_range in PARAMETERS:
        for value, exc in refused:
            yield pytest.param(kind, call, value, exc, note(param), id=f"{name}-{value!r}"[:80])
        for value, exc in out_of_range:
            yield pytest.param(kind, call, value, exc, None, id=f"{name}-{value!r}"[:80])


@pytest.mark.parametrize("kind, call, value, exc, notes", list(hostile_cases()))
def test_hostile_value_is_refused_and_changes_nothing(kind, call, value, exc, notes):
    make, state, _ = OBJECTS[kind]
    obj = make()
    with pytest.raises(exc) as info:
        call(obj, value)
    assert getattr(info.value, "__notes__", None) == notes
    assert state(obj) == state(make())


@pytest.mark.parametrize("kind, call, param", [pytest.param(k, c, p, id=n) for n, k, c, p, *_ in PARAMETERS])
def test_conversion_that_calls_back_into_the_same_object(kind, call, param):
    make, state, touch = OBJECTS[kind]
    obj = make()
    with pytest.raises(LookupError) as info:
        call(obj, Reentrant(obj, touch))
    assert info.value.__notes__ == note(param)
    twin = make()
    touch(twin)  # the callback's own change is the only one
    assert state(obj) == state(twin)


# (id, class, parameter, values its conversion refuses, values it refuses once converted)
CONSTRUCTORS = [
    ("AtomicMetrics", core.AtomicMetrics, "num_threads", U64_BAD, []),
    ("NativeWorkerPool", core.NativeWorkerPool, "num_threads", U64_BAD, []),
    ("FastChannel", core.FastChannel, "maxsize", U64_BAD, []),
    ("Channel", runtime.Channel, "maxsize", SIZE_BAD + I64_OVERFLOW, []),
    ("morvata.Channel", Channel, "maxsize", SIZE_BAD + I64_OVERFLOW, []),
    ("IdleSet", runtime.IdleSet, "workers", SIZE_BAD + [(2**63, OverflowError)], WORKERS_OUT_OF_RANGE),
    ("Capacity", runtime.Capacity, "size", SIZE_BAD + [(2**63, OverflowError)], CAPACITY_OUT_OF_RANGE),
]


def constructor_cases():
    for name, cls, param, refused, out_of_range in CONSTRUCTORS:
        for value, exc in refused:
            yield pytest.param(cls, value, exc, note(param), id=f"{name}-{value!r}"[:60])
        for value, exc in out_of_range:
            yield pytest.param(cls, value, exc, None, id=f"{name}-{value!r}"[:60])


@pytest.mark.parametrize("cls, value, exc, notes", list(constructor_cases()))
def test_constructor_refuses_hostile_sizes(cls, value, exc, notes):
    with pytest.raises(exc) as info:
        cls(value)
    assert getattr(info.value, "__notes__", None) == notes


# ---- integer-like values ---------------------------------------------------------


def _metrics_at(index):
    m = core.AtomicMetrics(2)
    m.inc_park(index)
    m.set_injection_queue_depth(index, index)
    return [m.get_park(1), m.get_injection_queue_depth(1)]


def _pushed_and_popped(index):
    pool = core.NativeWorkerPool(2)
    pool.push_local(index, "t")
    return pool.pop_work(index)


def _raw_group_of(delta):
    wg = core.RawAsyncWaitGroup()
    wg.add(delta)
    return wg.done()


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


# (id, call with the integer, its result for 1)
INTEGERS = [
    ("AtomicMetrics.index-and-depth", _metrics_at, [1, 1]),
    ("NativeWorkerPool.index", _pushed_and_popped, "t"),
    ("RawAsyncWaitGroup.add.delta", _raw_group_of, []),
    ("Channel.maxsize", lambda v: runtime.Channel(v).maxsize, 1),
    ("IdleSet.workers", lambda v: runtime.IdleSet(v).wake_one(), False),
    ("WaitGroup.add.delta", _group_of, 1),
    ("IdleSet.worker", _worker_round, [1, True, True, 0]),
    ("Channel.recv_many.max_items", _first_of, ["a"]),
]


def integer_cases():
    for name, call, result in INTEGERS:
        for value, vid in [(True, "True"), (MyInt(1), "int-subclass"), (Index(1), "index")]:
            yield pytest.param(call, value, result, id=f"{name}-{vid}")


@pytest.mark.parametrize("call, value, result", list(integer_cases()))
def test_integer_like_values_act_as_their_integer(call, value, result):
    assert call(value) == result


@pytest.mark.parametrize(
    "value, expected",
    [(True, 1), (False, 0), (Index(3), 3), (MyInt(2), 2), (2**64 - 1, 2**64 - 1)],
    ids=["True", "False", "index", "int-subclass", "largest"],
)
def test_integer_like_values_keep_their_value(value, expected):
    m = core.AtomicMetrics(4)
    index = value if expected < 4 else 0
    m.set_injection_queue_depth(index=index, depth=value)
    m.inc_park(index)
    assert m.get_injection_queue_depth(expected if expected < 4 else 0) == expected
    assert m.get_park(expected if expected < 4 else 0) == 1


@pytest.mark.parametrize("value", [2**63, 2**64 - 1])
def test_huge_valid_indexes(value):
    m = filled_metrics()
    assert m.inc_active(value) is None and m.get_active(value) == 0  # valid, out of range: ignored by metrics
    assert metrics_state(m) == metrics_state(filled_metrics())
    pool = filled_pool()
    with pytest.raises(RuntimeError, match="^Worker index out of range$"):
        pool.push_local(value, "t")
    assert pool_state(pool) == pool_state(filled_pool())


# ---- other conversions: a waiter pair, a typed object ----------------------------


class TupleSubclass(tuple):
    def __len__(self):  # never consulted: the frame reads the real size
        return 2


PAIR_BAD = [
    ([1, 2], TypeError, "'list' object is not an instance of 'tuple'"),
    (None, TypeError, "'None' is not an instance of 'tuple'"),
    ((), ValueError, "expected tuple of length 2, but got tuple of length 0"),
    ((1, 2, 3), ValueError, "expected tuple of length 2, but got tuple of length 3"),
    (TupleSubclass((1,)), ValueError, "expected tuple of length 2, but got tuple of length 1"),
    ({1: 2}, TypeError, "'dict' object is not an instance of 'tuple'"),
]


@pytest.mark.parametrize("waiter, exc, message", PAIR_BAD, ids=[repr(w)[:30] for w, *_ in PAIR_BAD])
def test_hostile_waiter_is_refused_and_changes_nothing(waiter, exc, message):
    make, state, _ = OBJECTS["raw_wait_group"]
    wg = make()
    with pytest.raises(exc) as info:
        wg.register_waiter(waiter)
    assert str(info.value) == message
    assert info.value.__notes__ == note("waiter")
    assert state(wg) == state(make())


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
    assert info.value.__notes__ == note("metrics")
    assert pool_state(pool) == pool_state(filled_pool())


# ---- timeouts that do not wait, and arguments that bind --------------------------


def set_event():
    e = runtime.Event()
    e.set()
    return e


def set_stdlib_event():
    e = threading.Event()
    e.set()
    return e


# (call, result, counterpart): timeouts the stdlib counterpart takes as "do not wait".
NO_WAIT = [
    (lambda: runtime.Event().wait(-1), False, lambda: threading.Event().wait(-1)),
    (lambda: runtime.Event().wait(0), False, lambda: threading.Event().wait(0)),
    (lambda: runtime.Event().wait(float("nan")), False, lambda: threading.Event().wait(float("nan"))),
    (lambda: set_event().wait(None), True, lambda: set_stdlib_event().wait(None)),
    (lambda: set_event().wait(-1), True, lambda: set_stdlib_event().wait(-1)),
    (lambda: runtime.WaitGroup().wait(0), True, None),
    (lambda: (lambda s: (s.prepare(0), s.park(0, 0))[1])(idle()), False, None),
]


@pytest.mark.parametrize(("call", "result", "counterpart"), NO_WAIT)
def test_timeouts_that_do_not_wait(call, result, counterpart):
    assert call() is result
    if counterpart is not None:
        assert counterpart() is result


@pytest.mark.parametrize(
    ("call", "expected"),
    [
        (lambda: runtime.Channel(maxsize=3).maxsize, 3),
        (lambda: runtime.Channel(-5).maxsize, 0),
        (lambda: runtime.Channel(True).maxsize, 1),
        (lambda: (lambda ch: (ch.send(1, None), ch.recv(None)))(runtime.Channel())[1], 1),
        (lambda: (lambda ch: (ch.send(1, timeout=2.5), ch.recv(timeout=1)))(runtime.Channel())[1], 1),
        (lambda: (lambda w: (w.add(delta=3), w.count))(runtime.WaitGroup())[1], 3),
        (lambda: (lambda w: (w.add(), w.count))(runtime.WaitGroup())[1], 1),
        (lambda: runtime.hand_over(obj := object()) is obj, True),
    ],
)
def test_good_arguments_bind(call, expected):
    assert call() == expected


# Keyword names made at run time are equal strings, not the interned ones.
@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda name: (lambda m: (m.inc_park(**{name("index"): 1}), m.get_park(1))[1])(core.AtomicMetrics(2)), 1),
        (lambda name: (lambda w: (w.add(**{name("delta"): 2}), w.count)[1])(runtime.WaitGroup()), 2),
        (lambda name: runtime.Event().wait(**{name("timeout"): 0}), False),
    ],
    ids=["AtomicMetrics.inc_park", "WaitGroup.add", "Event.wait"],
)
def test_keyword_names_built_at_run_time_match(call, expected):
    assert call(lambda s: "".join(list(s))) == expected


# ---- failures of the frame itself ------------------------------------------------


def test_internal_failure_is_a_base_exception():
    with pytest.raises(BaseException) as info:
        try:
            core.AtomicMetrics(2**57)
        except Exception:  # must not catch it
            pytest.fail("the internal failure was caught as an Exception")
    failure = type(info.value)
    assert not issubclass(failure, Exception)
    assert failure.__module__ == "native_runtime" and failure.__name__ == "InternalFailure"
    assert failure.__bases__ == (BaseException,)
    assert info.value.args == ("capacity overflow",)
    assert "SystemExit" in failure.__doc__
    # Created once: a second failure raises the same class.
    with pytest.raises(BaseException) as again:
        core.AtomicMetrics(2**64 - 1)
    assert type(again.value) is failure


@pytest.mark.skipif(SANITIZER, reason="the sanitizer's operator new aborts instead of throwing")
def test_memory_the_machine_lacks_is_a_memory_error():
    with pytest.raises(MemoryError):
        core.AtomicMetrics(2**50)
