"""Binding, conversion and raising, shared by every callable of the core."""

import pytest

from morvata import _morvata_core as core
from support import SANITIZER, Index, RaisingIndex


def metrics():
    return core.AtomicMetrics(4)


# (callable, args, kwargs, exception, message, note or None)
BINDING_ERRORS = [
    (
        core.AtomicMetrics,
        (),
        {},
        TypeError,
        "AtomicMetrics.__new__() missing 1 required positional argument: 'num_threads'",
        None,
    ),
    (
        core.AtomicMetrics,
        (1, 2),
        {},
        TypeError,
        "AtomicMetrics.__new__() takes 1 positional arguments but 2 were given",
        None,
    ),
    (
        core.AtomicMetrics,
        (),
        {"n": 1},
        TypeError,
        "AtomicMetrics.__new__() got an unexpected keyword argument 'n'",
        None,
    ),
    (
        metrics().get_active,
        (),
        {},
        TypeError,
        "AtomicMetrics.get_active() missing 1 required positional argument: 'index'",
        None,
    ),
    (
        metrics().get_active,
        (0,),
        {"index": 0},
        TypeError,
        "AtomicMetrics.get_active() got multiple values for argument 'index'",
        None,
    ),
    (
        metrics().get_active,
        (),
        {"idx": 0},
        TypeError,
        "AtomicMetrics.get_active() got an unexpected keyword argument 'idx'",
        None,
    ),
    (
        metrics().get_active,
        (0, 1),
        {},
        TypeError,
        "AtomicMetrics.get_active() takes 1 positional arguments but 2 were given",
        None,
    ),
    (
        metrics().set_injection_queue_depth,
        (),
        {},
        TypeError,
        "AtomicMetrics.set_injection_queue_depth() missing 2 required positional arguments: 'index' and 'depth'",
        None,
    ),
    (
        metrics().set_injection_queue_depth,
        (),
        {"depth": 1},
        TypeError,
        "AtomicMetrics.set_injection_queue_depth() missing 1 required positional argument: 'index'",
        None,
    ),
    (
        metrics().set_injection_queue_depth,
        (0,),
        {"index": 1, "depth": 2},
        TypeError,
        "AtomicMetrics.set_injection_queue_depth() got multiple values for argument 'index'",
        None,
    ),
    (
        metrics().get_active,
        (),
        {"\udcff": 0},
        TypeError,
        "AtomicMetrics.get_active() got an unexpected keyword argument '\udcff'",
        None,
    ),
    (
        core.NativeWorkerPool(1).push_local,
        (),
        {},
        TypeError,
        "NativeWorkerPool.push_local() missing 2 required positional arguments: 'index' and 'task'",
        None,
    ),
    (
        core.NativeWorkerPool(1).push_local,
        (0,),
        {},
        TypeError,
        "NativeWorkerPool.push_local() missing 1 required positional argument: 'task'",
        None,
    ),
    (
        core.FastChannel,
        (),
        {},
        TypeError,
        "FastChannel.__new__() missing 1 required positional argument: 'maxsize'",
        None,
    ),
    (
        core.FastChannel(1).try_send,
        (1, 2),
        {},
        TypeError,
        "FastChannel.try_send() takes 1 positional arguments but 2 were given",
        None,
    ),
    (
        core.RawAsyncWaitGroup,
        (1,),
        {},
        TypeError,
        "RawAsyncWaitGroup.__new__() takes 0 positional arguments but 1 was given",
        None,
    ),
    (
        core.RawAsyncWaitGroup,
        (),
        {"x": 1},
        TypeError,
        "RawAsyncWaitGroup.__new__() got an unexpected keyword argument 'x'",
        None,
    ),
    (
        core.RawAsyncWaitGroup().register_waiter,
        ([1, 2],),
        {},
        TypeError,
        "'list' object is not an instance of 'tuple'",
        "while processing 'waiter'",
    ),
    (
        core.NativeWorkerPool(1).set_metrics,
        (5,),
        {},
        TypeError,
        "'int' object is not an instance of 'AtomicMetrics'",
        "while processing 'metrics'",
    ),
    # Conversions: the interpreter's own exception, with a note naming the parameter.
    (metrics().get_active, (-1,), {}, OverflowError, None, "while processing 'index'"),
    (metrics().get_active, (2**64,), {}, OverflowError, None, "while processing 'index'"),
    (metrics().get_active, (1.0,), {}, TypeError, None, "while processing 'index'"),
    (metrics().get_active, ("1",), {}, TypeError, None, "while processing 'index'"),
    (metrics().get_active, (None,), {}, TypeError, None, "while processing 'index'"),
    (metrics().get_active, (RaisingIndex(),), {}, ZeroDivisionError, "no index here", "while processing 'index'"),
    (metrics().get_active, (Index(-3),), {}, OverflowError, None, "while processing 'index'"),
    (metrics().set_injection_queue_depth, (99, -1), {}, OverflowError, None, "while processing 'depth'"),
    (metrics().set_injection_queue_depth, (-1, -1), {}, OverflowError, None, "while processing 'index'"),
    (core.AtomicMetrics, (-1,), {}, OverflowError, None, "while processing 'num_threads'"),
    (core.AtomicMetrics, (), {"num_threads": 1.5}, TypeError, None, "while processing 'num_threads'"),
]


@pytest.mark.parametrize("call, args, kwargs, exc, message, note", BINDING_ERRORS)
def test_binding_and_conversion_errors(call, args, kwargs, exc, message, note):
    with pytest.raises(exc) as info:
        call(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message
        assert info.value.args == (message,)
    assert getattr(info.value, "__notes__", None) == ([note] if note else None)


@pytest.mark.parametrize("value, expected", [(True, 1), (False, 0), (Index(3), 3), (2**64 - 1, 2**64 - 1)])
def test_integer_like_arguments_are_accepted(value, expected):
    m = core.AtomicMetrics(4)
    m.set_injection_queue_depth(index=value if expected < 4 else 0, depth=value)
    assert m.get_injection_queue_depth(expected if expected < 4 else 0) == expected


def test_int_subclass_argument():
    class MyInt(int):
        def __index__(self):  # never consulted for an int subclass
            raise AssertionError

    m = core.AtomicMetrics(4)
    m.inc_park(MyInt(2))
    assert m.get_park(2) == 1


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


def test_keyword_names_built_at_run_time_match():
    name = "".join(["in", "dex"])  # not the interned string
    m = core.AtomicMetrics(2)
    m.inc_park(**{name: 1})
    assert m.get_park(1) == 1
