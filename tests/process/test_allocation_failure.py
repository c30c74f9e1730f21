"""Allocation failure: every call of both native modules with the interpreter's
allocations failing one after another raises MemoryError (or the frame's
internal failure) and leaves its object usable and exactly as it was.
"""

import gc
import queue
import subprocess
import sys

import pytest

from morvata import Channel, ChannelClosed
from morvata import _morvata_core as core
from morvata import _morvata_runtime as runtime
from support import (
    CORE_OBJECTS,
    SANITIZER,
    channel_state,
    filled_channel,
    idle_set_state,
    idle_set_with_one_announced,
    waited_group,
)

testcapi = None
try:
    import _testcapi as testcapi
except ImportError:
    pass


def is_allocation_failure(e):
    """MemoryError from the interpreter, or the core's internal failure for a missing result object."""
    if isinstance(e, MemoryError):
        return True
    return type(e).__name__ == "InternalFailure" and e.args == ("PyObject pointer is null",)


def failing_allocations(call, limit=400):
    """Runs `call` with its k-th allocation failing, for k = 1, 2, ... until it succeeds.

    Returns how many runs failed. Anything but an allocation failure or success
    is a bug; so is a crash.
    """
    with pytest.raises(BaseException):  # noqa: B017 (MemoryError or the internal-failure class)
        core.AtomicMetrics(2**57)  # makes the internal-failure class while memory is plentiful
    failures = 0
    for k in range(1, limit):
        gc.collect()
        hook_args = (k - 1, k)  # prebuilt: a fresh argument tuple freed on return would feed a free list
        try:
            testcapi.set_nomemory(*hook_args)
            try:
                call()
            finally:
                testcapi.remove_mem_hooks()
        except BaseException as e:
            testcapi.remove_mem_hooks()
            if not is_allocation_failure(e):
                raise
            failures += 1
            continue
        return failures
    raise AssertionError("the call kept failing")


def filled_list_of_waiters():
    wg = core.RawAsyncWaitGroup()
    wg.add(1)
    for i in range(3):
        wg.register_waiter((i, i))
    return wg


ALLOCATING = [
    ("AtomicMetrics", lambda: core.AtomicMetrics(4)),
    ("NativeWorkerPool", lambda: core.NativeWorkerPool(4)),
    ("FastChannel", lambda: core.FastChannel(0)),
    ("RawAsyncWaitGroup", lambda: core.RawAsyncWaitGroup()),
    ("get_active", lambda: core.AtomicMetrics(1).get_active(0)),
    ("qsize", lambda: core.FastChannel(0).qsize()),
    ("try_recv-empty", lambda: core.FastChannel(0).try_recv()),
    ("zero-crossing-list", lambda: filled_list_of_waiters().done()),
    ("binding-error", lambda: pytest.raises(TypeError, core.AtomicMetrics(1).get_active, bad=1)),
    ("Channel", lambda: runtime.Channel(4)),
    ("morvata.Channel", lambda: Channel(4)),
    ("WaitGroup", lambda: runtime.WaitGroup()),
    ("Event", lambda: runtime.Event()),
    ("IdleSet", lambda: runtime.IdleSet(8)),
    ("Capacity", lambda: runtime.Capacity(8)),
    ("recv_nowait-empty", lambda: refused(queue.Empty, runtime.Channel(1).recv_nowait)),
    ("send_nowait-full", lambda: refused(queue.Full, full_runtime_channel().send_nowait, "c")),
    ("recv-timed-out", lambda: refused(queue.Empty, runtime.Channel(1).recv, timeout=0)),
    ("send-timed-out", lambda: refused(queue.Full, full_runtime_channel().send, "c", timeout=0)),
    ("send-closed", lambda: refused(ChannelClosed, closed_runtime_channel().send_nowait, "c")),
    ("recv-closed", lambda: refused(ChannelClosed, closed_runtime_channel().recv)),
    ("WaitGroup.count-large", lambda: _group_of(2**40)),
    ("runtime-binding-error", lambda: refused(TypeError, runtime.Channel(1).recv, bogus=1)),
    ("Event.wait", lambda: runtime.Event().wait(0)),
    ("IdleSet.wake_all", lambda: runtime.IdleSet(4).wake_all()),
    ("WaitGroup.add", lambda: runtime.WaitGroup().add(2**40)),
    ("Channel.send_nowait", lambda: runtime.Channel(4).send_nowait(1)),
    ("Channel.recv_many", lambda: (lambda ch: (ch.send_nowait(1), ch.recv_many(300, timeout=0)))(runtime.Channel(0))),
    # Cases in tuples: a list literal whose item array cannot be allocated
    # crashes this interpreter's list deallocation.
    ("Waiter.enlist", lambda: runtime.Waiter(print).enlist((runtime.Channel(0), (runtime.Channel(1), 1)))),
    ("try_select-empty", lambda: runtime.try_select((runtime.Channel(0), runtime.Channel(0)))),
    ("WaitGroup._register", lambda: _registered_on_a_group()),
    ("runtime-timeout-error", lambda: refused(TypeError, runtime.Event().wait, "1")),
]


