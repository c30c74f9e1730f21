"""The runtime's Worker: one executor worker's counters, the step that runs a queued item, and its loop.

What a caller who sees a call's outcome may rely on: the worker's counters
already count that call, and a core worker is already announced idle (so a
submit made at once wakes it instead of starting another thread).
"""

import threading
import time

import pytest

from morvata import _morvata_runtime as runtime


def boom():
    raise ValueError("boom")


def observed_at_publication(worker, idle, task):
    """What a thread that waits on `task` sees of the worker once result() returns."""
    seen = []
    started = threading.Barrier(2, timeout=10)

    def waiter():
        started.wait()
        task.exception(timeout=10)
        seen.append((worker.tasks_run, worker.tasks_failed, worker.running, idle.sleepers()))

    t = threading.Thread(target=waiter)
    t.start()
    started.wait()
    worker.run(task)
    t.join(10)
    assert not t.is_alive()
    return seen[0]


@pytest.mark.thread_unsafe
@pytest.mark.parametrize(
    ("fn", "announce", "expected"),
    [
        (abs, True, (1, 0, 0, 1)),
        (boom, True, (0, 1, 0, 1)),
        (abs, False, (1, 0, 0, 0)),
    ],
    ids=["returned", "raised", "spare"],
)
def test_counted_and_announced_before_the_outcome_is_published(fn, announce, expected):
    idle = runtime.IdleSet(2)
    worker = runtime.Worker(1, idle, announce)
    task = runtime.Task(fn, (-3,) if fn is abs else ())
    assert observed_at_publication(worker, idle, task) == expected
    assert worker.announced is announce


def test_a_task_with_done_callbacks_is_not_announced():
    """Its callbacks still run on the worker after the outcome is published."""
    idle = runtime.IdleSet(1)
    worker = runtime.Worker(0, idle, True)
    task = runtime.Task(abs, (-1,))
    seen = []
    task.add_done_callback(lambda f: seen.append((worker.tasks_run, worker.running)))
    worker.run(task)
    assert seen == [(1, 0)]
    assert (idle.sleepers(), worker.announced) == (0, False)


@pytest.mark.parametrize(
    ("prepare", "expected"),
    [
        (lambda t: t.cancel(), (0, 0, 1)),  # cancelled by the user: told and counted here
        (lambda t: t.set_result(1), (0, 0, 0)),  # ended already: nothing to count
        (lambda t: t.run(), (0, 0, 0)),  # run elsewhere
    ],
    ids=["cancelled", "ended", "claimed"],
)
def test_a_task_not_run_is_counted_once(prepare, expected):
    idle = runtime.IdleSet(1)
    worker = runtime.Worker(0, idle, True)
    task = runtime.Task(abs, (-1,))
    prepare(task)
    worker.run(task)
    worker.run(task)
    assert (worker.tasks_run, worker.tasks_failed, worker.tasks_cancelled) == expected
    assert (worker.running, idle.sleepers(), worker.announced) == (0, 0, False)


def test_other_items_run_through_their_run_method():
    worker = runtime.Worker(0, runtime.IdleSet(1), True)
    calls = []

    class Runner:
        def run(self, w):
            calls.append(w)
            w.tasks_run += 2

    worker.run(Runner())
    assert calls == [worker] and worker.tasks_run == 2

    class Failing:
        def run(self, w):
            raise KeyError("from run")

    with pytest.raises(KeyError, match="from run"):
        worker.run(Failing())


def test_attributes():
    idle = runtime.IdleSet(3)
    worker = runtime.Worker(2, idle, True)
    assert (worker.index, worker.idle) == (2, idle)
    for name in ("tasks_run", "tasks_failed", "tasks_cancelled", "running", "sleeps"):
        assert getattr(worker, name) == 0
        setattr(worker, name, 7)
        assert getattr(worker, name) == 7
        with pytest.raises(AttributeError):
            delattr(worker, name)
        with pytest.raises(OverflowError):
            setattr(worker, name, -1)
    worker.announced = 1
    assert worker.announced is True


@pytest.mark.parametrize(
    ("args", "error", "message"),
    [
        ((2, runtime.IdleSet(2), True), IndexError, "worker index out of range"),
        ((0, object(), True), TypeError, "IdleSet"),
        ((-1, runtime.IdleSet(2), True), OverflowError, "negative"),
        ((0, runtime.IdleSet(2)), TypeError, "missing 1 required positional argument: 'announce'"),
        ((0, runtime.IdleSet(2), False, None, object()), TypeError, "Capacity"),
        ((0, runtime.IdleSet(2), True, None, runtime.Capacity(1)), ValueError, "spare: it cannot be announced"),
    ],
)
def test_bad_arguments(args, error, message):
    with pytest.raises(error, match=message):
        runtime.Worker(*args)


