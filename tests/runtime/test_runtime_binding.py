"""How the runtime module's classes bind their arguments: bad, missing and
extra arguments, and bad timeouts, with CPython's wording, and the stdlib
counterpart's own message where there is one."""

import queue
import re
import threading

import pytest

from morvata import _morvata_runtime as rt


def full_channel():
    ch = rt.Channel(1)
    ch.send_nowait(1)
    return ch


def idle(n=2):
    return rt.IdleSet(n)


# (call, exception, message, counterpart): `counterpart`, when given, is the
# stdlib call the same mistake is made with; its message, with its callable's
# name replaced by ours, must be ours.
BINDING = [
    # missing
    (
        lambda: rt.Channel().send(),
        TypeError,
        "Channel.send() missing 1 required positional argument: 'item'",
        lambda: queue.Queue().put(),
    ),
    (lambda: rt.Channel().send_nowait(), TypeError, "Channel.send_nowait() takes exactly one argument (0 given)", None),
    (
        lambda: rt.Channel().recv_many(),
        TypeError,
        "Channel.recv_many() missing 1 required positional argument: 'max_items'",
        None,
    ),
    (lambda: rt.IdleSet(), TypeError, "IdleSet.__new__() missing 1 required positional argument: 'workers'", None),
    (lambda: idle().park(), TypeError, "IdleSet.park() missing 1 required positional argument: 'worker'", None),
    (
        lambda: rt.hand_over(),
        TypeError,
        "morvata._morvata_runtime.hand_over() takes exactly one argument (0 given)",
        None,
    ),
    # extra
    (
        lambda: rt.Channel().recv(bogus=1),
        TypeError,
        "Channel.recv() got an unexpected keyword argument 'bogus'",
        lambda: queue.Queue().get(bogus=1),
    ),
    (
        lambda: rt.Channel().send(1, bogus=1),
        TypeError,
        "Channel.send() got an unexpected keyword argument 'bogus'",
        lambda: queue.Queue().put(1, bogus=1),
    ),
    (
        lambda: rt.Event().wait(bogus=1),
        TypeError,
        "Event.wait() got an unexpected keyword argument 'bogus'",
        lambda: threading.Event().wait(bogus=1),
    ),
    (
        lambda: rt.WaitGroup().wait(bogus=1),
        TypeError,
        "WaitGroup.wait() got an unexpected keyword argument 'bogus'",
        None,
    ),
    (
        lambda: rt.Channel().recv(1, 2),
        TypeError,
        "Channel.recv() takes from 0 to 1 positional arguments but 2 were given",
        None,
    ),
    (
        lambda: rt.Channel().send(1, 2, 3),
        TypeError,
        "Channel.send() takes from 1 to 2 positional arguments but 3 were given",
        None,
    ),
    (
        lambda: rt.Event().wait(1, 2),
        TypeError,
        "Event.wait() takes from 0 to 1 positional arguments but 2 were given",
        None,
    ),
    (
        lambda: rt.WaitGroup().add(1, 2),
        TypeError,
        "WaitGroup.add() takes from 0 to 1 positional arguments but 2 were given",
        None,
    ),
    (
        lambda: idle().park(0, 1, 2),
        TypeError,
        "IdleSet.park() takes from 1 to 2 positional arguments but 3 were given",
        None,
    ),
    (
        lambda: rt.Channel(1, 2),
        TypeError,
        "Channel.__new__() takes from 0 to 1 positional arguments but 2 were given",
        None,
    ),
    (lambda: rt.Event(1), TypeError, "Event.__new__() takes 0 positional arguments but 1 was given", None),
    (lambda: rt.WaitGroup(x=1), TypeError, "WaitGroup.__new__() got an unexpected keyword argument 'x'", None),
    (
        lambda: rt.Channel().send(1, 2, timeout=3),
        TypeError,
        "Channel.send() got multiple values for argument 'timeout'",
        lambda: queue.Queue().put(1, True, 2, timeout=3),
    ),
    # positional-only passed by keyword
    (
        lambda: rt.Channel().send(item=1),
        TypeError,
        "Channel.send() got some positional-only arguments passed as keyword arguments: 'item'",
        None,
    ),
    (
        lambda: rt.Channel().recv_many(max_items=1),
        TypeError,
        "Channel.recv_many() got some positional-only arguments passed as keyword arguments: 'max_items'",
        None,
    ),
    (
        lambda: idle().park(0, timeout=1),
        TypeError,
        "IdleSet.park() got some positional-only arguments passed as keyword arguments: 'timeout'",
        None,
    ),
    # bad values
    (lambda: rt.Channel("x"), TypeError, "'str' object cannot be interpreted as an integer", None),
    (lambda: rt.Channel().recv_many(0), ValueError, "max_items must be at least 1", None),
    (lambda: rt.Channel().recv_many(1.5), TypeError, "'float' object cannot be interpreted as an integer", None),
    (lambda: rt.IdleSet(0), ValueError, "workers must be between 1 and 2**20", None),
    (lambda: rt.IdleSet(2**20 + 1), ValueError, "workers must be between 1 and 2**20", None),
    (lambda: idle().prepare(2), IndexError, "worker index out of range", None),
    (lambda: idle().park(-1), IndexError, "worker index out of range", None),
    (lambda: idle().wake("0"), TypeError, "'str' object cannot be interpreted as an integer", None),
    (lambda: rt.WaitGroup().add("1"), TypeError, "'str' object cannot be interpreted as an integer", None),
    (lambda: rt.WaitGroup().add(-1), RuntimeError, "WaitGroup counter went negative: add() with negative delta", None),
    (lambda: rt.WaitGroup().done(), RuntimeError, "WaitGroup counter went negative: too many done() calls", None),
    (lambda: rt.Waiter(print).leave("0"), TypeError, "'str' object cannot be interpreted as an integer", None),
    (lambda: rt.Waiter(1), TypeError, "the callback must be callable", None),
    (lambda: rt.select([]), ValueError, "select() needs at least one case", None),
    (lambda: rt.select(1), TypeError, "'int' object is not iterable", None),
    (
        lambda: rt.select([rt.Channel(), (1, 2)]),
        TypeError,
        "a select() case is a Channel (to receive from) or a (Channel, item) tuple (to send)",
        None,
    ),
    (
        lambda: rt.select([rt.Channel()], 0, 1),
        TypeError,
        "select() takes from 1 to 2 positional arguments but 3 were given",
        None,
    ),
    (
        lambda: rt.try_select(cases=()),
        TypeError,
        "try_select() got some positional-only arguments passed as keyword arguments: 'cases'",
        None,
    ),
    (lambda: rt.WaitGroup()._unregister(-1), OverflowError, "can't convert negative int to unsigned", None),
    # bad timeouts, as the stdlib counterpart refuses them
    (
        lambda: rt.Channel(1).recv(timeout=-1),
        ValueError,
        "'timeout' must be a non-negative number",
        lambda: queue.Queue(1).get(timeout=-1),
    ),
    (
        lambda: rt.Channel(1).send(1, timeout=-1),
        ValueError,
        "'timeout' must be a non-negative number",
        lambda: queue.Queue(1).put(1, timeout=-1),
    ),
    (lambda: rt.Channel(1).recv_many(2, timeout=-0.5), ValueError, "'timeout' must be a non-negative number", None),
    (
        lambda: rt.Channel(1).recv(timeout="1"),
        TypeError,
        "'<' not supported between instances of 'str' and 'int'",
        lambda: queue.Queue(1).get(timeout="1"),
    ),
    (lambda: rt.Channel(1).recv(timeout=float("nan")), ValueError, "'timeout' must be a non-negative number", None),
    # a timeout longer than the clock holds, as the stdlib's waits refuse it
    (
        lambda: rt.Channel(1).recv(timeout=2**70),
        OverflowError,
        "timestamp out of range for C PyTime_t",
        lambda: queue.Queue(1).get(timeout=2**70),
    ),
    (
        lambda: rt.Channel(1).recv(timeout=float("inf")),
        OverflowError,
        "timestamp out of range for C PyTime_t",
        lambda: queue.Queue(1).get(timeout=float("inf")),
    ),
    (
        lambda: rt.WaitGroup().wait(timeout=2**70),
        OverflowError,
        "timestamp out of range for C PyTime_t",
        lambda: threading.Lock().acquire(timeout=2**70),
    ),
    (
        lambda: rt.Event().wait(2**70),
        OverflowError,
        "timestamp out of range for C PyTime_t",
        lambda: threading.Event().wait(2**70),
    ),
    (lambda: rt.select([rt.Channel()], 2**70), OverflowError, "timestamp out of range for C PyTime_t", None),
    (lambda: rt.WaitGroup().wait(timeout=-1), ValueError, "'timeout' must be a non-negative number", None),
    (lambda: idle().park(0, -1), ValueError, "'timeout' must be a non-negative number", None),
    (
        lambda: rt.Event().wait("1"),
        TypeError,
        "'>' not supported between instances of 'str' and 'int'",
        lambda: threading.Event().wait("1"),
    ),
    (
        lambda: rt.Event().wait([]),
        TypeError,
        "'>' not supported between instances of 'list' and 'int'",
        lambda: threading.Event().wait([]),
    ),
]


