"""Stress runs: many threads at once, checking that nothing is lost, duplicated or leaked.

Sizes are moderate by default (seconds in all); MORVATA_STRESS_SCALE multiplies them.
"""

import gc
import os
import sys
import threading
import time
import weakref

import pytest

from morvata import _morvata_core as core
from support import SANITIZER, idle, received_until_closed, tasks_until_drained

Closed = core.ThreadPoolClosedError
SCALE = float(os.environ.get("MORVATA_STRESS_SCALE", "1"))

pytestmark = pytest.mark.thread_unsafe(reason="starts its own threads and counts every item")


def scaled(n):
    return max(1, int(n * SCALE))


def collect_until(done):
    """Collects the garbage over and over until `done()`, pausing between collections.

    A collection stops every thread. The release runs pause 10 ms between
    two, so that collections land throughout the other threads' work, every
    10 ms of it, which is what finds a lock held across a pause. An
    instrumented interpreter takes many times longer to collect (most of a
    second under ThreadSanitizer): there the pause is as long as the
    collection took, so that the other threads still run half the time; the
    sanitizer needs only collections and finalisers alongside their work to
    see how they meet.
    """
    while not done():
        start = time.monotonic()
        gc.collect()
        time.sleep(max(0.01, time.monotonic() - start) if SANITIZER else 0.01)


class Tracked:
    """An item whose every instance is known, so leaks and early frees show."""

    def __init__(self, producer, seq):
        self.key = (producer, seq)


def check_streams(received_per_consumer, producers, per_producer):
    """Every (producer, seq) exactly once, and each consumer saw each producer in order."""
    everything = sorted(k for got in received_per_consumer for k in got)
    assert everything == [(p, s) for p in range(producers) for s in range(per_producer)]
    for got in received_per_consumer:
        last = {}
        for p, s in got:
            assert last.get(p, -1) < s
            last[p] = s


CHANNEL_SHAPES = [(1, 1), (4, 4), (16, 16), (1, 16), (16, 1)]


@pytest.mark.parametrize("maxsize", [1, 64, 0], ids=["bound1", "bound64", "unbounded"])
@pytest.mark.parametrize("producers, consumers", CHANNEL_SHAPES, ids=[f"{p}x{c}" for p, c in CHANNEL_SHAPES])
def test_channel_conserves_items(run_threads, producers, consumers, maxsize):
    total = scaled(24_000)
    per_producer = total // producers
    ch = core.FastChannel(maxsize)
    finished = [0]
    finished_lock = threading.Lock()
    refs = []

    def work(i):
        if i < producers:
            for seq in range(per_producer):
                item = Tracked(i, seq)
                refs.append(weakref.ref(item))
                while not ch.try_send(item):
                    idle()
                del item
            with finished_lock:
                finished[0] += 1
                if finished[0] == producers:
                    ch.close()
            return []
        return [item.key for item in received_until_closed(ch)]

    results = run_threads(producers + consumers, work)
    check_streams(results[producers:], producers, per_producer)
    assert ch.qsize() == 0
    del results
    assert all(r() is None for r in refs)


@pytest.mark.parametrize("maxsize", [1, 64, 0], ids=["bound1", "bound64", "unbounded"])
def test_channel_close_races_with_senders_and_receivers(run_threads, maxsize):
    senders, receivers = 4, 4
    ch = core.FastChannel(maxsize)
    accepted = [0] * senders

    def work(i):
        if i < senders:
            n = 0
            try:
                while True:
                    if ch.try_send((i, n)):
                        n += 1
                        accepted[i] = n
                    else:
                        idle()
            except RuntimeError as e:
                assert str(e) == "Channel is closed"
            return []
        if i == senders:
            while sum(accepted) < scaled(5_000):
                idle()
            ch.close()
            return []
        return list(received_until_closed(ch))

    results = run_threads(senders + 1 + receivers, work)
    # A send already past its closed test when close() ran may land after a
    # receiver stopped: it is still queued, and received here.
    late = []
    with pytest.raises(RuntimeError, match="^Channel is closed$"):
        while True:
            late.append(ch.try_recv()[1])
    assert len(late) <= senders
    got = sorted([k for r in results for k in r] + late)
    assert got == sorted((i, n) for i in range(senders) for n in range(accepted[i]))


