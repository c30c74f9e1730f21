"""Ctrl-C ends every wait that Python code can be in, as the stdlib's waits do.

The main thread waits (with a long timeout, so a missed signal fails the case
instead of hanging it) while a helper thread sends SIGINT to it; the test's
own handler raises KeyboardInterrupt, as the default one does, but only while
the wait is under way, so a signal that comes late fails the case instead of
stopping the session.
"""

import concurrent.futures as cf
import signal
import threading
import time

import pytest

import morvata
from morvata import _morvata_runtime as rt
from support import SANITIZER

WAIT = 20.0  # far longer than the signal takes to come
DELAY = 0.3  # from the barrier to the signal: the main thread is asleep in the wait by then
SLACK = 2.0 if SANITIZER else 0.5  # how much later than the signal the wait may end


def bounded_channel():
    return morvata.Channel(1)


def full_channel():
    ch = morvata.Channel(1)
    ch.send_nowait(1)
    return ch


def pending_wait_group():
    wg = morvata.WaitGroup()
    wg.add(1)
    return wg


def announced_idle_set():
    s = rt.IdleSet(2)
    s.prepare(1)
    return s


class _Owner:
    """A task's owner that counts the waits it was told of."""

    def __init__(self):
        self.blocked = 0

    def block(self, timeout, awaited, only):
        self.blocked += 1

    def unblock(self):
        self.blocked -= 1


def task_with_owner():
    return rt.Task(print, (), None, _Owner())


def task_balanced(task):
    # Every block() was matched by an unblock(), and the task still runs.
    return task.owner.blocked == 0 and task.run() == rt.Task.RETURNED and task.result(1) is None


# kind: (make, wait, consistent afterwards)
CASES = {
    # The stdlib's counterpart, through the same steps: the baseline the others match.
    "threading.Event.wait": (threading.Event, lambda e: e.wait(WAIT), lambda e: (e.set(), e.wait(0))[1]),
    "Event.wait": (rt.Event, lambda e: e.wait(WAIT), lambda e: (e.set(), e.wait(0))[1]),
    "IdleSet.park": (announced_idle_set, lambda s: s.park(1, WAIT), lambda s: s.sleepers() == 0),
    "Channel.recv": (
        morvata.Channel,
        lambda ch: ch.recv(timeout=WAIT),
        lambda ch: (ch.send_nowait(1), ch.recv(timeout=1))[1] == 1,
    ),
    "Channel.recv_many": (
        morvata.Channel,
        lambda ch: ch.recv_many(4, timeout=WAIT),
        lambda ch: (ch.send_nowait(1), ch.recv_many(4, timeout=1))[1] == [1],
    ),
    "Channel.recv bounded": (
        bounded_channel,
        lambda ch: ch.recv(timeout=WAIT),
        lambda ch: (ch.send_nowait(1), ch.recv(timeout=1))[1] == 1,
    ),
    "Channel.recv_many bounded": (
        bounded_channel,
        lambda ch: ch.recv_many(4, timeout=WAIT),
        lambda ch: (ch.send_nowait(1), ch.recv_many(4, timeout=1))[1] == [1],
    ),
    "Channel.send": (
        full_channel,
        lambda ch: ch.send(2, timeout=WAIT),
        lambda ch: ch.recv_nowait() == 1 and ch.qsize() == 0,
    ),
    "WaitGroup.wait": (pending_wait_group, lambda wg: wg.wait(timeout=WAIT), lambda wg: (wg.done(), wg.wait(1))[1]),
    "Event.wait without timeout": (rt.Event, lambda e: e.wait(), lambda e: not e.is_set()),
    "Channel.recv without timeout": (morvata.Channel, lambda ch: ch.recv(), lambda ch: ch.qsize() == 0),
    "select": (
        lambda: [morvata.Channel(), (full_channel(), 2)],
        lambda cases: morvata.select(cases, timeout=WAIT),
        lambda cases: (
            (cases[0].send_nowait(1), morvata.select(cases, timeout=1))[1] == (0, 1) and cases[1][0].recv_nowait() == 1
        ),
    ),
    "select without timeout": (
        lambda: [morvata.Channel(), morvata.Channel()],
        morvata.select,
        lambda cases: (cases[1].send_nowait(1), morvata.select(cases, timeout=1))[1] == (1, 1),
    ),
    "Task.result": (task_with_owner, lambda t: t.result(WAIT), task_balanced),
    "Task.exception without timeout": (task_with_owner, lambda t: t.exception(), task_balanced),
    "concurrent.futures.wait on a Task": (task_with_owner, lambda t: cf.wait([t], WAIT), task_balanced),
}


@pytest.mark.thread_unsafe(reason="signal handlers run on the main thread only")
@pytest.mark.parametrize("kind", list(CASES))
def test_ctrl_c_ends_the_wait(kind):
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signal handlers run on the main thread only")
    make, wait, consistent = CASES[kind]
    obj = make()
    armed = threading.Event()
    late = []

    def on_sigint(signum, frame):
        if armed.is_set():
            raise KeyboardInterrupt
        late.append(signum)

    main = threading.get_ident()
    ready = threading.Barrier(2, timeout=WAIT)

    def interrupt():
        ready.wait()
        time.sleep(DELAY)
        signal.pthread_kill(main, signal.SIGINT)

    previous = signal.signal(signal.SIGINT, on_sigint)
    sender = threading.Thread(target=interrupt)
    try:
        sender.start()
        armed.set()
        ready.wait()
        start = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            wait(obj)
        elapsed = time.monotonic() - start
        armed.clear()
        sender.join(WAIT)
    finally:
        armed.clear()
        sender.join(WAIT)
        signal.signal(signal.SIGINT, previous)
    assert not late
    # Sent after DELAY: the wait ends at once, not at its timeout nor at some
    # later poll for signals.
    assert elapsed < DELAY + SLACK
    assert consistent(obj), "the interrupted wait left the object inconsistent"
