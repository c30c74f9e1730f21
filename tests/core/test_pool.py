import gc
import sys
import threading
import weakref

import pytest

from morvata import _morvata_core as core
from support import tasks_until_drained

Closed = core.ThreadPoolClosedError


class Task:
    def __init__(self, n=0):
        self.n = n

    def __repr__(self):
        return f"Task({self.n})"


def new_pool4():
    pool = core.NativeWorkerPool(4)
    metrics = core.AtomicMetrics(4)
    pool.set_metrics(metrics)
    return pool, metrics


def drain(pool, index):
    """Every task worker `index` gets until the closed pool reports it is drained."""
    out = []
    with pytest.raises(Closed, match="^Pool is closed and drained$"):
        while True:
            t = pool.pop_work(index)
            if t is None:
                raise AssertionError("None from a closed pool with tasks for this worker")
            out.append(t)
    return out


def test_class_metadata():
    cls = core.NativeWorkerPool
    assert cls.__text_signature__ == "(num_threads)"
    assert cls.__doc__.startswith("The native worker pool core for zero-overhead task queueing and work stealing")
    names = [n for n, v in vars(cls).items() if callable(v) and not n.startswith("__")]
    assert names == ["close", "set_metrics", "is_closed", "is_drained", "push_global", "push_local", "pop_work"]
    assert cls.push_local.__text_signature__ == "($self, index, task)"


def test_new_pool_state():
    pool = core.NativeWorkerPool(num_threads=4)
    assert pool.is_closed() is False
    assert pool.is_drained() is True
    assert pool.pop_work(0) is None


def test_zero_workers():
    pool = core.NativeWorkerPool(0)
    assert pool.is_drained()
    t = Task()
    with pytest.raises(Closed, match="^Pool is closed$"):
        pool.push_local(0, t)
    pool.push_global(t)
    assert not pool.is_drained()
    assert pool.pop_work(0) is None  # no worker may take it
    pool.close()
    assert pool.pop_work(0) is None  # the global queue still holds it
    assert pool.pop_work(5) is None


@pytest.mark.parametrize(
    "action, exc, message",
    [
        (lambda p: p.push_global(None), TypeError, "pool task cannot be None"),
        (lambda p: p.push_local(0, None), TypeError, "pool task cannot be None"),
        (lambda p: p.push_local(1000, None), TypeError, "pool task cannot be None"),
        (lambda p: p.push_local(2, Task()), RuntimeError, "Worker index out of range"),
        (lambda p: p.push_local(2**64 - 1, Task()), RuntimeError, "Worker index out of range"),
    ],
)
def test_push_errors_on_open_pool(action, exc, message):
    pool = core.NativeWorkerPool(2)
    with pytest.raises(exc) as info:
        action(pool)
    assert type(info.value) is exc and info.value.args == (message,)
    assert pool.is_drained()


@pytest.mark.parametrize(
    "action, exc, message",
    [
        (lambda p, t: p.push_global(None), TypeError, "pool task cannot be None"),
        (lambda p, t: p.push_local(1000, None), TypeError, "pool task cannot be None"),
        (lambda p, t: p.push_global(t), Closed, "Pool is closed"),
        (lambda p, t: p.push_local(0, t), Closed, "Pool is closed"),
        (lambda p, t: p.push_local(1000, t), Closed, "Pool is closed"),
    ],
)
def test_push_errors_on_closed_pool(action, exc, message):
    pool = core.NativeWorkerPool(2)
    pool.close()
    t = Task()
    before = sys.getrefcount(t)
    with pytest.raises(exc) as info:
        action(pool, t)
    assert type(info.value) is exc and info.value.args == (message,) and str(info.value) == message
    del info  # its traceback holds the frame that holds `t`
    assert sys.getrefcount(t) == before


def test_index_conversion_comes_first():
    pool = core.NativeWorkerPool(2)
    with pytest.raises(OverflowError) as info:
        pool.push_local(-1, None)
    assert info.value.__notes__ == ["while processing 'index'"]
    with pytest.raises(TypeError) as info:
        pool.pop_work("0")
    assert info.value.__notes__ == ["while processing 'index'"]


def test_out_of_range_refusal_keeps_no_reference():
    pool = core.NativeWorkerPool(2)
    t = Task()
    before = sys.getrefcount(t)
    with pytest.raises(RuntimeError):
        pool.push_local(2, t)
    assert sys.getrefcount(t) == before


def test_keyword_and_positional_calls_agree():
    pool = core.NativeWorkerPool(2)
    a, b = Task(1), Task(2)
    pool.push_local(task=a, index=1)
    pool.push_local(1, b)
    assert [pool.pop_work(index=1), pool.pop_work(1)] == [a, b]