@pytest.mark.parametrize("workers", [1, 4, 8])
def test_pool_hands_out_each_task_once_through_close(run_threads, workers):
    producers = 4
    per_producer = scaled(4_000)
    pool = core.NativeWorkerPool(workers)
    metrics = core.AtomicMetrics(workers)
    pool.set_metrics(metrics)
    pushed = [0] * producers
    refs = []

    def work(i):
        if i < producers:
            try:
                for seq in range(per_producer):
                    task = Tracked(i, seq)
                    refs.append(weakref.ref(task))
                    if seq % 3 == 0:
                        pool.push_global(task)
                    else:
                        pool.push_local((i + seq) % workers, task)
                    pushed[i] = seq + 1
            except Closed as e:
                assert str(e) == "Pool is closed"
            return []
        if i == producers:
            # Close in the middle: some pushes are refused, the rest must all come out.
            while sum(pushed) < producers * per_producer // 2:
                idle()
            pool.close()
            return []
        return [task.key for task in tasks_until_drained(pool, i - producers - 1)]

    results = run_threads(producers + 1 + workers, work)
    got = sorted(k for r in results for k in r)
    assert got == sorted((p, s) for p in range(producers) for s in range(pushed[p]))
    assert pool.is_drained()
    assert sum(metrics.get_active(i) for i in range(workers)) == 0
    del results
    gc.collect()
    assert all(r() is None for r in refs)


@pytest.mark.parametrize("workers", [2, 8, 16])
def test_closed_pool_drained_by_many_workers_at_once(run_threads, workers):
    """Batch pulls of up to 128 race over the same stretch of the global queue."""
    tasks = scaled(60_000)
    pool = core.NativeWorkerPool(workers)
    metrics = core.AtomicMetrics(workers)
    pool.set_metrics(metrics)
    made = [Tracked(0, seq) for seq in range(tasks)]
    refs = [weakref.ref(t) for t in made]
    for t in made:
        pool.push_global(t)
    del made, t
    pool.close()

    def work(w):
        return [task.key[1] for task in tasks_until_drained(pool, w)]

    results = run_threads(workers, work)
    assert sorted(k for r in results for k in r) == list(range(tasks))
    for r in results:
        assert r == sorted(r)  # each batch is a run of the global order, and batches come in order
    assert sum(metrics.get_global_pull(i) for i in range(workers)) == tasks
    assert pool.is_drained()
    del results
    # The workers dropped the last references to objects the main thread
    # made: the interpreter hands those over to their owner, and a collection
    # lets the main thread take them in.
    gc.collect()
    assert all(r() is None for r in refs)


def test_wait_group_zero_crossings_race_with_registration(run_threads):
    """Waiters registered and unregistered while other threads cross zero."""
    wg = core.RawAsyncWaitGroup()
    registrars, counters = 6, 6
    rounds = scaled(3_000)
    handed = []
    handed_lock = threading.Lock()
    outcomes = []
    outcomes_lock = threading.Lock()

    def work(i):
        mine = []
        if i < registrars:
            for r in range(rounds):
                fut = (i, r)
                immediate = wg.register_waiter(("cb", fut))
                removed = r % 2 == 0 and wg.unregister_waiter(fut)
                mine.append((fut, immediate, removed))
            with outcomes_lock:
                outcomes.extend(mine)
        else:
            for _ in range(rounds):
                assert wg.add(1) is None
                got = wg.done()
                if got:
                    with handed_lock:
                        handed.extend(f for _, f in got)

    run_threads(registrars + counters, work)
    # Whatever is still registered comes out on a last crossing.
    wg.add(1)
    leftover = wg.done() or []
    handed.extend(f for _, f in leftover)
    counts = {}
    for f in handed:
        counts[f] = counts.get(f, 0) + 1
    assert all(c == 1 for c in counts.values())
    for fut, immediate, removed in outcomes:
        # Exactly one fate each: run at once, removed, or handed to a crossing.
        assert immediate + bool(removed) + (fut in counts) == 1, fut
    with pytest.raises(RuntimeError, match="went negative"):
        wg.done()  # the counter is back at zero, never below


