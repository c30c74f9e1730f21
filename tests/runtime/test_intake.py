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
        queue = MADE.pop().made_queue
        while len(queue):
            queue.recv_nowait()


class Shared:
    """What the intake reads of an executor's scheduler."""

    def __init__(self, size=2, free=2):
        MADE.append(self)
        self.queue = self.made_queue = runtime.Channel(0)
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


def attached(shared, note_child=None, cls=runtime.Intake):
    intake = cls()
    intake._attach(shared, note_child)
    return intake


def test_a_submit_queues_a_task_counts_it_and_wakes_an_announced_worker():
    shared = Shared()
    shared.idle.prepare(1)
    task = attached(shared).submit(pow, 2, 5, mod=7)
    assert type(task) is runtime.Task and task.owner is shared and not task.done()
    assert shared.queue.recv_nowait() is task and shared.submitted.count == 1
    assert shared.idle.park(1, 0) is True  # woken
    assert shared.grown == 0
    assert task.run() == runtime.Task.RETURNED and task.result() == 2**5 % 7


@pytest.mark.parametrize(
    ("args", "kwargs", "expected"),
    [
        ((), {}, {}),
        (([("a", 1)],), {}, {"a": 1}),
        ((), {"fn": 1, "self": 2}, {"fn": 1, "self": 2}),  # the submit's own names go to the call
        (([("a", 1)],), {"a": 2}, {"a": 2}),
    ],
)
def test_the_call_gets_the_positional_and_keyword_arguments_as_given(args, kwargs, expected):
    shared = Shared()
    task = attached(shared).submit(dict, *args, **kwargs)
    assert shared.queue.recv_nowait().run() == runtime.Task.RETURNED and task.result() == expected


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
    attached(shared).submit(abs, -1)
    assert shared.grown == grown and len(shared.queue) == 1


class Refusing(runtime.Intake):
    def _refused(self):
        return RuntimeError("cannot schedule new futures after shutdown")


@pytest.mark.parametrize(
    ("cls", "error"),
    [
        (runtime.Intake, runtime.ChannelClosed),  # the base's own refusal
        (Refusing, RuntimeError),  # a subclass says why
    ],
)
@pytest.mark.parametrize("how", ["queue closed", "refusing"])
def test_a_refused_submit_raises_what_refused_returns_and_counts_nothing(cls, error, how):
    shared = Shared()
    intake = attached(shared, cls=cls)
    if how == "queue closed":
        shared.queue.close()
    else:
        intake._refuse()  # refuses even while the queue is open
    with pytest.raises(error, match="after shutdown"):
        intake.submit(abs, -1)
    assert shared.submitted.count == 0 and len(shared.queue) == 0


class BadRefusal(runtime.Intake):
    def _refused(self):
        return "no"


def refusing_badly():
    intake = attached(Shared(), cls=BadRefusal)
    intake._refuse()
    return intake


@pytest.mark.parametrize(
    ("make", "args", "error", "message"),
    [
        (lambda: attached(Shared()), (), TypeError, "missing 1 required positional argument: 'fn'"),
        (runtime.Intake, (abs, 1), RuntimeError, "not initialized"),
        (refusing_badly, (abs, 1), TypeError, "must return an exception"),
    ],
)
def test_bad_uses(make, args, error, message):
    with pytest.raises(error, match=message):
        make().submit(*args)


def test_a_shared_state_without_what_it_needs_is_refused():
    shared = Shared()
    del shared.starting
    with pytest.raises(AttributeError):
        attached(shared)


@pytest.mark.parametrize(
    ("name", "wrong"),
    [
        ("idle", object()),
        ("free", runtime.WaitGroup()),
        ("starting", runtime.Capacity(1)),
        ("queue", runtime.WaitGroup()),  # submit sends to it natively: a Channel, of that class
        ("submitted", runtime.Capacity(1)),  # and counts in it natively: a WaitGroup
    ],
)
def test_a_shared_state_of_the_wrong_kinds_is_refused_by_name(name, wrong):
    shared = Shared()
    setattr(shared, name, wrong)
    with pytest.raises(TypeError, match=rf"shared\.{name}"):
        attached(shared)


def test_a_call_submitted_inside_a_call_run_by_a_worker_of_the_same_executor_is_noted():
    noted = {"shared": [], "other": []}
    shared, other = Shared(), Shared()
    intake = attached(shared, noted["shared"].append)
    others = attached(other, noted["other"].append)
    made = []
    outside = intake.submit(abs, 0)
    task = runtime.Task(lambda: made.extend([intake.submit(abs, 1), others.submit(abs, 2)]))
    runtime.Worker(0, shared.idle, False).run(task)
    # Noted as queued: through one ticket, which the queue holds too.
    [ticket] = noted["shared"]
    assert type(ticket) is runtime.Ticket and ticket.holds(made[0]) and noted["other"] == []
    assert [shared.queue.recv_nowait() for _ in range(2)] == [outside, ticket]
