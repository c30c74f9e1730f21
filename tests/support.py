"""Helpers shared by the tests of every directory (fixtures live in conftest.py)."""

import os
import queue
import sysconfig
import threading
import time

import pytest

from morvata import _morvata_core as core
from morvata import _morvata_runtime as runtime
from morvata.demo.warm import warm_up

# The interpreter's sanitizer, if it was built with one.
_config = sysconfig.get_config_var("CONFIG_ARGS") or ""
ADDRESS_SANITIZER = "--with-address-sanitizer" in _config
THREAD_SANITIZER = "--with-thread-sanitizer" in _config
SANITIZER = ADDRESS_SANITIZER or THREAD_SANITIZER

# How much longer than on a quiet machine with a core for each of a test's
# busy threads (four, say) anything may take here: instrumented code runs
# several times slower (the ThreadSanitizer interpreter is a debug build
# too), and with fewer cores the threads take turns on them, with the other
# runnable threads of the machine: the copies of this run beside this one
# when it is split into several processes at once (tools/shards.py), each of
# which keeps about one more thread busy, or the machine's load (its
# one-minute average, spread evenly over all its cores), whichever is more.
CORES = len(os.sched_getaffinity(0))
SHARDS = int(os.environ.get("MORVATA_TEST_SHARDS", "1"))
INSTRUMENTED = 5.0 if THREAD_SANITIZER else 2.5 if ADDRESS_SANITIZER else 1.0


def others_busy():
    """How many runnable threads besides a test's own share this process's cores, as far as it can tell."""
    load = os.getloadavg()[0] * CORES / (os.cpu_count() or CORES)
    return max(SHARDS - 1.0, load)


def deadline(seconds):
    """The bound for a wait that an honest run ends well within `seconds` on a
    quiet machine, scaled to this one as it is now.

    Child processes, joins and waits that can take long are bounded by it: long
    enough that a loaded 2-core or instrumented run does not fail for being
    slow, short enough that a hang still fails the test in bounded time.
    """
    return seconds * INSTRUMENTED * max(1.0, (4 + others_busy()) / CORES)


# This AddressSanitizer does not take its allocator's locks around fork(): a
# child can inherit one held by another thread of the parent and hang.
skip_fork_under_asan = pytest.mark.skipif(
    ADDRESS_SANITIZER, reason="AddressSanitizer's allocator is not fork-safe with other threads running"
)
# ThreadSanitizer supports neither new threads in the child of a threaded
# fork() nor a fork() from a thread other than the main one.
skip_threaded_fork_child = pytest.mark.skipif(
    SANITIZER, reason="the sanitizers do not support threads in the child of a threaded fork()"
)


class Index:
    """An integer-like object: converted through its __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):  # test ids name the value, not an address
        return f"Index({self.value!r})"


class RaisingIndex:
    def __index__(self):
        raise ZeroDivisionError("no index here")

    def __repr__(self):
        return "RaisingIndex()"


# Starts n workers of an executor (n calls that must all run at once) and
# returns once they are idle and parked, as in a pool that has served calls
# before: the demo's and the benchmarks' helper too.
park_workers = warm_up


def start_parked(ex, n, timeout=10.0):
    """Starts `n` workers of `ex` and lets them park; no more threads than that."""
    park_workers(ex, n, timeout=timeout)
    assert len(ex._threads) == n


def within(seconds, fn, *args):
    """fn(*args) on a helper thread; fails the test instead of hanging if it does not return in time."""
    box = []

    def body():
        try:
            box.append(("value", fn(*args)))
        except BaseException as e:  # reported below
            box.append(("error", e))

    t = threading.Thread(target=body, daemon=True)
    t.start()
    t.join(seconds)
    assert not t.is_alive(), f"{getattr(fn, '__name__', fn)} did not return within {seconds} s"
    kind, value = box[0]
    if kind == "error":
        raise value
    return value


def idle():
    """Gives the core to another thread: with more threads than cores, spinning starves them."""
    time.sleep(0)


def tasks_until_drained(pool, worker):
    """Yields every task `worker` gets until the closed pool reports it is drained.

    A None (nothing for this worker right now) gives way to other threads.
    """
    while True:
        try:
            task = pool.pop_work(worker)
        except core.ThreadPoolClosedError as e:
            assert str(e) == "Pool is closed and drained"
            return
        if task is None:
            idle()
        else:
            yield task


def received_until_closed(ch, when_empty=idle):
    """Yields every item received from `ch` until it reports "Channel is closed".

    An empty answer calls `when_empty`: giving way by default, or nothing
    (None) where a race wants the receiver to keep looking.
    """
    while True:
        try:
            has, item = ch.try_recv()
        except RuntimeError as e:
            assert str(e) == "Channel is closed"
            return
        if has:
            yield item
        elif when_empty is not None:
            when_empty()


def rss_bytes():
    """The process's resident set size, from /proc."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


# ---- the native objects in a known state ------------------------------------
# For the tests that check that a refused or failed call changed nothing: per
# kind, how to make an object with some state, a full (destructive) reading of
# that state, and a small call that changes it.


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


def filled_fast_channel():
    ch = core.FastChannel(3)
    ch.try_send("a"), ch.try_send("b")
    return ch


def fast_channel_state(ch):
    out = [ch.qsize(), ch.is_closed()]
    while True:
        has, item = ch.try_recv()
        if not has:
            return out
        out.append(item)


def filled_raw_wait_group():
    wg = core.RawAsyncWaitGroup()
    wg.add(2)
    wg.register_waiter(("cb", "fut"))
    return wg


def raw_wait_group_state(wg):
    first = wg.add(-1)
    return [first, wg.done()]


def filled_channel():
    ch = runtime.Channel(3)
    ch.send_nowait("a"), ch.send_nowait("b")
    return ch


def channel_state(ch):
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


# kind: (make, state, touch)
CORE_OBJECTS = {
    "metrics": (filled_metrics, metrics_state, lambda m: m.inc_park(0)),
    "pool": (filled_pool, pool_state, lambda p: p.push_global("from index")),
    "fast_channel": (filled_fast_channel, fast_channel_state, lambda c: c.try_send("from index")),
    "raw_wait_group": (filled_raw_wait_group, raw_wait_group_state, lambda w: w.add(1)),
}
RUNTIME_OBJECTS = {
    "channel": (filled_channel, channel_state, lambda c: c.send_nowait("from index")),
    "wait_group": (waited_group, lambda w: [w.count], lambda w: w.add(1)),
    "event": (runtime.Event, lambda e: [e.is_set()], lambda e: e.set()),
    "idle_set": (idle_set_with_one_announced, idle_set_state, lambda s: s.cancel(1)),
}
OBJECTS = CORE_OBJECTS | RUNTIME_OBJECTS
