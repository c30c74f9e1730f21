"""os.fork() while many threads use channels and pools: the child must work.

The child inherits the channels' memory and the reclamation domain, but none
of the other threads. It must be able to drain what it sees, send and receive
afresh, free the segments it leaves behind, and exit, all in bounded time.
"""

import os
import threading
import time
import warnings

import pytest

from morvata import _morvata_core as core
from support import SANITIZER, deadline, rss_bytes, skip_fork_under_asan

SCALE = float(os.environ.get("MORVATA_STRESS_SCALE", "1"))
# A child moves up to a million items alone: seconds on a quiet machine.
CHILD_DEADLINE = deadline(30.0)

pytestmark = [
    pytest.mark.thread_unsafe(reason="forks the whole process"),
    pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork"),
    skip_fork_under_asan,
]

# Exit statuses of the child, so that the parent can say what went wrong.
CHILD_OK, CHILD_LOST, CHILD_GREW, CHILD_ERROR = 0, 3, 4, 5


def child_checks(ch, pool, items):
    """Runs in the child: drain, then move `items` items afresh and watch memory."""
    # What the child sees it can take: no thread of the parent was inside a
    # send when the fork came, so nothing is claimed and left unwritten.
    while ch.try_recv()[0]:
        pass
    while True:
        task = pool.pop_work(0)
        if task is None:
            break
    for seq in range(1000):
        ch.try_send(seq)
    got = []
    while True:
        has, item = ch.try_recv()
        if not has:
            break
        got.append(item)
    if got != list(range(1000)):
        return CHILD_LOST
    pool.push_global("task")
    if pool.pop_work(0) != "task":
        return CHILD_LOST

    def pump(n):
        for _ in range(n):
            ch.try_send(1)
            ch.try_recv()

    pump(20_000)
    before = rss_bytes()
    pump(items)
    # Segments that are never freed cost about 8 bytes an item.
    if not SANITIZER and rss_bytes() - before > max(2 * 2**20, items * 4):
        return CHILD_GREW
    return CHILD_OK


def wait_child(pid):
    """The child's exit status; kills it and fails if it does not end in time."""
    end = time.monotonic() + CHILD_DEADLINE
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > end:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            pytest.fail(f"child {pid} did not exit within {CHILD_DEADLINE:.0f} s")
        time.sleep(0.005)


@pytest.mark.slow  # twenty children, each moving a million items
@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
def test_fork_while_threads_send_receive_and_pull():
    # The child moves a million items to show that its memory stays flat;
    # under a sanitizer, which holds freed memory back, memory is not
    # measured, and a short run shows the child's channel works.
    items = 20_000 if SANITIZER else max(100_000, int(1_000_000 * min(SCALE, 1)))
    run_forks(forks=max(4, int(20 * SCALE)), child_items=items)


def run_forks(forks, child_items):
    ch = core.FastChannel(0)
    bounded = core.FastChannel(64)
    pool = core.NativeWorkerPool(4)
    stop = threading.Event()
    # The threads hammer while this is set: from before each fork until the
    # child has begun, so that every one of them is mid-operation when the
    # fork comes; they pause while the child runs, which then has the cores.
    going = threading.Event()
    threads_n = 32
    barrier = threading.Barrier(threads_n + 1)
    batches = [0] * threads_n  # batches[i]: how many batches thread i has done
    errors = []

    def hammer(i):
        try:
            barrier.wait()
            n = 0
            while not stop.is_set():
                if not going.is_set():
                    going.wait()
                    continue
                # Most threads churn through the unbounded channel's segments
                # (each receive may retire one); the rest pull batches from
                # the pool and fill a bounded channel.
                for _ in range(200):
                    if i % 8 == 0:
                        pool.push_global(n)
                        pool.pop_work(i % 4)
                    elif i % 8 == 1:
                        bounded.try_send(n)
                        bounded.try_recv()
                    else:
                        ch.try_send(n)
                        ch.try_recv()
                    n += 1
                batches[i] += 1
        except BaseException as e:
            errors.append(e)

    def all_hammering():
        """Resumes the threads and returns once each has done a batch since."""
        before = list(batches)
        going.set()
        limit = time.monotonic() + deadline(10.0)
        while any(now == then for now, then in zip(batches, before)) and not errors:
            assert time.monotonic() < limit, "the threads did not all resume"
            time.sleep(0.001)

    threads = [threading.Thread(target=hammer, args=(i,)) for i in range(threads_n)]
    for t in threads:
        t.start()
    barrier.wait()
    try:
        statuses = []
        for _ in range(forks):
            all_hammering()
            time.sleep(0.01)  # and contend a while: waiters park, locks change hands
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)  # forking a threaded process
                pid = os.fork()
            if pid == 0:
                code = CHILD_ERROR
                try:
                    code = child_checks(ch, pool, child_items)
                finally:
                    os._exit(code)
            going.clear()
            statuses.append(wait_child(pid))
    finally:
        stop.set()
        going.set()
        for t in threads:
            t.join(deadline(60.0))
    assert not errors
    assert statuses == [CHILD_OK] * forks