@pytest.mark.thread_unsafe  # the log is the process's
def test_a_done_callback_that_raises_past_exception_is_logged_as_the_stdlib_worker_logs_it(caplog):
    """It ends the callbacks (the rest do not run) and the worker goes on."""
    worker = runtime.Worker(0, runtime.IdleSet(1), True)
    task = runtime.Task(abs, (-1,))
    seen = []

    def leave(f):
        raise SystemExit("from a done callback")

    task.add_done_callback(leave)
    task.add_done_callback(seen.append)
    with caplog.at_level("CRITICAL", logger="concurrent.futures"):
        worker.run(task)
    assert task.result() == 1 and seen == []
    assert [r.getMessage() for r in caplog.records] == ["Exception in worker"]
    assert caplog.records[0].exc_info[0] is SystemExit


class Notes:
    """A worker's notes as the loop sees them: the calls its last call submitted."""

    def __init__(self):
        self.children = []


def _channels(*items):
    inbox, handoffs, queue = (runtime.Channel(0) for _ in range(3))
    for channel, item in zip((inbox, handoffs, queue), items, strict=False):
        if item is not None:
            channel.send_nowait(item)
    return inbox, handoffs, queue


def test_serve_runs_the_inbox_then_the_hand_offs_then_the_queue_until_a_look_finds_nothing():
    order = []
    tasks = [runtime.Task(order.append, (name,)) for name in ("inbox", "handoff", "queue")]
    channels = _channels(*tasks)
    worker = runtime.Worker(0, runtime.IdleSet(1), False)
    assert worker.serve(*channels, Notes()) is None
    assert order == ["inbox", "handoff", "queue"] and worker.tasks_run == 3
    assert all(len(c) == 0 for c in channels)


@pytest.mark.thread_unsafe
def test_serve_parks_an_idle_core_worker_announced_until_woken_and_comes_back_once_closed():
    idle = runtime.IdleSet(1)
    worker = runtime.Worker(0, idle, True)
    inbox, handoffs, queue = _channels(runtime.Task(abs, (-1,)))
    returned = []
    t = threading.Thread(target=lambda: returned.append(worker.serve(inbox, handoffs, queue, Notes())))
    t.start()
    deadline = time.monotonic() + 10
    while worker.sleeps == 0 and time.monotonic() < deadline:
        time.sleep(0.001)
    assert (worker.tasks_run, worker.sleeps, idle.sleepers()) == (1, 1, 1)  # parked, announced
    late = runtime.Task(abs, (-2,))
    queue.send_nowait(late)
    assert idle.wake_one()
    assert late.result(timeout=10) == 2  # woken, it looks again
    queue.close()
    idle.wake_one()
    t.join(10)
    assert not t.is_alive() and returned == [None]
    assert idle.sleepers() == 0 and worker.tasks_run == 2


def test_serve_hands_back_what_it_takes_from_a_closed_queue_and_what_run_raised():
    worker = runtime.Worker(0, runtime.IdleSet(1), False)
    task = runtime.Task(abs, (-1,))
    inbox, handoffs, queue = _channels(None, None, task)
    queue.close()
    assert worker.serve(inbox, handoffs, queue, Notes()) is task and not task.done()

    class Failing:
        def run(self, w):
            raise KeyError("from run")

    inbox, handoffs, queue = _channels(Failing(), None, runtime.Task(abs, (-1,)))
    with pytest.raises(KeyError, match="from run"):
        worker.serve(inbox, handoffs, queue, Notes())
    assert len(queue) == 1
    with pytest.raises(TypeError):
        worker.serve(inbox, handoffs, [], Notes())


def test_serve_forgets_the_calls_each_call_submitted():
    notes = Notes()
    seen = []

    def submits(n):
        seen.append(list(notes.children))
        notes.children.extend(range(n))

    inbox, handoffs, queue = _channels(None, None, None)
    for n in (2, 0):
        queue.send_nowait(runtime.Task(submits, (n,)))
    worker = runtime.Worker(0, runtime.IdleSet(1), False)
    assert worker.serve(inbox, handoffs, queue, notes) is None
    assert seen == [[], []] and notes.children == []


