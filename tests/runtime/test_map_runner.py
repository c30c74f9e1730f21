"""The runtime's run_calls: a map chunk's per-call loop (results in order, failures by position, a stop flag)."""

import pytest

from morvata import _morvata_runtime as runtime


def fails_on(bad, exc=ValueError):
    def fn(x):
        if x in bad:
            raise exc(x)
        return x * 10

    return fn


@pytest.mark.parametrize(
    ("fn", "calls", "values", "errors"),
    [
        (fails_on(()), [(1,), (2,), (3,)], [10, 20, 30], None),
        (fails_on((2,)), [(1,), (2,), (3,)], [10, None, 30], {1: ValueError}),
        (
            fails_on((1, 3), KeyboardInterrupt),
            [(1,), (2,), (3,)],
            [None, 20, None],
            {0: KeyboardInterrupt, 2: KeyboardInterrupt},
        ),
        (pow, [(2, 3), (3, 2, 5)], [8, 4], None),  # any arity, a native callable
        (fails_on(()), [], [], None),
    ],
)
def test_each_call_runs_in_order_and_its_failure_is_kept_by_position(fn, calls, values, errors):
    got, failed = runtime.run_calls(fn, calls, runtime.Event())
    assert got == values
    assert (None if failed is None else {k: type(v) for k, v in failed.items()}) == errors


@pytest.mark.parametrize(("stop_at", "made"), [(None, 4), (0, 0), (2, 3)])
def test_a_set_stop_ends_the_loop_before_the_next_call(stop_at, made):
    stop = runtime.Event()
    seen = []

    def fn(i):
        seen.append(i)
        if i == stop_at:
            stop.set()
        return i

    if stop_at == 0:
        stop.set()
    values, errors = runtime.run_calls(fn, [(i,) for i in range(4)], stop)
    assert values == seen == list(range(made)) and errors is None


@pytest.mark.parametrize(
    "args",
    [
        (abs, ((1,),), runtime.Event()),  # calls: a list
        (abs, [(1,)], object()),  # stop: an Event
        (abs, [[1]], runtime.Event()),  # each call's arguments: a tuple
    ],
)
def test_bad_arguments(args):
    with pytest.raises(TypeError):
        runtime.run_calls(*args)