def test_batch_pull_takes_a_share():
    pool4 = new_pool4()
    pool, m = pool4
    tasks = [Task(i) for i in range(10)]
    for t in tasks:
        pool.push_global(t)
    assert pool.pop_work(0) is tasks[0]
    assert m.get_global_pull(0) == 3
    assert m.get_injection_queue_depth(0) == 7
    assert pool.pop_work(0) is tasks[1]
    assert m.get_global_pull(0) == 3 and m.get_injection_queue_depth(0) == 7
    assert pool.pop_work(0) is tasks[2]
    assert pool.pop_work(1) is tasks[3]  # 7 left: 7 // 4 + 1 = 2 moved
    assert m.get_global_pull(1) == 2 and m.get_injection_queue_depth(1) == 5


@pytest.mark.parametrize(
    "workers, queued, closed, moved", [(1, 1000, False, 128), (4, 300, True, 128), (4, 10, True, 10), (2, 7, False, 4)]
)
def test_batch_size(workers, queued, closed, moved):
    pool = core.NativeWorkerPool(workers)
    m = core.AtomicMetrics(workers)
    pool.set_metrics(m)
    tasks = [Task(i) for i in range(queued)]
    for t in tasks:
        pool.push_global(t)
    if closed:
        pool.close()
    assert pool.pop_work(0) is tasks[0]
    assert m.get_global_pull(0) == moved
    assert m.get_injection_queue_depth(0) == queued - moved


def test_search_order_own_deque_global_then_inbox():
    pool = core.NativeWorkerPool(1)
    g, i = Task("global"), Task("inbox")
    pool.push_local(0, i)
    pool.push_global(g)
    assert pool.pop_work(0) is g
    assert pool.pop_work(0) is i
    assert pool.pop_work(0) is None


def test_park_on_open_pool():
    pool4 = new_pool4()
    pool, m = pool4
    assert pool.pop_work(2) is None
    assert m.get_park(2) == 1 and m.get_injection_queue_depth(2) == 0
    pool.push_global(Task())
    assert pool.pop_work(7) is None  # beyond the workers: no source of its own
    assert pool.is_drained() is False


def test_closed_and_drained():
    pool4 = new_pool4()
    pool, m = pool4
    pool.close()
    with pytest.raises(Closed) as info:
        pool.pop_work(0)
    assert info.value.args == ("Pool is closed and drained",)
    assert m.get_park(0) == 0
    with pytest.raises(Closed):
        pool.pop_work(0)


def test_index_beyond_workers_on_closed_pool():
    pool = core.NativeWorkerPool(2)
    pool.push_global(Task())
    pool.close()
    assert pool.pop_work(5) is None
    assert len(drain(pool, 0)) == 1
    with pytest.raises(Closed):
        pool.pop_work(5)


def test_inbox_overflows_to_global_queue():
    pool = core.NativeWorkerPool(1)
    m = core.AtomicMetrics(1)
    pool.set_metrics(m)
    tasks = [Task(i) for i in range(257)]
    for t in tasks[:256]:
        pool.push_local(0, t)
    assert m.get_remote_schedule(0) == 256
    pool.push_local(0, tasks[256])
    assert m.get_remote_schedule(0) == 256
    pool.close()
    got = drain(pool, 0)
    assert got[0] is tasks[256]  # the global queue is searched before the inbox
    assert got[1:] == tasks[:256]


def test_close_keeps_tasks_until_taken():
    pool = core.NativeWorkerPool(2)
    t = Task()
    pool.push_global(t)
    assert pool.close() is None and pool.close() is None
    assert pool.is_closed() and not pool.is_drained()
    assert drain(pool, 1) == [t]
    assert pool.is_drained()


def test_set_metrics_checks_and_replaces():
    pool = core.NativeWorkerPool(2)
    m1, m2 = core.AtomicMetrics(2), core.AtomicMetrics(2)
    for bad, message in [
        (None, "'None' is not an instance of 'AtomicMetrics'"),
        (5, "'int' object is not an instance of 'AtomicMetrics'"),
    ]:
        with pytest.raises(TypeError) as info:
            pool.set_metrics(bad)
        assert str(info.value) == message and info.value.__notes__ == ["while processing 'metrics'"]
    before = sys.getrefcount(m1)
    pool.set_metrics(m1)
    pool.set_metrics(m1)
    assert sys.getrefcount(m1) == before + 1
    pool.push_local(1, Task())
    pool.set_metrics(metrics=m2)
    assert sys.getrefcount(m1) == before
    pool.push_local(1, Task())
    pool.push_local(1, Task())
    assert (m1.get_remote_schedule(1), m2.get_remote_schedule(1), m2.get_remote_schedule(0)) == (1, 2, 0)
    pool.close()
    assert pool.set_metrics(m1) is None