def test_look_takes_one_item_in_the_loop_s_order():
    tasks = [runtime.Task(abs, (-i,)) for i in range(3)]
    channels = _channels(*tasks)
    worker = runtime.Worker(0, runtime.IdleSet(1), False)
    assert [worker.look(*channels) for _ in range(4)] == [*tasks, None]
    assert not any(t.done() for t in tasks) and worker.tasks_run == 0
    with pytest.raises(TypeError):
        worker.look(*channels[:2], [])


@pytest.mark.parametrize(
    ("count", "returned", "run"),
    [
        (1, None, 3),  # at its size: the spare runs everything, then finds nothing
        (2, True, 1),  # above: it comes back after its first call, the rest left queued
    ],
)
def test_a_spare_s_loop_comes_back_after_a_call_that_leaves_its_capacity_above_its_size(count, returned, run):
    capacity = runtime.Capacity(1)
    for _ in range(count):
        capacity.add()
    worker = runtime.Worker(0, runtime.IdleSet(1), False, None, capacity)
    inbox, handoffs, queue = _channels(None, None, None)
    tasks = [runtime.Task(abs, (-i,)) for i in range(3)]
    for task in tasks:
        queue.send_nowait(task)
    assert worker.serve(inbox, handoffs, queue, Notes()) is returned
    assert [t.done() for t in tasks] == [i < run for i in range(3)] and worker.tasks_run == run


@pytest.mark.parametrize(
    ("woken", "announced", "counted", "returned_first"),
    [
        (False, False, 0, False),  # not after a wake-up: nothing to pass on, it runs the call
        (True, True, 0, False),  # another worker is announced: the wake-up goes to it, the call runs here
        (True, False, 0, True),  # nobody announced: the call comes back, for the scheduler to add a worker
        (True, False, 1, False),  # nobody announced, but no worker may be added: it runs the call
    ],
)
def test_a_spare_just_woken_passes_the_wake_up_on_when_more_is_queued(woken, announced, counted, returned_first):
    idle = runtime.IdleSet(1)
    if announced:
        idle.prepare(0)
    capacity = runtime.Capacity(1)
    for _ in range(counted):
        capacity.add()
    worker = runtime.Worker(0, idle, False, None, capacity)
    inbox, handoffs, queue = _channels(None, None, None)
    tasks = [runtime.Task(abs, (-i,)) for i in range(2)]
    for task in tasks:
        queue.send_nowait(task)
    out = worker.serve(inbox, handoffs, queue, Notes(), woken)
    if returned_first:
        assert out is tasks[0] and not any(t.done() for t in tasks)
    else:
        assert out is None and all(t.done() for t in tasks)
    if announced:
        assert idle.park(0, 0) is woken  # the announced worker got the wake-up passed on


class _Scheduler:
    """What an Intake reads of its executor's scheduler."""

    def __init__(self):
        self.queue = runtime.Channel(0)
        self.idle = runtime.IdleSet(1)
        self.submitted = runtime.WaitGroup()
        self.free = runtime.Capacity(1)
        self.free.add()
        self.starting = runtime.WaitGroup()
        self.size = 1

    def grow_for_queued(self):
        pass


@pytest.mark.thread_unsafe
def test_a_ticket_s_call_runs_once_when_its_two_copies_are_taken_at_once():
    """A call submitted from a worker's call is queued through a ticket, which
    its hand-off shares: two workers that run the two copies side by side run
    the call once between them, and count it once."""
    scheduler, noted, runs = _Scheduler(), [], []
    intake = runtime.Intake()
    intake._attach(scheduler, noted.append)
    rounds = 50
    submitter = runtime.Worker(0, scheduler.idle, False)
    submitter.run(runtime.Task(lambda: [intake.submit(runs.append, i) for i in range(rounds)]))
    queued = [scheduler.queue.recv_nowait() for _ in range(rounds)]
    assert queued == noted  # the same ticket in both places
    workers = [runtime.Worker(0, scheduler.idle, False) for _ in range(2)]
    barrier = threading.Barrier(2, timeout=10)

    def take(worker, tickets):
        for ticket in tickets:
            barrier.wait()
            worker.run(ticket)

    threads = [threading.Thread(target=take, args=(w, t)) for w, t in zip(workers, (queued, noted))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=10)
    assert sorted(runs) == list(range(rounds))
    assert sum(w.tasks_run for w in workers) == rounds
    assert not any(ticket.claimable() for ticket in noted)
