import gc
import os
import subprocess
import sys
import threading
import time
import weakref

import pytest

from morvata import _morvata_core as core
from support import SANITIZER, THREAD_SANITIZER, received_until_closed, rss_bytes


class Item:
    """A plain object that can be weakly referenced."""


def test_methods_and_docs():
    names = [n for n, v in vars(core.FastChannel).items() if callable(v) and not n.startswith("__")]
    assert names == ["close", "is_closed", "try_send", "try_recv", "qsize"]
    assert core.FastChannel.__text_signature__ == "(maxsize)"
    assert core.FastChannel.close.__text_signature__ == "($self)"
    assert core.FastChannel.close.__doc__ is None
    assert core.FastChannel.try_send.__text_signature__ == "($self, item)"
    assert core.FastChannel.try_recv.__doc__.startswith("Non-blocking receive.\n\n")


def test_noargs_methods_refuse_arguments():
    with pytest.raises(TypeError):
        core.FastChannel.close(core.FastChannel(1), 1)


@pytest.mark.parametrize("maxsize", [0, 1, 3, 2**64 - 1])
def test_fifo_up_to_capacity(maxsize):
    ch = core.FastChannel(maxsize)
    n = 300 if maxsize in (0, 2**64 - 1) else maxsize
    items = [Item() for _ in range(n)]
    assert all(ch.try_send(x) for x in items)
    assert ch.qsize() == n
    if maxsize in (1, 3):
        extra = Item()
        before = sys.getrefcount(extra)
        assert ch.try_send(extra) is False
        assert sys.getrefcount(extra) == before
    got = [ch.try_recv() for _ in range(n)]
    assert all(has for has, _ in got)
    assert [x for _, x in got] == items
    assert ch.try_recv() == (False, None)
    assert ch.qsize() == 0


def test_bound_frees_room_as_items_leave():
    ch = core.FastChannel(2)
    assert ch.try_send("a") and ch.try_send("b") and not ch.try_send("c")
    assert ch.try_recv() == (True, "a")
    assert ch.try_send("c")
    assert [ch.try_recv(), ch.try_recv()] == [(True, "b"), (True, "c")]


def test_none_is_an_item():
    ch = core.FastChannel(0)
    assert ch.try_send(None)
    assert ch.try_recv() == (True, None)
    assert ch.try_recv() == (False, None)


def test_close_lets_consumers_drain():
    ch = core.FastChannel(0)
    ch.try_send("a")
    ch.try_send("b")
    assert ch.close() is None
    assert ch.is_closed() is True
    assert ch.qsize() == 2
    with pytest.raises(RuntimeError, match="^Channel is closed$"):
        ch.try_send("x")
    assert ch.qsize() == 2
    assert ch.try_recv() == (True, "a")
    assert ch.try_recv() == (True, "b")
    with pytest.raises(RuntimeError) as info:
        ch.try_recv()
    assert info.value.args == ("Channel is closed",)
    ch.close()
    assert ch.is_closed()


def test_refused_send_on_closed_channel_keeps_nothing():
    ch = core.FastChannel(0)
    ch.close()
    x = Item()
    before = sys.getrefcount(x)
    with pytest.raises(RuntimeError):
        ch.try_send(x)
    assert sys.getrefcount(x) == before


def test_references_pass_through():
    ch = core.FastChannel(0)
    x = Item()
    before = sys.getrefcount(x)
    ch.try_send(x)
    assert sys.getrefcount(x) == before + 1
    has, got = ch.try_recv()
    assert got is x
    del got, has
    assert sys.getrefcount(x) == before