def test_metrics_smaller_than_pool():
    pool = core.NativeWorkerPool(4)
    m = core.AtomicMetrics(1)
    pool.set_metrics(m)
    for i in range(4):
        pool.push_local(i, Task(i))
        assert pool.pop_work(i).n == i
        assert pool.pop_work(i) is None
    assert m.get_remote_schedule(0) == 1 and m.get_park(0) == 1


def test_reference_counts_through_the_pool():
    pool = core.NativeWorkerPool(2)
    t = Task()
    base = sys.getrefcount(t)
    pool.push_global(t)
    pool.push_local(1, t)
    assert sys.getrefcount(t) == base + 2
    got = pool.pop_work(1)
    assert got is t
    del got
    assert sys.getrefcount(t) == base + 1


def test_destroying_a_pool_releases_every_queue():
    pool = core.NativeWorkerPool(2)
    in_deque, in_global, in_inbox = Task(1), Task(2), Task(3)
    for _ in range(2):
        pool.push_global(in_deque)
    assert pool.pop_work(0) is in_deque  # the second copy waits in deque 0
    pool.push_global(in_global)
    pool.push_local(1, in_inbox)
    refs = [weakref.ref(t) for t in (in_deque, in_global, in_inbox)]
    counts = [sys.getrefcount(t) for t in (in_deque, in_global, in_inbox)]
    assert counts[0] == counts[1] == counts[2]
    del in_deque, in_global, in_inbox
    gc.collect()
    assert all(r() is not None for r in refs)
    del pool
    assert all(r() is None for r in refs)


def test_finaliser_pushing_to_the_same_pool_does_not_deadlock():
    pool = core.NativeWorkerPool(1)
    pushed = []

    class Pusher:
        def __del__(self):
            try:
                pool.push_global(Task("from finaliser"))
                pool.push_local(0, Task("local from finaliser"))
                pushed.append(True)
            except Closed:
                pushed.append(False)

    pool.close()
    with pytest.raises(Closed):
        pool.push_local(0, Pusher())  # refused, released after the locks: its finaliser may call the pool
    assert pushed == [False]
    pool2 = core.NativeWorkerPool(1)
    pool = pool2
    pool.push_global(Pusher())
    with pytest.raises(RuntimeError):
        pool.push_local(3, Pusher())
    assert pushed == [False, True]
    task = pool.pop_work(0)
    del task
    assert pushed == [False, True, True]


def test_admission_turned_away_worker_is_never_an_error(run_threads):
    pool = core.NativeWorkerPool(2)  # at most one puller at a time
    for i in range(20_000):
        pool.push_global(i + 1)

    def work(i):
        results = []
        for _ in range(2_000):
            results.append(pool.pop_work(i))
        return results

    out = run_threads(2, work)
    taken = [t for r in out for t in r if t is not None]
    assert len(taken) == len(set(taken))


@pytest.mark.parametrize("workers", [1, 4, 8])
def test_concurrent_producers_and_workers_hand_out_each_task_once(run_threads, workers):
    producers, per_producer = 4, 3_000
    pool = core.NativeWorkerPool(workers)
    m = core.AtomicMetrics(workers)
    pool.set_metrics(m)
    produced = [0] * producers
    threading.Event()

    def work(i):
        if i < producers:
            n = 0
            for seq in range(per_producer):
                task = (i, seq)
                if seq % 2:
                    pool.push_global(task)
                else:
                    pool.push_local(seq % workers, task)
                n += 1
            produced[i] = n
            return []
        if i == producers:
            while sum(produced) < producers * per_producer:
                pass
            pool.close()
            return []
        return list(tasks_until_drained(pool, i - producers - 1))

    results = run_threads(producers + 1 + workers, work)
    got = [t for r in results for t in r]
    assert sorted(got) == sorted((p, s) for p in range(producers) for s in range(per_producer))
    assert pool.is_drained()
    local_pushes = producers * ((per_producer + 1) // 2)
    assert sum(m.get_remote_schedule(i) for i in range(workers)) <= local_pushes
    overflowed = local_pushes - sum(m.get_remote_schedule(i) for i in range(workers))
    assert sum(m.get_global_pull(i) for i in range(workers)) == producers * (per_producer // 2) + overflowed
