"""Ctrl-C ends every wait that Python code can be in, as the stdlib's waits do.

Each case runs in a child interpreter whose main thread waits (with a long
timeout, so a missed signal fails the case instead of hanging it) while a
helper thread sends SIGINT to it. The child reports how the wait ended and
whether the object was left consistent.
"""

import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent(
    """
    import signal, sys, threading, time
    import morvata
    from morvata import _morvata_runtime as rt

    WAIT = 20.0  # far longer than the signal takes to come
    kind = sys.argv[1]
    cases = {
        "Event.wait": lambda: (rt.Event(), lambda e: e.wait(WAIT), lambda e: (e.set(), e.wait(0))[1]),
        "IdleSet.park": lambda: (
            rt.IdleSet(2),
            lambda s: (s.prepare(1), s.park(1, WAIT)),
            lambda s: s.sleepers() == 0,
        ),
        "Channel.recv": lambda: (
            morvata.Channel(),
            lambda c: c.recv(timeout=WAIT),
            lambda c: (c.send_nowait(1), c.recv(timeout=1))[1] == 1,
        ),
        "Channel.recv_many": lambda: (
            morvata.Channel(),
            lambda c: c.recv_many(4, timeout=WAIT),
            lambda c: (c.send_nowait(1), c.recv_many(4, timeout=1))[1] == [1],
        ),
        "Channel.send": lambda: (
            full_channel(),
            lambda c: c.send(2, timeout=WAIT),
            lambda c: c.recv_nowait() == 1 and c.qsize() == 0,
        ),
        "WaitGroup.wait": lambda: (
            pending_wait_group(),
            lambda w: w.wait(timeout=WAIT),
            lambda w: (w.done(), w.wait(timeout=1))[1],
        ),
    }


    def full_channel():
        c = morvata.Channel(1)
        c.send_nowait(1)
        return c


    def pending_wait_group():
        w = morvata.WaitGroup()
        w.add(1)
        return w


    obj, wait, consistent = cases[kind]()
    main = threading.get_ident()
    ready = threading.Barrier(2, timeout=WAIT)


    def interrupt():
        ready.wait()
        time.sleep(0.3)  # the main thread is asleep in the wait by then
        signal.pthread_kill(main, signal.SIGINT)


    threading.Thread(target=interrupt, daemon=True).start()
    ready.wait()
    start = time.monotonic()
    try:
        wait(obj)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic() - start, consistent(obj))
    else:
        print("returned", time.monotonic() - start)
    """
)

KINDS = ["Event.wait", "IdleSet.park", "Channel.recv", "Channel.recv_many", "Channel.send", "WaitGroup.wait"]


@pytest.mark.parametrize("kind", KINDS)
def test_ctrl_c_ends_the_wait(kind):
    done = subprocess.run([sys.executable, "-c", CHILD, kind], capture_output=True, text=True, timeout=120, check=False)
    assert done.returncode == 0, done.stderr
    how, elapsed, *rest = done.stdout.split()
    assert how == "interrupted", done.stdout
    # Sent after 0.3 s; a wait that only noticed it at its timeout took 20 s.
    assert float(elapsed) < 10.0
    assert rest == ["True"], "the object was left inconsistent by the interrupted wait"