def _group_of(delta):
    wg = runtime.WaitGroup()
    wg.add(delta)
    return wg.count


def _registered_on_a_group():
    """A coroutine's wake-up registered with a busy wait group, then called by its fall to zero
    (a wake-up that fails for want of memory is reported as unraisable)."""
    wg = runtime.WaitGroup()
    wg.add(1)
    wg._register(list)
    wg.done()


def refused(exc, call, *args, **kwargs):
    """Calls call(*args, **kwargs), which must raise `exc` (anything else propagates).

    Lighter than pytest.raises: under failing allocations, fewer of its own to fail.
    """
    try:
        call(*args, **kwargs)
    except exc:
        return
    raise AssertionError(f"{call} did not raise {exc.__name__}")


def full_runtime_channel():
    ch = filled_channel()
    ch.send_nowait("c")
    return ch


def closed_runtime_channel():
    ch = runtime.Channel(0)
    ch.close()
    return ch


@pytest.mark.skipif(testcapi is None, reason="needs _testcapi")
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.thread_unsafe(reason="allocation hooks are process-wide")
@pytest.mark.allocation_failure
@pytest.mark.parametrize("name, call", ALLOCATING, ids=[a[0] for a in ALLOCATING])
def test_allocation_failure_fails_cleanly(name, call):
    assert failing_allocations(call) > 0
    call()  # and works again afterwards


@pytest.mark.skipif(testcapi is None, reason="needs _testcapi")
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.thread_unsafe(reason="allocation hooks are process-wide")
@pytest.mark.allocation_failure
@pytest.mark.parametrize("kind", list(CORE_OBJECTS))
def test_objects_stay_usable_after_failed_allocations(kind):
    make, state, _ = CORE_OBJECTS[kind]
    obj = make()
    calls = {
        "metrics": lambda: obj.get_injection_queue_depth(1),
        "pool": lambda: obj.is_drained(),
        "fast_channel": lambda: obj.qsize(),
        "raw_wait_group": lambda: obj.add(0),
    }
    failing_allocations(calls[kind])
    assert state(obj) == state(make())


@pytest.mark.skipif(testcapi is None, reason="needs _testcapi")
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.thread_unsafe(reason="allocation hooks are process-wide")
@pytest.mark.allocation_failure
@pytest.mark.parametrize("queued", [1, 5, 200])
def test_recv_many_loses_no_item_to_a_failed_allocation(queued):
    ch = runtime.Channel(0)
    for i in range(queued):
        ch.send_nowait(i)
    box = [None]  # item assignment allocates nothing, so the result cannot be lost here

    def call():
        box[0] = ch.recv_many(300, timeout=0)

    failing_allocations(call)
    rest = []
    while ch.qsize():
        rest.append(ch.recv_nowait())
    assert box[0] + rest == list(range(queued))


@pytest.mark.skipif(testcapi is None, reason="needs _testcapi")
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.thread_unsafe(reason="allocation hooks are process-wide")
@pytest.mark.allocation_failure
def test_select_loses_no_item_to_a_failed_allocation():
    # The ready case's index is past the interpreter's small ints: its int is
    # allocated, and a failure there must leave the item in its channel.
    channels = tuple(runtime.Channel(0) for _ in range(300))
    channels[299].send_nowait("x")
    box = [None]  # item assignment allocates nothing, so the result cannot be lost here

    def select_into_box():
        box[0] = runtime.select(channels, timeout=0)

    failing_allocations(select_into_box)
    assert box[0] == (299, "x")
    assert [len(ch) for ch in channels] == [0] * 300


def full_of_three():
    ch = filled_channel()
    ch.send_nowait("c")
    return ch


def rotated():
    ch = full_of_three()
    ch.send_nowait(ch.recv_nowait())
    return ch


