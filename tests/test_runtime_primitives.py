"""The runtime module's own primitives, called directly: waits and Ctrl-C, and hand_over.

hand_over is checked against its promise that a handed-over object is freed
by whichever thread drops it last.
"""

import signal
import sys
import threading
import time
import weakref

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


# ---- hand_over ---------------------------------------------------------------------


class Item:
    pass


@pytest.mark.parametrize(
    "make",
    [Item, list, lambda: "a" * 100, lambda: 10**40, lambda: None, lambda: 5, lambda: runtime.Event()],
    ids=["instance", "list", "str", "big-int", "None", "small-int", "native"],
)
def test_hand_over_returns_the_same_object_with_one_more_reference(make):
    obj = make()
    before = sys.getrefcount(obj)
    handed = [runtime.hand_over(obj) for _ in range(100)]
    assert all(h is obj for h in handed)
    if before < 2**30:  # immortal objects keep their count
        assert sys.getrefcount(obj) == before + 100
    del handed
    assert sys.getrefcount(obj) == before


def test_hand_over_from_many_threads_keeps_the_count(run_threads):
    obj = Item()
    ref = weakref.ref(obj)
    before = sys.getrefcount(obj)
    handed = run_threads(8, lambda i: [runtime.hand_over(obj) for _ in range(1000)])
    assert sys.getrefcount(obj) == before + 8000
    # Dropped by threads other than those that took them.
    run_threads(8, lambda i: handed[(i + 1) % 8].clear())
    assert sys.getrefcount(obj) == before
    obj = None
    assert ref() is None


def test_handed_over_object_is_freed_by_the_last_thread_to_drop_it():
    # The maker hands the object over, drops its own references and blocks
    # (detached). The receiver's drop is then the last, and frees it there
    # and then instead of queueing it for the blocked maker.
    box, refs = [], []
    made, finish = threading.Event(), threading.Event()

    def maker():
        item = Item()
        refs.append(weakref.ref(item))
        box.append(runtime.hand_over(item))
        del item
        made.set()
        finish.wait(LONG)

    t = threading.Thread(target=maker)
    t.start()
    try:
        assert made.wait(LONG)
        time.sleep(0.1)  # lets the maker get into its wait
        box.clear()
        assert refs[0]() is None
    finally:
        finish.set()
        t.join(LONG)
    assert not t.is_alive()


def test_hand_over_takes_one_positional_argument():
    for call in (lambda: runtime.hand_over(), lambda: runtime.hand_over(1, 2), lambda: runtime.hand_over(obj=1)):
        with pytest.raises(TypeError):
            call()