def callable_name(message):
    """The "Class.method" a binding message starts with, if any."""
    found = re.match(r"(\w+\.\w+)\(\)", message)
    return found.group(1) if found else None


@pytest.mark.parametrize(("call", "exception", "message", "counterpart"), BINDING, ids=[b[2] for b in BINDING])
def test_bad_arguments_are_refused_with_cpythons_wording(call, exception, message, counterpart):
    with pytest.raises(exception) as caught:
        call()
    assert str(caught.value) == message
    if counterpart is not None:
        with pytest.raises(exception) as theirs:
            counterpart()
        ours_name, their_name = callable_name(message), callable_name(str(theirs.value))
        text = str(theirs.value)
        if ours_name and their_name:
            text = text.replace(their_name, ours_name, 1)
        assert text == message


# Calls a bad argument must not have touched: the object works afterwards.
def test_refused_call_leaves_the_channel_as_it_was():
    ch = full_channel()
    for bad in (lambda: ch.send(2, timeout=-1), lambda: ch.send(), lambda: ch.recv_many(0)):
        with pytest.raises((TypeError, ValueError)):
            bad()
    assert ch.qsize() == 1 and ch.recv_nowait() == 1 and ch.qsize() == 0


# (call, result): timeouts the stdlib counterpart takes as "do not wait".
NO_WAIT = [
    (lambda: rt.Event().wait(-1), False, lambda: threading.Event().wait(-1)),
    (lambda: rt.Event().wait(0), False, lambda: threading.Event().wait(0)),
    (lambda: rt.Event().wait(float("nan")), False, lambda: threading.Event().wait(float("nan"))),
    (lambda: set_event().wait(None), True, lambda: set_stdlib_event().wait(None)),
    (lambda: set_event().wait(-1), True, lambda: set_stdlib_event().wait(-1)),
    (lambda: rt.WaitGroup().wait(0), True, None),
    (lambda: (lambda s: (s.prepare(0), s.park(0, 0))[1])(idle()), False, None),
]


def set_event():
    e = rt.Event()
    e.set()
    return e


def set_stdlib_event():
    e = threading.Event()
    e.set()
    return e


@pytest.mark.parametrize(("call", "result", "counterpart"), NO_WAIT)
def test_timeouts_that_do_not_wait(call, result, counterpart):
    assert call() is result
    if counterpart is not None:
        assert counterpart() is result


@pytest.mark.parametrize(
    ("call", "expected"),
    [
        (lambda: rt.Channel(maxsize=3).maxsize, 3),
        (lambda: rt.Channel(-5).maxsize, 0),
        (lambda: rt.Channel(True).maxsize, 1),
        (lambda: (lambda ch: (ch.send(1, None), ch.recv(None)))(rt.Channel())[1], 1),
        (lambda: (lambda ch: (ch.send(1, timeout=2.5), ch.recv(timeout=1)))(rt.Channel())[1], 1),
        (lambda: (lambda w: (w.add(delta=3), w.count))(rt.WaitGroup())[1], 3),
        (lambda: (lambda w: (w.add(), w.count))(rt.WaitGroup())[1], 1),
        (lambda: rt.hand_over(obj := object()) is obj, True),
    ],
)
def test_good_arguments_bind(call, expected):
    assert call() == expected