@pytest.mark.parametrize("count", [1, 126, 127, 1000])
def test_destroying_a_channel_releases_its_items(count):
    ch = core.FastChannel(0)
    items = [Item() for _ in range(count)]
    refs = [weakref.ref(x) for x in items]
    for x in items:
        ch.try_send(x)
    for _ in range(count // 2):
        ch.try_recv()
    del items, x
    gc.collect()
    assert sum(r() is not None for r in refs) == count - count // 2
    del ch
    assert all(r() is None for r in refs)


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
@pytest.mark.skipif(SANITIZER, reason="the sanitizer's allocator holds freed memory back")
@pytest.mark.thread_unsafe(reason="measures the whole process's memory")
@pytest.mark.parametrize("sender", ["same thread", "other thread"])
def test_segments_are_freed_once_received(sender):
    # A million items pass through a channel that never holds more than about
    # a thousand:
    # were the segments left behind by the receivers never freed, the process
    # would grow by about 8 MB.
    ch = core.FastChannel(0)
    count, got = 1_000_000, 0

    def pump(n):
        nonlocal got
        for _ in range(n):
            ch.try_send(1)
            got += ch.try_recv()[0]

    pump(20_000)  # warm up the allocators
    before = rss_bytes()
    if sender == "same thread":
        pump(count)
    else:

        def produce():
            for _ in range(count):
                while ch.qsize() > 1000:
                    pass
                ch.try_send(1)

        t = threading.Thread(target=produce)
        t.start()
        while got < 20_000 + count:
            got += ch.try_recv()[0]
        t.join()
    assert got == 20_000 + count
    assert rss_bytes() - before < 2 * 2**20


def test_huge_bound_is_created_at_once():
    ch = core.FastChannel(2**64 - 1)
    assert ch.qsize() == 0 and ch.try_send(1)


@pytest.mark.parametrize("arg, exc", [(-1, OverflowError), (1.5, TypeError), (2**64, OverflowError)])
def test_bad_maxsize(arg, exc):
    with pytest.raises(exc) as info:
        core.FastChannel(arg)
    assert info.value.__notes__ == ["while processing 'maxsize'"]


def test_missing_maxsize():
    with pytest.raises(
        TypeError, match=r"^FastChannel\.__new__\(\) missing 1 required positional argument: 'maxsize'$"
    ):
        core.FastChannel()


def test_finaliser_that_sends_back_on_refusal():
    ch = core.FastChannel(1)

    class Rebound:
        def __del__(self):
            ch.try_recv()
            ch.try_send("from finaliser")

    ch.try_send("first")
    assert ch.try_send(Rebound()) is False  # refused, then released: the finaliser runs without a lock held
    assert ch.try_recv() == (True, "from finaliser")


@pytest.mark.thread_unsafe(reason="allocation hooks are process-wide")
@pytest.mark.allocation_failure
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_try_recv_out_of_memory_keeps_the_item():
    testcapi = pytest.importorskip("_testcapi")
    with pytest.raises(BaseException):  # noqa: B017 (MemoryError or the internal-failure class)
        core.AtomicMetrics(2**57)  # makes the internal-failure class while memory is plentiful
    ch = core.FastChannel(0)
    x = Item()
    ch.try_send(x)
    recv = ch.try_recv
    failures = 0
    # Fail the k-th allocation of the call, for growing k, until the call succeeds.
    for k in range(1, 200):
        keep = [tuple([i, i]) for i in range(5000)]  # empties the free list of pairs
        # Passed as one prebuilt tuple: a fresh argument pair, freed on return,
        # would be reused by the result tuple without an allocation.
        hook_args = (k - 1, k)
        try:
            testcapi.set_nomemory(*hook_args)
            try:
                result = recv()
            finally:
                testcapi.remove_mem_hooks()
        except BaseException as e:
            testcapi.remove_mem_hooks()
            assert type(e).__name__ == "InternalFailure" and e.args == ("PyObject pointer is null",)
            failures += 1
            assert ch.qsize() == 1  # the item was not taken, so not lost
            continue
        finally:
            del keep
        assert result == (True, x)
        break
    assert failures > 0
    assert ch.qsize() == 0


@pytest.mark.parametrize("maxsize", [0, 64, 1024])
def test_many_producers_and_consumers(run_threads, maxsize):
    producers = consumers = 8
    per_producer = 5_000
    ch = core.FastChannel(maxsize)
    done = []

    def work(i):
        if i < producers:
            for seq in range(per_producer):
                item = (i, seq)
                while not ch.try_send(item):
                    pass
            done.append(i)
            return []
        got = []
        while True:
            has, item = ch.try_recv()
            if has:
                got.append(item)
            elif len(done) == producers and ch.qsize() == 0:
                return got

    results = run_threads(producers + consumers, work)
    received = [item for r in results[producers:] for item in r]
    assert sorted(received) == [(p, s) for p in range(producers) for s in range(per_producer)]
    for r in results[producers:]:
        for p in range(producers):
            seqs = [s for q, s in r if q == p]
            assert seqs == sorted(seqs)
    assert ch.qsize() == 0


def test_close_racing_with_senders(run_threads):
    senders = 6
    ch = core.FastChannel(0)
    accepted = [0] * senders

    def work(i):
        if i == senders:
            while sum(accepted) < 1000:
                pass
            ch.close()
            return
        n = 0
        try:
            while True:
                ch.try_send((i, n))
                n += 1
                accepted[i] = n
        except RuntimeError as e:
            assert str(e) == "Channel is closed"

    run_threads(senders + 1, work)
    got = []
    with pytest.raises(RuntimeError):
        while True:
            has, item = ch.try_recv()
            assert has
            got.append(item)
    assert sorted(got) == sorted((i, n) for i in range(senders) for n in range(accepted[i]))


@pytest.mark.thread_unsafe(reason="times two threads against each other")
def test_receive_racing_close_sees_every_accepted_item(run_threads):
    # The consumer finds the channel empty just before the sends and the
    # close land: it must still get the items before "Channel is closed".
    # Eight producer/consumer pairs go through their trials in step, a fresh
    # channel each; the threads start once, since on a busy machine a thread
    # start per trial would cost far more than the trials.
    pairs, trials, sends = 8, 375, 4
    channels = [[core.FastChannel(0) for _ in range(trials)] for _ in range(pairs)]
    begun = [[0] for _ in range(pairs)]  # trials each pair's consumer has begun
    lost = []

    def work(i):
        mine, consumer_at = channels[i // 2], begun[i // 2]
        if i % 2 == 0:
            for t, ch in enumerate(mine):
                while consumer_at[0] <= t:  # until the consumer receives on this one
                    time.sleep(0)
                for n in range(sends):
                    assert ch.try_send(n)
                ch.close()
            return
        for t, ch in enumerate(mine):
            consumer_at[0] = t + 1
            got = list(received_until_closed(ch, when_empty=None))
            if got != list(range(sends)):
                lost.append((got, ch.qsize()))

    run_threads(2 * pairs, work)
    assert lost == []


@pytest.mark.thread_unsafe(reason="starts its own threads")
@pytest.mark.parametrize("maxsize", [1, 128])
def test_qsize_never_exceeds_the_bound(run_threads, maxsize):
    ch = core.FastChannel(maxsize)
    stop = []
    seen = []

    def work(i):
        if i < 3:  # senders
            while not stop:
                ch.try_send(i)
        elif i < 6:  # receivers
            while not stop:
                ch.try_recv()
        elif i == 6:
            time.sleep(0.5)
            stop.append(True)
        else:  # observers
            top = 0
            while not stop:
                top = max(top, ch.qsize())
            seen.append(top)

    run_threads(9, work)
    assert len(seen) == 2 and max(seen) <= maxsize


# Runs in a child interpreter: a crash there is a failed test, not a lost run.
OUT_OF_MEMORY_SCRIPT = r"""
import sys, threading
import _testcapi
from morvata import _morvata_core as core

kind, senders = sys.argv[1], int(sys.argv[2])
ch = core.FastChannel(0)
pool = core.NativeWorkerPool(1)
send = ch.try_send if kind == "channel" else pool.push_global
per_sender = 2000
# Prebuilt items: the senders must not allocate while allocation fails.
items = [[(s, n) for n in range(per_sender)] for s in range(senders)]
refused = [None] * senders
ready = [False] * senders
done = [False] * senders
start = [False]
hooks_off = [False]

def sender(s):
    mine = iter(items[s])  # made now: nothing below allocates
    ready[s] = True
    while not start[0]:
        pass
    for item in mine:
        try:
            send(item)
        except MemoryError:
            refused[s] = item
            break
    done[s] = True
    while not hooks_off[0]:
        pass

for n in range(300):  # fill part of the first segments
    send(("warm", n))
threads = [threading.Thread(target=sender, args=(s,)) for s in range(senders)]
for t in threads:
    t.start()
hook_args = (0, 0)
while ready.count(False):
    pass
_testcapi.set_nomemory(*hook_args)  # every allocation fails from here on
start[0] = True
while done.count(False):
    pass
_testcapi.remove_mem_hooks()
hooks_off[0] = True
for t in threads:
    t.join()

sent = [("warm", n) for n in range(300)]
for s in range(senders):
    assert refused[s] is not None, "a sender never met the segment boundary"
    sent += items[s][: items[s].index(refused[s])]
# The channel still works for everyone: a send after memory is back lands too.
send(("after", 0))
sent.append(("after", 0))
got = []
if kind == "channel":
    while True:
        has, item = ch.try_recv()
        if not has:
            break
        got.append(item)
else:
    pool.close()
    while True:
        try:
            task = pool.pop_work(0)
        except core.ThreadPoolClosedError:
            break
        if task is not None:
            got.append(task)
assert sorted(got, key=repr) == sorted(sent, key=repr), (len(got), len(sent))
for s in range(senders):
    mine = [n for p, n in got if p == s]
    assert mine == sorted(mine)
print("ok", len(got))
"""


@pytest.mark.thread_unsafe(reason="allocation hooks are process-wide")
@pytest.mark.allocation_failure
@pytest.mark.parametrize("kind", ["channel", "pool"])
@pytest.mark.parametrize("senders", [1, 4])
def test_unbounded_send_out_of_memory_is_refused(kind, senders):
    if senders > 1 and THREAD_SANITIZER:
        pytest.skip("_testcapi's failing allocator counts its calls without atomics")
    # Every allocation fails while the senders cross into segments that do
    # not exist yet: each send must either land or raise MemoryError with
    # nothing queued, and the queue must stay whole for everyone after.
    pytest.importorskip("_testcapi")
    proc = subprocess.run(
        [sys.executable, "-c", OUT_OF_MEMORY_SCRIPT, kind, str(senders)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.startswith("ok ")
