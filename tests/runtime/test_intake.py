"""The runtime's Intake: an executor's submit path (queue, count, wake one, or have one added)."""

import pytest

from morvata import _morvata_runtime as runtime

MADE = []


@pytest.fixture(autouse=True)
def drained():
    """Empties every queue a test left calls in: a queued task holds its owner, whose queue holds it
    (a channel's items are not seen by the collector), as an executor's queue is emptied by its close."""
    yield
    while MADE:
        queue = MADE.pop().queue
        while len(queue):
            queue.recv_nowait()


class Shared:
    """What the intake reads of an executor's scheduler."""

    def __init__(self, size=2, free=2):
        MADE.append(self)
        self.queue = runtime.Channel(0)
        self.idle = runtime.IdleSet(size)
        self.submitted = runtime.WaitGroup()
        self.free = runtime.Capacity(size)
        for _ in range(free):
            self.free.add()
        self.starting = runtime.WaitGroup()
        self.size = size
        self.grown = 0

    def grow_for_queued(self):
        self.grown += 1


def test_a_submit_queues_a_task_counts_it_and_wakes_an_announced_worker():
    shared = Shared()
    shared.idle.prepare(1)
    task = runtime.Intake(shared).submit(pow, (2, 5), {"mod": 7})
    assert type(task) is runtime.Task and task.owner is shared and not task.done()
    assert shared.queue.recv_nowait() is task and shared.submitted.count == 1
    assert shared.idle.park(1, 0) is True  # woken
    assert shared.grown == 0
    assert task.run() == runtime.Task.RETURNED and task.result() == 2**5 % 7


@pytest.mark.parametrize(
    ("free", "starting", "grown"),
    [
        (2, 0, 0),  # every worker may take a call: each looks again once its call ends
        (1, 0, 1),  # one is missing (blocked, or not started)
        (2, 1, 1),  # a thread is being started: the scheduler decides
    ],
)
def test_nobody_announced_has_a_worker_added_only_when_one_is_missing(free, starting, grown):
    shared = Shared(free=free)
    shared.starting.add(starting)
    runtime.Intake(shared).submit(abs, (-1,), None)
    assert shared.grown == grown and len(shared.queue) == 1


def test_a_closed_queue_refuses_and_counts_nothing():
    shared = Shared()
    shared.queue.close()
    with pytest.raises(runtime.ChannelClosed):
        runtime.Intake(shared).submit(abs, (-1,), {})
    assert shared.submitted.count == 0


@pytest.mark.parametrize(
    ("args", "error"),
    [
        ((abs, [1], None), TypeError),
        ((abs, (1,), [("a", 1)]), TypeError),
        ((abs, (1,)), TypeError),
    ],
)
def test_bad_arguments(args, error):
    with pytest.raises(error):
        runtime.Intake(Shared()).submit(*args)


def test_a_shared_state_without_what_it_needs_is_refused():
    shared = Shared()
    del shared.starting
    with pytest.raises(AttributeError):
        runtime.Intake(shared)
    shared = Shared()
    shared.idle = object()
    with pytest.raises(TypeError):
        runtime.Intake(shared)


def test_from_worker_is_true_only_inside_a_call_run_by_a_worker_of_the_same_executor():
    shared, other = Shared(), Shared()
    intake, others = runtime.Intake(shared), runtime.Intake(other)
    seen = []
    task = runtime.Task(lambda: seen.append((intake.from_worker(), others.from_worker())))
    assert not intake.from_worker()
    runtime.Worker(0, shared.idle, False).run(task)
    assert seen == [(True, False)] and not intake.from_worker()
