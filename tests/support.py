"""Helpers shared by the tests of every directory (fixtures live in conftest.py)."""

import os
import sysconfig
import time

import pytest

from morvata import _morvata_core as core
from morvata.demo.warm import warm_up

# The interpreter's sanitizer, if it was built with one.
_config = sysconfig.get_config_var("CONFIG_ARGS") or ""
ADDRESS_SANITIZER = "--with-address-sanitizer" in _config
THREAD_SANITIZER = "--with-thread-sanitizer" in _config
SANITIZER = ADDRESS_SANITIZER or THREAD_SANITIZER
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


class RaisingIndex:
    def __index__(self):
        raise ZeroDivisionError("no index here")


# Starts n workers of an executor (n calls that must all run at once) and
# returns once they are idle and parked, as in a pool that has served calls
# before: the demo's and the benchmarks' helper too.
park_workers = warm_up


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