# (id, the object, a call that allocates, its state after a call that succeeded)
USABLE_AFTER = [
    ("channel-send", full_of_three, lambda c: refused(queue.Full, c.send, "x", timeout=0), full_of_three),
    ("channel-recv", full_of_three, lambda c: c.send_nowait(c.recv(timeout=0)), rotated),
    ("wait_group", waited_group, lambda w: w.wait(0), waited_group),
    ("event", runtime.Event, lambda e: e.wait(0), runtime.Event),
    (
        "idle_set",
        idle_set_with_one_announced,
        lambda s: refused(IndexError, s.wake, 5),
        idle_set_with_one_announced,
    ),
]
STATES = {
    full_of_three: channel_state,
    waited_group: lambda w: [w.count],
    runtime.Event: lambda e: [e.is_set()],
    idle_set_with_one_announced: idle_set_state,
}


@pytest.mark.skipif(testcapi is None, reason="needs _testcapi")
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.thread_unsafe(reason="allocation hooks are process-wide")
@pytest.mark.allocation_failure
@pytest.mark.parametrize("make, call, after", [u[1:] for u in USABLE_AFTER], ids=[u[0] for u in USABLE_AFTER])
def test_runtime_objects_stay_usable_after_failed_allocations(make, call, after):
    obj = make()
    failing_allocations(lambda: call(obj))
    state = STATES[make]
    assert state(obj) == state(after())


# Run in a child interpreter: a crash there fails the test instead of ending
# the run. argv: the channel class (runtime or package), the receive, and
# how many sends, and whether to collect garbage before each try.
CONSERVATION_SCRIPT = """
import gc
import sys
import _testcapi
from morvata import Channel, _morvata_runtime

make = {"runtime": _morvata_runtime.Channel, "package": Channel}[sys.argv[1]]
sends, collect = int(sys.argv[3]), sys.argv[4] == "collect"
# A list of what one receive took; the list is made outside the failing call.
receive, as_list = {
    "recv": (lambda ch, k: ch.recv(timeout=0), lambda got: [got]),
    "recv_many": (lambda ch, k: ch.recv_many(1 + k % 3, timeout=0), list),
}[sys.argv[2]]


def under_one_failure(k, call):
    # call() with its k-th allocation failing: its result, or None after a MemoryError.
    hook_args = (k - 1, k)
    try:
        _testcapi.set_nomemory(*hook_args)
        try:
            return call()
        finally:
            _testcapi.remove_mem_hooks()
    except MemoryError:
        _testcapi.remove_mem_hooks()
        return None


# Each send and receive is tried with its first, second, ... allocation
# failing until it succeeds: a try that failed sent or took nothing, so what
# came out, then what is left, is what went in, in order.
def until_it_succeeds(call):
    for j in range(1, 200):
        if collect:
            gc.collect()  # as between the tries of failing_allocations: a crash shows in every run
        result = under_one_failure(j, call)
        if result is not None:
            return result
    raise AssertionError("the call kept failing")


ch = make(16)
sent, got = [], []
for k in range(1, sends + 1):
    item = ("item", k)
    until_it_succeeds(lambda: ch.send(item, timeout=0) or True)
    sent.append(item)
    if k % 3:
        got.extend(as_list(until_it_succeeds(lambda: receive(ch, k))))
while len(ch):
    got.append(ch.recv_nowait())
assert got == sent, (got, sent)


# The same receive from a channel made within the failing call, so that the
# allocations fail in every state the allocator can be in.
def filled():
    ch = make(8)
    for item in ("a", "b", "c"):
        ch.send_nowait(item)
    return ch


for k in range(1, sends // 2 + 1):
    until_it_succeeds(lambda: receive(filled(), k))
print("conserved", len(sent))
"""


# Collecting garbage before every try makes a crash show in every run, but
# on the sanitizers' interpreters it costs about a second a try.
CONSERVATION_RUN = ["6", "no-collect"] if SANITIZER else ["24", "collect"]
# A child of a sanitizer's interpreter takes most of a minute to start: there
# one case, the package's class with batched receives, stands for all four.
CONSERVATION_CASES = (
    [("package", "recv_many")]
    if SANITIZER
    else [(cls, receive) for cls in ("runtime", "package") for receive in ("recv", "recv_many")]
)


@pytest.mark.skipif(testcapi is None, reason="needs _testcapi")
@pytest.mark.allocation_failure
@pytest.mark.parametrize("cls, receive", CONSERVATION_CASES)
def test_channel_loses_nothing_to_failed_allocations(cls, receive):
    proc = subprocess.run(
        [sys.executable, "-X", "faulthandler", "-c", CONSERVATION_SCRIPT, cls, receive, *CONSERVATION_RUN],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.startswith("conserved")