def test_metrics_from_a_pool_and_python_threads_at_once(run_threads):
    workers = 4
    per_thread = scaled(20_000)
    pool = core.NativeWorkerPool(workers)
    metrics = core.AtomicMetrics(workers)
    pool.set_metrics(metrics)
    tasks = workers * per_thread // 4

    def work(i):
        if i < workers:
            for _ in range(per_thread):
                metrics.inc_active(i)
                metrics.dec_active(i)
                metrics.inc_remote_schedule(i)
            return 0
        if i == workers:
            for n in range(tasks):
                pool.push_global(n)
            pool.close()
            return 0
        return sum(1 for _ in tasks_until_drained(pool, i - workers - 1))

    results = run_threads(2 * workers + 1, work)
    assert sum(results) == tasks
    assert sum(metrics.get_global_pull(i) for i in range(workers)) == tasks
    assert all(metrics.get_active(i) == 0 for i in range(workers))
    assert all(metrics.get_completed(i) == per_thread for i in range(workers))
    assert all(metrics.get_remote_schedule(i) == per_thread for i in range(workers))


class CallsBack:
    """Calls `action` from its finaliser and counts how often that ran."""

    ran = 0
    lock = threading.Lock()

    def __init__(self, action, cyclic=False):
        self.action = action
        if cyclic:
            self.me = self  # only the cycle collector can free it

    def __del__(self):
        try:
            self.action()
        except RuntimeError, Closed:
            pass
        with CallsBack.lock:
            CallsBack.ran += 1


# Each scenario runs `n` times on one of several threads at once. A container
# being destroyed cannot be called any more, so its items' finalisers call
# another live container of the same kind instead.


def channel_refusal(n, other):
    ch = core.FastChannel(1)
    ch.try_send(0)
    for _ in range(n):
        ch.try_send(CallsBack(lambda: (ch.try_recv(), ch.try_send(1))))  # refused (full), then released


def channel_closed_refusal(n, other):
    ch = core.FastChannel(0)
    ch.close()
    for _ in range(n):
        try:
            ch.try_send(CallsBack(lambda: (ch.try_send(1), ch.close())))
        except RuntimeError:
            pass


def channel_destroyed_full(n, other):
    for _ in range(n):
        ch = core.FastChannel(0)
        for _ in range(3):
            ch.try_send(CallsBack(lambda: (other["channel"].try_send(2), other["channel"].try_recv())))
        del ch


def channel_items_collected_elsewhere(n, other):
    ch = other["channel"]
    for _ in range(n):
        ch.try_send(CallsBack(lambda: ch.try_send(3), cyclic=True))
        while ch.try_recv()[0]:  # dropped here, freed by whichever thread collects next
            pass


def pool_refusal(n, other):
    pool = core.NativeWorkerPool(2)
    for _ in range(n):
        try:
            pool.push_local(7, CallsBack(lambda: (pool.push_global(3), pool.pop_work(0), pool.close())))
        except RuntimeError, Closed:
            pass


def pool_destroyed_full(n, other):
    for _ in range(n):
        pool = core.NativeWorkerPool(2)
        target = other["pool"]
        pool.push_global(CallsBack(lambda: target.push_global(4)))
        pool.pop_work(0)  # moves the global task into deque 0
        pool.push_global(CallsBack(lambda: target.push_local(1, 5)))
        pool.push_local(1, CallsBack(lambda: (target.pop_work(0), target.pop_work(1))))
        del pool


def wait_group_waiters(n, other):
    wg = core.RawAsyncWaitGroup()
    for _ in range(n):
        wg.add(1)
        wg.register_waiter((CallsBack(lambda: (wg.add(1), wg.done())), CallsBack(lambda: wg.unregister_waiter(1))))
        wg.done()  # the waiter list is dropped on return


def wait_group_destroyed(n, other):
    for _ in range(n):
        wg = core.RawAsyncWaitGroup()
        wg.add(1)
        target = other["wait_group"]
        wg.register_waiter((CallsBack(lambda: (target.add(1), target.done())), 0))
        del wg


FINALISER_CASES = [
    channel_refusal,
    channel_closed_refusal,
    channel_destroyed_full,
    channel_items_collected_elsewhere,
    pool_refusal,
    pool_destroyed_full,
    wait_group_waiters,
    wait_group_destroyed,
]


@pytest.mark.parametrize("scenario", FINALISER_CASES, ids=[f.__name__ for f in FINALISER_CASES])
def test_finalisers_that_call_back(run_threads, scenario):
    """Finalisers run by refusal, destruction or another thread's gc.collect(): no hang, no crash."""
    other = {"channel": core.FastChannel(0), "pool": core.NativeWorkerPool(2), "wait_group": core.RawAsyncWaitGroup()}
    gc.collect()
    before = CallsBack.ran
    n = scaled(300)
    threads = 4
    running = [threads]
    lock = threading.Lock()

    def work(i):
        if i == threads:  # collects while the others run, so finalisers also run on this thread
            collect_until(lambda: not running[0])
            return
        try:
            scenario(n, other)
        finally:
            with lock:
                running[0] -= 1

    run_threads(threads + 1, work)
    gc.collect()
    assert CallsBack.ran - before >= threads * n


