"""The runtime module's waits, called directly: each ends on Ctrl-C."""

import signal
import threading
import time

import pytest

from conftest import SANITIZER
from morvata import Channel, WaitGroup
from morvata import _morvata_runtime as runtime

SLACK = 2.0 if SANITIZER else 0.5  # how much later than its timeout a wait may end
LONG = 30.0  # a wait that should end long before this


# ---- waits and Ctrl-C ----------------------------------------------------------------


def _group(count):
    wg = WaitGroup()
    wg.add(count)
    return wg


def _full(maxsize):
    ch = Channel(maxsize)
    for i in range(maxsize):
        ch.send_nowait(i)
    return ch


def _announced(workers):
    idle = runtime.IdleSet(workers)
    idle.prepare(0)
    return idle


# Every wait that Python code can be in, each with a long timeout: SIGINT
# must end it with KeyboardInterrupt at once, as it ends the stdlib's waits.
INTERRUPTIBLE = [
    pytest.param(threading.Event, lambda e: e.wait(LONG), id="threading.Event.wait"),
    pytest.param(runtime.Event, lambda e: e.wait(LONG), id="Event.wait"),
    pytest.param(lambda: _group(1), lambda g: g.wait(LONG), id="WaitGroup.wait"),
    pytest.param(lambda: Channel(1), lambda ch: ch.recv(timeout=LONG), id="Channel.recv"),
    pytest.param(lambda: Channel(1), lambda ch: ch.recv_many(4, timeout=LONG), id="Channel.recv_many"),
    pytest.param(lambda: _full(1), lambda ch: ch.send(1, timeout=LONG), id="Channel.send"),
    pytest.param(lambda: _announced(1), lambda s: s.park(0, LONG), id="IdleSet.park"),
]


@pytest.mark.thread_unsafe(reason="the signal goes to the main thread")
@pytest.mark.parametrize("make, wait", INTERRUPTIBLE)
def test_waits_end_with_keyboard_interrupt_on_sigint(make, wait):
    main = threading.main_thread().ident
    if threading.get_ident() != main:
        pytest.skip("Python runs signal handlers on the main thread only")
    obj = make()
    delay = 0.1
    waiting, cancelled = [], []

    def send():
        # Counted from when the main thread is about to wait, not from this
        # thread's start, which on a busy machine can take longer than the delay.
        deadline = time.monotonic() + LONG
        while not waiting and time.monotonic() < deadline:
            time.sleep(0.001)
        time.sleep(delay)
        if not cancelled:
            signal.pthread_kill(main, signal.SIGINT)

    sender = threading.Thread(target=send)
    sender.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            start = time.monotonic()
            waiting.append(True)
            wait(obj)
        took = time.monotonic() - start
    finally:
        cancelled.append(True)  # if the wait ended some other way
        waiting.append(True)
        sender.join(LONG)
    assert took < delay + SLACK