def test_gc_pauses_against_channel_and_pool(run_threads):
    """Stop-the-world collections while workers hold and wait for the core's locks."""
    per_thread = scaled(10_000)
    ch = core.FastChannel(64)
    pool = core.NativeWorkerPool(2)
    stop = threading.Event()
    senders_left = [2]
    lock = threading.Lock()

    # roles: 0 collects; 1-2 send; 3-4 receive; 5 pushes to the pool; 6-7 are its workers
    def work(i):
        if i == 0:
            collect_until(stop.is_set)
            return 0
        if i in (1, 2):
            for n in range(per_thread):
                while not ch.try_send([i, n]):
                    idle()
            with lock:
                senders_left[0] -= 1
                if senders_left[0] == 0:
                    ch.close()
            return per_thread
        if i in (3, 4):
            got = 0
            try:
                while True:
                    has, _ = ch.try_recv()
                    got += has
                    if not has:
                        idle()
            except RuntimeError:
                return got
        if i == 5:
            for n in range(per_thread):
                pool.push_global([n])
                pool.push_local(n % 2, [n])
            pool.close()
            return 2 * per_thread
        return sum(1 for _ in tasks_until_drained(pool, i - 6))

    finished = [0]

    def body(i):
        if i == 0:
            return work(0)
        try:
            return work(i)
        finally:
            with lock:  # the collector stops once the seven others are done
                finished[0] += 1
                if finished[0] == 7:
                    stop.set()

    r = run_threads(8, body)
    assert r[3] + r[4] == r[1] + r[2] == 2 * per_thread
    assert r[6] + r[7] == r[5] == 2 * per_thread
    assert pool.is_drained()


def test_reference_totals_are_unchanged_by_repetition():
    """Debug interpreters count every reference: repeating an operation must not grow the total."""
    total = getattr(sys, "gettotalrefcount", None)
    if total is None:
        pytest.skip("needs a debug interpreter (sys.gettotalrefcount)")
    x = object()

    def push_pop():
        pool = core.NativeWorkerPool(2)
        pool.push_global(x)
        pool.push_local(1, x)
        pool.pop_work(0), pool.pop_work(1)

    def refused():
        pool = core.NativeWorkerPool(1)
        pool.close()
        try:
            pool.push_global(x)
        except Closed:
            pass
        ch = core.FastChannel(1)
        ch.try_send(x), ch.try_send(x)
        ch.close()
        try:
            ch.try_send(x)
        except RuntimeError:
            pass

    def send_recv():
        ch = core.FastChannel(0)
        for _ in range(130):
            ch.try_send(x)
        for _ in range(131):
            ch.try_recv()

    def waiters():
        wg = core.RawAsyncWaitGroup()
        wg.add(2)
        wg.register_waiter((x, 1))
        wg.register_waiter((x, 2))
        wg.unregister_waiter(1)
        wg.add(-2)

    def full_containers():
        pool = core.NativeWorkerPool(2)
        for _ in range(3):
            pool.push_global(x)
        pool.pop_work(0)
        pool.push_local(1, x)
        ch = core.FastChannel(0)
        for _ in range(200):
            ch.try_send(x)
        wg = core.RawAsyncWaitGroup()
        wg.add(1)
        wg.register_waiter((x, x))
        m = core.AtomicMetrics(2)
        pool.set_metrics(m)
        pool.set_metrics(core.AtomicMetrics(2))

    # A collection takes far longer than the runs (it visits the whole heap
    # the suite made before this test), and these operations make no cyclic
    # garbage: with the collector off, a round's total moves only by what its
    # runs kept. A round that looks like a leak is measured again after a
    # collection, which tells cyclic garbage from a leak.
    gc.collect()
    gc.disable()
    try:
        for op in (push_pop, refused, send_recv, waiters, full_containers):
            op()  # first run fills caches and free lists
            deltas = []
            for _ in range(3):
                before = total()
                for _ in range(200):
                    op()
                if abs(total() - before) >= 50:
                    gc.collect()
                deltas.append(total() - before)
            # A leak of one reference per run shows as >= 200 in every round.
            assert min(abs(d) for d in deltas) < 50, (op.__name__, deltas)
    finally:
        gc.enable()
