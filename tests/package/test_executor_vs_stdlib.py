"""morvata.Executor side by side with concurrent.futures.ThreadPoolExecutor: the same calls, the same outcomes.

Every scenario takes a ``make(max_workers=..., **kwargs)`` that builds an
executor of one class, already warm (every worker started, then parked) or
cold, and returns what a user can observe: values, exception types and
messages, future states, thread names. The ``same`` fixture runs it on both
classes and asserts that the two observations are equal, so a difference is
a failing test. The few documented differences are tested as such at the
end of the file.
"""

import asyncio
import concurrent.futures as cf
import contextlib
import contextvars
import logging
import re
import sys
import threading
import time

import pytest

from morvata import Executor
from morvata._morvata_runtime import Task
from support import CORES, SANITIZER, THREAD_SANITIZER, deadline, park_workers, within

pytestmark = pytest.mark.thread_unsafe(reason="starts executors and compares what their threads see")

# Every wait in a scenario is bounded by this: a stuck executor fails the test.
WAIT = 10.0
CLASSES = {"morvata": Executor, "stdlib": cf.ThreadPoolExecutor}


def until(predicate, what):
    """Polls `predicate` until it holds; fails the test after WAIT seconds."""
    deadline = time.monotonic() + WAIT
    while not predicate():
        assert time.monotonic() < deadline, f"never happened: {what}"
        time.sleep(0.001)


def described(exc, cls_name=None):
    """An exception as a user compares it: its type's name and its message (the class name made neutral)."""
    message = str(exc)
    if cls_name:
        message = message.replace(cls_name, "<Executor>")
    return type(exc).__name__, message


def outcome(fn, /, *args, **kwargs):
    """("value", v) or ("raised", type name, message) of fn(*args, **kwargs)."""
    try:
        return ("value", fn(*args, **kwargs))
    except BaseException as e:  # compared by the caller
        return ("raised", *described(e))


class Runner:
    """Runs a scenario on each class, warm or cold, shutting every executor it made down."""

    def __init__(self, warm):
        self.warm = warm

    def run(self, cls, scenario):
        made = []

        def make(max_workers=4, **kwargs):
            ex = cls(max_workers=max_workers, **kwargs)
            made.append(ex)
            if self.warm and "initializer" not in kwargs:
                park_workers(ex, max_workers, timeout=WAIT)
            return ex

        try:
            seen = within(deadline(30.0), scenario, make)
        except BaseException:
            for ex in made:  # best effort: the scenario's failure is the one reported
                try:
                    within(WAIT, ex.shutdown, True)
                except AssertionError:
                    pass
            raise
        for ex in made:
            within(WAIT, ex.shutdown, True)
        return seen


@pytest.fixture(params=["cold", "warm"])
def both(request):
    """``both(scenario)``: the scenario's observation on each class, by class name."""
    runner = Runner(warm=request.param == "warm")
    return lambda scenario: {name: runner.run(cls, scenario) for name, cls in CLASSES.items()}


@pytest.fixture
def same(both):
    """``same(scenario)``: the scenario's observation, asserted equal for Executor and ThreadPoolExecutor."""

    def compare(scenario):
        seen = both(scenario)
        assert seen["morvata"] == seen["stdlib"]
        return seen["stdlib"]

    return compare


class Boom(Exception):
    pass


def fail(x):
    raise Boom(x)


def fail_at(bad):
    def f(x):
        if x == bad:
            raise Boom(x)
        return x * 10

    return f


# ---- submit, result, exception -------------------------------------------------


SUBMITS = [
    ("positional", lambda ex: ex.submit(pow, 2, 10).result(WAIT)),
    ("keywords", lambda ex: ex.submit(dict, fn=1, self=2).result(WAIT)),
    ("no arguments", lambda ex: ex.submit(list).result(WAIT)),
    ("raises", lambda ex: outcome(ex.submit(fail, 3).result, WAIT)),
    ("exception()", lambda ex: described(ex.submit(fail, 4).exception(WAIT))),
    ("exception() of a success", lambda ex: ex.submit(abs, -1).exception(WAIT)),
    ("BaseException in the call", lambda ex: described(ex.submit(_raise, KeyboardInterrupt("k")).exception(WAIT))),
    ("SystemExit in the call", lambda ex: described(ex.submit(_raise, SystemExit(3)).exception(WAIT))),
    ("not callable", lambda ex: described(ex.submit(3).exception(WAIT))),
    ("result(timeout=0) while it runs", lambda ex: _timeout_while_running(ex)),
    ("states around a call", lambda ex: _states(ex)),
    ("cancel a running call", lambda ex: _cancel_running(ex)),
    ("cancel a queued call", lambda ex: _cancel_queued(ex)),
    ("no fn", lambda ex: outcome(ex.submit)[:2]),
    ("fn as a keyword", lambda ex: outcome(ex.submit, fn=abs)[:2]),
    ("result() while handling an exception", lambda ex: _raised_while_handling(ex)),
]


def _raise(exc):
    raise exc


def _chained(how):
    try:
        raise KeyError("in the call")
    except KeyError:
        if how == "from None":
            raise Boom(how) from None
        raise Boom(how)  # noqa: B904 (the implicit context is what is observed)


def _raised_while_handling(ex):
    """The context and cause of a call's exception as result() raises it inside an except block.

    result() raises the stored exception as a raise statement would: chained
    to the exception the waiter is handling, which a traceback then shows.
    """
    seen = []
    for how in ("plain", "from None"):
        f = ex.submit(_chained, how)
        f.exception(WAIT)
        try:
            raise ValueError("handled by the waiter")
        except ValueError:
            try:
                f.result(WAIT)
            except Boom as e:
                seen.append((repr(e.__context__), repr(e.__cause__), e.__suppress_context__))
    return seen


def _timeout_while_running(ex):
    release = threading.Event()
    f = ex.submit(release.wait, WAIT)
    got = outcome(f.result, timeout=0)
    release.set()
    return got, f.result(WAIT)


def _states(ex):
    started, release = threading.Event(), threading.Event()

    def call():
        started.set()
        release.wait(WAIT)
        return "done"

    f = ex.submit(call)
    assert started.wait(WAIT)
    during = (f.running(), f.done(), f.cancelled())
    release.set()
    value = f.result(WAIT)
    return during, (f.running(), f.done(), f.cancelled()), value


def _cancel_running(ex):
    started, release = threading.Event(), threading.Event()
    f = ex.submit(lambda: (started.set(), release.wait(WAIT)))
    assert started.wait(WAIT)
    cancelled = f.cancel()
    release.set()
    f.result(WAIT)
    return cancelled, f.cancelled()


def _cancel_queued(ex):
    started, release = threading.Event(), threading.Event()
    blockers = [ex.submit(lambda: (started.set(), release.wait(WAIT))) for _ in range(4)]
    assert started.wait(WAIT)
    # Every worker is busy (or about to be) with a blocker: this one queues.
    until(lambda: sum(f.running() for f in blockers) == 4, "every worker runs a blocker")
    queued = ex.submit(abs, -1)
    cancelled = queued.cancel()
    release.set()
    for f in blockers:
        f.result(WAIT)
    return cancelled, queued.cancelled(), outcome(queued.result, WAIT)[:2]


@pytest.mark.parametrize("name, scenario", SUBMITS, ids=[s[0] for s in SUBMITS])
def test_submit(same, name, scenario):
    same(lambda make: scenario(make(4)))


# ---- the future itself -----------------------------------------------------------


STORED_EXCEPTIONS = [
    ("an instance", Boom("stored")),
    ("a class", Boom),
    ("not an exception", "a string"),
]


@pytest.mark.parametrize("name, stored", STORED_EXCEPTIONS, ids=[s[0] for s in STORED_EXCEPTIONS])
def test_result_raises_what_set_exception_stored_as_raise_would(name, stored):
    # The executor's future is a Task of the runtime module; set_exception
    # stores anything, as the stdlib's does, and result() raises it as a
    # raise statement would.
    seen = {}
    for who, future in (("morvata", Task(abs, (-1,))), ("stdlib", cf.Future())):
        future.set_exception(stored)
        seen[who] = outcome(future.result, 0)
    assert seen["morvata"] == seen["stdlib"]
    assert seen["stdlib"][0] == "raised"


# ---- map ----------------------------------------------------------------------


def gen(n):
    yield from range(n)


def slow_first(x):
    # Early items finish last: results must still come back in input order.
    time.sleep(0.002 * (10 - x) if x < 10 else 0)
    return x * x


def collect(iterator, limit=None):
    """The values an iterator yields, then how it ended: ("end",) or the exception it raised."""
    values = []
    try:
        for v in iterator:
            values.append(v)
            if limit is not None and len(values) == limit:
                return values, ("stopped",)
    except BaseException as e:  # part of the observation
        return values, described(e)
    return values, ("end",)


# More calls than the four runners of a map take in their first batches
# (256 calls each before a runner reports its counts), so that runners go on
# to further batches: 6,000, and 1,500 under ThreadSanitizer (enough for
# that, at a quarter of the cost).
MANY = 750 if THREAD_SANITIZER else 3000

MAPS = [
    ("order", lambda ex: collect(ex.map(slow_first, range(20)))),
    ("two iterables", lambda ex: collect(ex.map(pow, range(6), range(6)))),
    ("unequal lengths", lambda ex: collect(ex.map(pow, range(6), range(3)))),
    ("empty", lambda ex: collect(ex.map(abs, []))),
    ("no iterable", lambda ex: collect(ex.map(abs))),
    ("generator input", lambda ex: collect(ex.map(abs, gen(50)))),
    ("chunksize", lambda ex: collect(ex.map(abs, range(-10, 10), chunksize=3))),
    ("exception at position", lambda ex: collect(ex.map(fail_at(5), range(10)))),
    ("exception first", lambda ex: collect(ex.map(fail_at(0), range(10)))),
    ("not callable", lambda ex: collect(ex.map(3, range(3)))),
    ("many calls", lambda ex: collect(ex.map(abs, range(-MANY, MANY)))),
    ("buffersize", lambda ex: collect(ex.map(abs, range(-10, 10), buffersize=3))),
    ("buffersize, exception", lambda ex: collect(ex.map(fail_at(4), range(10), buffersize=2))),
    ("buffersize, endless input", lambda ex: collect(ex.map(abs, _count(), buffersize=4), limit=7)),
    ("buffersize reads ahead", lambda ex: _reads_ahead(ex, 3)),
    ("buffersize 0", lambda ex: outcome(ex.map, abs, [1], buffersize=0)),
    ("buffersize -1", lambda ex: outcome(ex.map, abs, [1], buffersize=-1)),
    ("buffersize float", lambda ex: outcome(ex.map, abs, [1], buffersize=2.0)),
    ("buffersize str", lambda ex: outcome(ex.map, abs, [1], buffersize="2")),
    ("input read at the call", lambda ex: _input_read_at_call(ex)),
    ("timeout", lambda ex: _map_timeout(ex, None)),
    ("timeout, buffersize", lambda ex: _map_timeout(ex, 2)),
    ("closing the iterator cancels the rest", lambda ex: _map_close(ex)),
    ("a call raises StopIteration", lambda ex: _map_stop_iteration(ex)),
    ("a call raises while the reader handles an exception", lambda ex: _map_raises_while_handling(ex)),
    ("input raises midway", lambda ex: _map_input_raises(ex)),
    ("nothing to map after shutdown", lambda ex: _map_nothing_after_shutdown(ex)),
]


def _count():
    i = 0
    while True:
        yield -i
        i += 1


def _reads_ahead(ex, buffersize):
    read = []

    def source():
        for i in range(20):
            read.append(i)
            yield i

    it = ex.map(abs, source(), buffersize=buffersize)
    first = next(it)
    time.sleep(0.05)
    before = len(read)  # what map read for one result: the buffer, plus one to refill it
    rest = list(it)
    return first, before, rest


def _input_read_at_call(ex):
    # Without buffersize the inputs are read, and the calls queued, before
    # the first next(): the calls run though nobody iterates.
    ran = []
    ex.map(ran.append, gen(30))
    ex.shutdown(wait=True)
    return sorted(ran)


def _map_timeout(ex, buffersize):
    release = threading.Event()

    def call(x):
        if x == 2:
            release.wait(WAIT)
        return x

    kwargs = {} if buffersize is None else {"buffersize": buffersize}
    try:
        return collect(ex.map(call, range(4), timeout=0.3, **kwargs))
    finally:
        release.set()


def _map_close(ex):
    started, release = threading.Event(), threading.Event()
    ran = []

    def call(x):
        ran.append(x)
        if x == 0:
            started.set()
            release.wait(WAIT)
        return x

    # One worker: the first call blocks it, the rest queue behind it.
    it = ex.map(call, range(5))
    assert started.wait(WAIT)
    it.close()
    release.set()
    ex.shutdown(wait=True)
    return sorted(ran)


def _map_stop_iteration(ex):
    # The stdlib's results come from a generator: a call's StopIteration
    # becomes its RuntimeError there, and the results after it are not read.
    def call(x):
        if x == 2:
            raise StopIteration(x)
        return x

    values, end = collect(ex.map(call, range(5)))
    return values, end


def _map_raises_while_handling(ex):
    # As result() does, the results raise a call's exception as a raise
    # statement would: chained to the exception the reader is handling.
    values = []
    try:
        raise KeyError("handled by the reader")
    except KeyError:
        try:
            for v in ex.map(fail_at(2), range(4)):
                values.append(v)
        except Boom as e:
            return values, repr(e.__context__), e.__suppress_context__
    return values, None


def _map_input_raises(ex):
    # The calls read before the input failed were accepted: they run.
    ran = []

    def source():
        yield 1
        yield 2
        raise Boom("input")

    raised = outcome(ex.map, ran.append, source())[:2]
    ex.shutdown(wait=True)
    return raised, sorted(ran)


def _map_nothing_after_shutdown(ex):
    # No call to refuse: the stdlib returns an empty iterator; one call, refused.
    ex.shutdown()
    read = []

    def source():
        read.append(1)
        yield 1

    return (
        collect(ex.map(abs, [])),
        collect(ex.map(abs)),
        collect(ex.map(abs, [1], [])),
        ex.map(abs, []).close(),  # a generator, as the stdlib's
        outcome(ex.map, abs, source()),
        read,
    )


@pytest.mark.parametrize("name, scenario", MAPS, ids=[getattr(s, "values", s)[0] for s in MAPS])
def test_map(same, name, scenario):
    workers = 1 if name.startswith("closing") else 4
    same(lambda make: scenario(make(workers)))


def _map_call_waits_for_the_next(ex, n):
    """Each even call of one map waits for the odd call after it: how many gave up.

    On a pool that starts a map's calls in order on any free worker, the
    call waited for is always taken by the next worker to come free, so no
    wait is in vain. The first wait that runs out makes every later one give
    up at once, so that a pool which never runs the call waited for fails
    in one wait's time.
    """
    arrived = [threading.Event() for _ in range(n)]
    gave_up = threading.Event()
    bound = deadline(2.0)

    def call(i):
        if i % 2:
            arrived[i].set()
            return True
        end = time.monotonic() + bound
        while not arrived[i + 1].wait(0.01):
            if gave_up.is_set() or time.monotonic() > end:
                gave_up.set()
                return False
        return True

    return list(ex.map(call, range(n), timeout=WAIT)).count(False)


def _map_yields_what_is_done_before_its_timeout(ex):
    """The values a map with a timeout yields before it raises, the 6th call never ending in time."""
    release = threading.Event()

    def call(i):
        if i == 5:
            release.wait(WAIT)
        return i

    try:
        return collect(ex.map(call, range(1000), timeout=deadline(0.5)))
    finally:
        release.set()


@pytest.mark.slow
def test_map_call_may_wait_for_a_later_call_of_the_same_map(same):
    assert same(lambda make: _map_call_waits_for_the_next(make(4), 400)) == 0


def test_map_yields_the_results_ready_before_its_timeout(same):
    values, end = same(lambda make: _map_yields_what_is_done_before_its_timeout(make(1)))
    assert values == [0, 1, 2, 3, 4] and end == ("TimeoutError", "")


def test_map_exception_keeps_the_values_before_it(same):
    # Guards the table above against comparing two empty observations.
    values, end = same(lambda make: collect(make(4).map(fail_at(5), range(10))))
    assert values == [0, 10, 20, 30, 40] and end == ("Boom", "5")


# ---- shutdown, the context manager, submit after shutdown -----------------------


def _shutdown_runs_the_queue(make, wait):
    ex = make(2)
    ran = []
    lock = threading.Lock()

    def call(i):
        time.sleep(0.001)
        with lock:
            ran.append(i)

    fs = [ex.submit(call, i) for i in range(200)]
    ex.shutdown(wait=wait)
    if not wait:
        cf.wait(fs, timeout=WAIT)
    return sorted(ran), [f.done() for f in fs].count(True)


def _cancel_futures(make, wait):
    ex = make(1)
    started, release = threading.Event(), threading.Event()

    def first_call():
        started.set()
        release.wait(WAIT)
        return "first"

    first = ex.submit(first_call)
    assert started.wait(WAIT)
    queued = [ex.submit(abs, -i) for i in range(20)]
    ex.shutdown(wait=False, cancel_futures=True)
    release.set()
    if wait:
        ex.shutdown(wait=True)
    # Not cf.wait: a future cancelled by shutdown stays CANCELLED (never
    # notified), which wait() does not count as done until its timeout.
    until(lambda: all(f.done() for f in queued), "every queued call ended")
    return first.result(WAIT), [f.cancelled() for f in queued]


def _cancel_futures_during_a_map(make, broken=False):
    """shutdown(cancel_futures=True) while a map's first calls run on every worker: the rest is cancelled.

    What the iterator yields and raises, and which calls ran.
    """
    ex = make(2)
    started = threading.Barrier(3, timeout=WAIT)
    release = threading.Event()
    ran = []

    def call(i):
        if i < 2:
            started.wait()
            release.wait(WAIT)
        ran.append(i)
        return i

    it = ex.map(call, range(200))
    started.wait()
    ex.shutdown(wait=False, cancel_futures=True)
    release.set()
    seen = collect(it)
    ex.shutdown(wait=True)
    return seen, sorted(ran)


def _context_manager(make):
    ex = make(3)
    with ex as entered:
        fs = [entered.submit(time.sleep, 0.01) for _ in range(9)]
    return entered is ex, [f.done() for f in fs], outcome(ex.submit, abs, 1)


def _submit_after_shutdown(make):
    ex = make(2)
    ex.submit(abs, 1).result(WAIT)
    ex.shutdown()
    return outcome(ex.submit, abs, 1), outcome(ex.map, abs, [1]), outcome(ex.map, abs, [1], buffersize=1)


def _submit_after_shutdown_no_wait(make):
    ex = make(2)
    ex.shutdown(wait=False)
    return outcome(ex.submit, abs, 1)


def _shutdown_twice(make):
    ex = make(2)
    f = ex.submit(abs, -5)
    ex.shutdown()
    ex.shutdown()
    ex.shutdown(wait=False, cancel_futures=True)
    return f.result(WAIT)


def _shutdown_inside_a_call(make, workers, cancel):
    """shutdown(wait=True) from inside one of the executor's calls: the join of its own worker raises.

    With 2 workers the other one runs a call of its own meanwhile; the calls
    queued behind the one that shuts down run, or are cancelled, after it.
    """
    ex = make(workers)
    held, release, go = threading.Event(), threading.Event(), threading.Event()

    def hold():
        held.set()
        release.wait(WAIT)
        return "held"

    def shut_down():
        go.wait(WAIT)
        ex.shutdown(wait=True, cancel_futures=cancel)

    others = []
    if workers > 1:
        others.append(ex.submit(hold))
        assert held.wait(WAIT)
    inside = ex.submit(shut_down)
    queued = [ex.submit(abs, -i) for i in range(4)]
    go.set()
    release.set()
    error = inside.exception(WAIT)
    refused = outcome(ex.submit, abs, 1)
    until(lambda: all(f.done() for f in queued), "every queued call ended")
    ended = [("cancelled",) if f.cancelled() else ("value", f.result()) for f in queued]
    return described(error), refused, ended, [f.result(WAIT) for f in others]


def _conservation(make, cancel):
    """Every accepted call runs or ends cancelled exactly once, and nothing is pending after shutdown(wait=True)."""
    ex = make(4)
    counts = {}
    lock = threading.Lock()
    go = threading.Barrier(4, timeout=WAIT)
    accepted = []

    def call(key):
        with lock:
            counts[key] = counts.get(key, 0) + 1

    def submitter(t):
        go.wait()
        mine = []
        for i in range(300):
            try:
                mine.append(ex.submit(call, (t, i)))
            except RuntimeError:
                break
        with lock:
            accepted.extend(mine)

    threads = [threading.Thread(target=submitter, args=(t,)) for t in range(3)]
    for t in threads:
        t.start()
    go.wait()
    time.sleep(0.002)
    ex.shutdown(wait=True, cancel_futures=cancel)
    for t in threads:
        t.join(WAIT)
    pending = [f for f in accepted if not f.done()]
    ran = sum(1 for f in accepted if not f.cancelled())
    twice = [k for k, v in counts.items() if v != 1]
    # The counts themselves differ run to run: what must hold is the balance.
    return not pending, ran == len(counts), not twice


SHUTDOWNS = [
    ("wait=True runs the queue", lambda make: _shutdown_runs_the_queue(make, True)),
    ("wait=False runs the queue", lambda make: _shutdown_runs_the_queue(make, False)),
    ("cancel_futures, wait=False", lambda make: _cancel_futures(make, False)),
    ("cancel_futures, then wait", lambda make: _cancel_futures(make, True)),
    ("cancel_futures during a map", _cancel_futures_during_a_map),
    ("context manager", _context_manager),
    ("submit after shutdown", _submit_after_shutdown),
    ("submit after shutdown(wait=False)", _submit_after_shutdown_no_wait),
    ("shutdown twice", _shutdown_twice),
    ("shutdown inside a call", lambda make: _shutdown_inside_a_call(make, 1, False)),
    ("shutdown inside a call, cancel_futures", lambda make: _shutdown_inside_a_call(make, 1, True)),
    ("shutdown inside a call, another call running", lambda make: _shutdown_inside_a_call(make, 2, False)),
    ("conservation", lambda make: _conservation(make, False)),
    ("conservation, cancel_futures", lambda make: _conservation(make, True)),
]


@pytest.mark.parametrize("name, scenario", SHUTDOWNS, ids=[s[0] for s in SHUTDOWNS])
def test_shutdown(same, name, scenario):
    same(scenario)


def test_shutdown_observations_are_not_vacuous(same):
    assert same(_submit_after_shutdown)[0] == ("raised", "RuntimeError", "cannot schedule new futures after shutdown")
    assert same(lambda make: _cancel_futures(make, False)) == ("first", [True] * 20)
    assert same(_cancel_futures_during_a_map) == (([0, 1], ("CancelledError", "")), [0, 1])
    refused = ("raised", "RuntimeError", "cannot schedule new futures after shutdown")
    ran = [("value", i) for i in range(4)]
    assert same(lambda make: _shutdown_inside_a_call(make, 2, False)) == (
        ("RuntimeError", "cannot join current thread"),
        refused,
        ran,
        ["held"],
    )


# ---- initializers ------------------------------------------------------------------


def _failing_initializer(make):
    def init():
        raise Boom("init")

    logger = logging.getLogger("concurrent.futures")
    old, logger.disabled = logger.disabled, True  # the stdlib logs the failure critically; so do we
    try:
        ex = make(2, initializer=init)
        first = ex.submit(abs, -1)
        error = first.exception(WAIT)
        until(lambda: ex._broken, "the executor is broken")
        again = outcome(ex.submit, abs, 1)
        shutdown = outcome(ex.shutdown, True)
    finally:
        logger.disabled = old
    return (isinstance(error, cf.thread.BrokenThreadPool), str(error)), again[0], again[2], shutdown


def _initializer_runs_per_worker(make):
    seen = threading.local()

    def init(tag):
        seen.tag = tag

    ex = make(3, initializer=init, initargs=("ready",))
    gate = threading.Barrier(3, timeout=WAIT)
    fs = [ex.submit(lambda: (gate.wait(), seen.tag)[1]) for _ in range(3)]
    return [f.result(WAIT) for f in fs]


def _map_before_a_failing_initializer(make):
    def init():
        raise Boom("init")

    logger = logging.getLogger("concurrent.futures")
    old, logger.disabled = logger.disabled, True
    prefix = f"map-before-failing-init-{id(make):x}"
    try:
        ex = make(2, initializer=init, thread_name_prefix=prefix)
        with _stdlib_thread_exceptions(ex, prefix):
            try:
                # The stdlib's map submits call by call: one of its submits may
                # already find the pool broken.
                list(ex.map(abs, range(20)))
            except BaseException as e:  # compared below
                return isinstance(e, cf.thread.BrokenThreadPool), str(e)
            return "no error"
    finally:
        logger.disabled = old


@contextlib.contextmanager
def _stdlib_thread_exceptions(ex, prefix):
    """On the stdlib's pool only: its workers' InvalidStateError, taken from threading.excepthook.

    The stdlib's worker whose initializer failed ends every queued future
    with BrokenThreadPool, and set_exception() raises InvalidStateError on a
    future its map had cancelled meanwhile: an exception in that worker
    thread (some runs). It is the stdlib's, not ours: taken here, asserted to
    be that one, and only for the stdlib's threads (named `prefix`) and until
    its workers have exited; any other thread's exception goes on to the hook
    there was.
    """
    if type(ex) is not cf.ThreadPoolExecutor:
        yield
        return
    taken = []
    before = threading.excepthook

    def hook(args):
        if args.thread is not None and args.thread.name.startswith(prefix):
            taken.append(args.exc_type)
        else:
            before(args)

    threading.excepthook = hook
    try:
        yield
        ex.shutdown(wait=True)  # its workers are done: nothing more comes from them
    finally:
        threading.excepthook = before
    assert set(taken) <= {cf.InvalidStateError}, taken


def _refuse_thread_start(*args, **kwargs):
    raise RuntimeError("can't start new thread")


def _calls_accepted_when_no_thread_can_start(make):
    """Each submit that cannot start a thread raises, but its call was accepted and runs on the worker there is."""
    ex = make(3)
    gate = threading.Event()
    first = ex.submit(gate.wait, WAIT)
    until(first.running, "the first call runs")
    ran = []
    refused = 0
    start, threading._start_joinable_thread = threading._start_joinable_thread, _refuse_thread_start
    try:
        for i in range(6):
            try:
                ex.submit(ran.append, i)
            except RuntimeError:
                refused += 1
        gate.set()
        until(lambda: len(ran) == 6, "every accepted call ran")
    finally:
        threading._start_joinable_thread = start
    return sorted(ran), refused > 0


BAD_ARGUMENTS = [
    ("max_workers=0", {"max_workers": 0}, True),
    ("max_workers=-1", {"max_workers": -1}, True),
    ("initializer=3", {"max_workers": 2, "initializer": 3}, True),
    ("initializer='f'", {"max_workers": 2, "initializer": "f"}, True),
    # The stdlib's TypeError comes from comparing a str with 0; morvata's
    # names the argument (documented): the same type, another message.
    ("max_workers='2'", {"max_workers": "2"}, False),
]


@pytest.mark.parametrize("name, kwargs, same_message", BAD_ARGUMENTS, ids=[b[0] for b in BAD_ARGUMENTS])
def test_bad_arguments(name, kwargs, same_message):
    seen = {}
    for who, cls in CLASSES.items():
        got = outcome(cls, **kwargs)
        if got[0] == "value":
            got[1].shutdown()
            got = ("value",)
        elif same_message:
            got = got[:2] + (got[2].replace(cls.__name__, "<Executor>"),)
        else:
            got = got[:2]
        seen[who] = got
    assert seen["morvata"] == seen["stdlib"]
    assert seen["stdlib"][0] == "raised"


@pytest.mark.parametrize(
    "name, scenario", [("fails", _failing_initializer), ("per worker", _initializer_runs_per_worker)]
)
def test_initializer(same, name, scenario):
    same(scenario)


@pytest.mark.thread_unsafe  # sets threading.excepthook, the process's, for the stdlib's run
def test_a_map_accepted_before_the_initializer_failed_raises_broken_thread_pool(same):
    assert same(_map_before_a_failing_initializer) == (
        True,
        "A thread initializer failed, the thread pool is not usable anymore",
    )


def test_calls_accepted_when_no_thread_can_start_still_run(same):
    ran, refused = same(_calls_accepted_when_no_thread_can_start)
    assert ran == list(range(6))


def test_initializer_failure_is_observed(same):
    broken, again_type, again_message, _ = same(_failing_initializer)
    assert broken == (True, "A thread initializer failed, the thread pool is not usable anymore")
    assert again_message == broken[1]


# ---- done callbacks, wait and as_completed ---------------------------------------


def _callbacks(make):
    ex = make(2)
    log = []
    release = threading.Event()
    f = ex.submit(release.wait, WAIT)
    f.add_done_callback(lambda fut: log.append(("first", fut.done(), fut.result())))
    f.add_done_callback(lambda fut: 1 / 0)  # logged, and the next one still runs
    f.add_done_callback(lambda fut: log.append(("third", fut is f)))
    logger = logging.getLogger("concurrent.futures")
    old, logger.disabled = logger.disabled, True
    try:
        release.set()
        f.result(WAIT)
        until(lambda: len(log) == 2, "the callbacks ran")
        f.add_done_callback(lambda fut: log.append(("after", threading.current_thread() is threading.main_thread())))
    finally:
        logger.disabled = old
    cancelled = []
    blocker_go = threading.Event()
    blockers = [ex.submit(blocker_go.wait, WAIT) for _ in range(2)]
    until(lambda: sum(b.running() for b in blockers) == 2, "both workers run a blocker")
    q = ex.submit(abs, 1)
    q.add_done_callback(lambda fut: cancelled.append(fut.cancelled()))
    q.cancel()
    blocker_go.set()
    return log, cancelled


def _wait(make, return_when, layout):
    ex = make(4)
    release = threading.Event()
    done_first = []
    for what in layout:
        if what == "ok":
            done_first.append(ex.submit(abs, -1))
        elif what == "fail":
            done_first.append(ex.submit(fail, 0))
        else:
            done_first.append(ex.submit(release.wait, WAIT))
    for f, what in zip(done_first, layout):
        if what != "block":
            cf.wait([f], timeout=WAIT)
    try:
        done, not_done = within(WAIT, lambda: cf.wait(done_first, 0.2, return_when))
    finally:
        release.set()
    index = {f: i for i, f in enumerate(done_first)}
    return sorted(index[f] for f in done), sorted(index[f] for f in not_done)


def _as_completed(make, timeout):
    ex = make(4)
    events = [threading.Event() for _ in range(4)]
    fs = [ex.submit(lambda i=i: events[i].wait(WAIT) and i) for i in range(4)]
    order = []
    try:
        it = cf.as_completed(fs, timeout=timeout)
        for i in (2, 0, 3):
            events[i].set()
            order.append(within(WAIT, next, it).result(WAIT))
        if timeout is not None:
            order.append(outcome(within, WAIT, next, it))
    finally:
        for e in events:
            e.set()
    return order


WAITS = [
    ("ALL_COMPLETED", lambda make: _wait(make, cf.ALL_COMPLETED, ["ok", "fail", "ok"])),
    ("ALL_COMPLETED, timeout", lambda make: _wait(make, cf.ALL_COMPLETED, ["ok", "block"])),
    ("FIRST_COMPLETED, one done", lambda make: _wait(make, cf.FIRST_COMPLETED, ["block", "ok", "block"])),
    ("FIRST_COMPLETED, none done", lambda make: _wait(make, cf.FIRST_COMPLETED, ["block", "block"])),
    ("FIRST_EXCEPTION, one failed", lambda make: _wait(make, cf.FIRST_EXCEPTION, ["ok", "fail", "block"])),
    ("FIRST_EXCEPTION, one done", lambda make: _wait(make, cf.FIRST_EXCEPTION, ["ok", "block"])),
    ("FIRST_EXCEPTION, all done", lambda make: _wait(make, cf.FIRST_EXCEPTION, ["ok", "ok"])),
    ("as_completed", lambda make: _as_completed(make, None)),
    # Three round trips must fit in the timeout: scaled on a slow machine.
    ("as_completed, timeout", lambda make: _as_completed(make, deadline(0.3))),
    ("callbacks", _callbacks),
]


@pytest.mark.parametrize("name, scenario", WAITS, ids=[w[0] for w in WAITS])
def test_waiting(same, name, scenario):
    same(scenario)


def test_as_completed_timeout_is_observed(same):
    # Three round trips must fit in the timeout: scaled on a slow machine.
    order = same(lambda make: _as_completed(make, deadline(0.3)))
    assert order[:3] == [2, 0, 3]
    assert order[3] == ("raised", "TimeoutError", "1 (of 4) futures unfinished")


# ---- asyncio -------------------------------------------------------------------


def _run_in_executor(make, default):
    ex = make(3)

    async def main():
        loop = asyncio.get_running_loop()
        target = None
        if default:
            loop.set_default_executor(ex)
        else:
            target = ex
        values = await asyncio.gather(*(loop.run_in_executor(target, abs, -i) for i in range(50)))
        try:
            await loop.run_in_executor(target, fail, 7)
        except Boom as e:
            error = described(e)
        release = threading.Event()
        slow = loop.run_in_executor(target, release.wait, WAIT)
        try:
            await asyncio.wait_for(slow, 0.05)
        except TimeoutError:
            timed_out = True
        finally:
            release.set()
        return values, error, timed_out

    result = asyncio.run(main(), debug=False)
    return result


@pytest.mark.parametrize("default", [False, True], ids=["explicit", "default executor"])
def test_asyncio(same, default):
    same(lambda make: _run_in_executor(make, default))


def test_asyncio_wrap_future(same):
    def scenario(make):
        ex = make(2)

        async def main():
            return await asyncio.wrap_future(ex.submit(pow, 3, 4))

        return asyncio.run(main())

    assert same(scenario) == 81


# ---- what the calls see: context, thread names, thread-locals ------------------


VAR = contextvars.ContextVar("VAR", default="unset")


def _context(make):
    token = VAR.set("at the first submit")
    try:
        ex = make(1)
        first = ex.submit(VAR.get).result(WAIT)
        VAR.set("later")
        second = ex.submit(VAR.get).result(WAIT)
        # A call's own set() stays in its worker's context for later calls.
        ex.submit(VAR.set, "set by a call").result(WAIT)
        third = ex.submit(VAR.get).result(WAIT)
        mine = VAR.get()
    finally:
        VAR.reset(token)
    return first, second, third, mine


def _context_in_copied_run(make):
    ex = make(2)
    ctx = contextvars.copy_context()
    ctx.run(VAR.set, "in a copy")
    return ex.submit(ctx.run, VAR.get).result(WAIT), VAR.get()


def _thread_names(make, prefix, workers):
    ex = make(workers, thread_name_prefix=prefix)
    gate = threading.Barrier(workers, timeout=WAIT)
    names = [
        f.result(WAIT)
        for f in [ex.submit(lambda: (gate.wait(), threading.current_thread().name)[1]) for _ in range(workers)]
    ]
    if prefix:
        return sorted(names)
    return sorted(re.sub(r"^.*?-\d+_", "<default>-N_", n) for n in names)


def _thread_locals(make, workers):
    ex = make(workers)
    local = threading.local()

    def bump():
        local.n = getattr(local, "n", 0) + 1
        return threading.get_ident(), local.n

    seen = [f.result(WAIT) for f in [ex.submit(bump) for _ in range(40)]]
    per_thread = {}
    for ident, n in seen:
        per_thread.setdefault(ident, []).append(n)
    # Each worker counts 1, 2, 3... in its own local; main never sees one.
    return all(ns == list(range(1, len(ns) + 1)) for ns in per_thread.values()), hasattr(local, "n")


def _call_runs_on_a_worker(make):
    ex = make(2)
    main = threading.get_ident()
    return ex.submit(threading.get_ident).result(WAIT) != main, ex.submit(threading.current_thread).result(WAIT).daemon


def _handled_exception(make):
    """What sys.exception() is in calls submitted and mapped while the submitter handles one."""
    ex = make(2)

    def call(i):
        if i % 3 == 0:
            try:
                raise KeyError(i)
            except KeyError:
                pass
        return repr(sys.exception())

    try:
        raise ValueError("handled by the submitter")
    except ValueError:
        submitted = ex.submit(call, 1).result(WAIT)
        mapped = sorted(set(ex.map(call, range(3000), timeout=WAIT)))
    return submitted, mapped


def _traced_calls(make, how):
    """How many calls a trace or profile function set for threads saw; tools such as coverage rely on it."""
    seen = []
    code = _traced.__code__

    def hook(frame, event, arg):
        if event == "call" and frame.f_code is code:
            seen.append(1)

    ex = None
    setter = {"settrace": threading.settrace, "setprofile": threading.setprofile}.get(how)
    if setter is None:  # a warm pool: every thread, already running
        ex = make(2)
        ex.submit(abs, -1).result(WAIT)
        setter = threading.settrace_all_threads
    setter(hook)
    try:
        ex = ex or make(2)
        for f in [ex.submit(_traced, i) for i in range(5)]:
            f.result(WAIT)
        list(ex.map(_traced, range(5), timeout=WAIT))
    finally:
        setter(None)
    return len(seen)


def _traced(i):
    return i


SEEN_BY_CALLS = [
    ("sys.exception() while the submitter handles one", _handled_exception),
    ("threading.settrace", lambda make: _traced_calls(make, "settrace")),
    ("threading.setprofile", lambda make: _traced_calls(make, "setprofile")),
    ("threading.settrace_all_threads", lambda make: _traced_calls(make, "settrace_all_threads")),
    ("contextvars", _context),
    ("contextvars through a copied context", _context_in_copied_run),
    ("thread names with a prefix", lambda make: _thread_names(make, "Special", 3)),
    ("thread names with a prefix, one worker", lambda make: _thread_names(make, "One", 1)),
    ("thread names without a prefix, default shape", lambda make: _thread_names(make, "", 2)),
    ("threading.local, one worker", lambda make: _thread_locals(make, 1)),
    ("threading.local, four workers", lambda make: _thread_locals(make, 4)),
    ("calls run on worker threads", _call_runs_on_a_worker),
]


@pytest.mark.parametrize("name, scenario", SEEN_BY_CALLS, ids=[s[0] for s in SEEN_BY_CALLS])
def test_what_calls_see(same, name, scenario):
    same(scenario)


def test_handled_exceptions_and_trace_hooks_are_observed(same):
    assert same(_handled_exception) == ("None", ["None"])
    assert same(lambda make: _traced_calls(make, "settrace_all_threads")) == 10


def test_thread_names_are_observed(same):
    assert same(lambda make: _thread_names(make, "Special", 3)) == ["Special_0", "Special_1", "Special_2"]


# ---- scheduling a user can see: idle workers take queued calls -------------------


def _n_calls_meet(make, n):
    ex = make(n)
    gate = threading.Barrier(n, timeout=5)
    fs = [ex.submit(gate.wait) for _ in range(n)]
    return sorted(outcome(f.result, WAIT)[0] for f in fs)


def _wait_set_pairs(make, workers):
    ex = make(workers)
    stuck = 0
    for _ in range(20):
        ev = threading.Event()
        waiter = ex.submit(ev.wait, 2.0)
        ex.submit(ev.set)
        stuck += not waiter.result(WAIT)
    return stuck


def _held_behind_a_long_call(make, workers):
    # The long call lasts until every instant call has run, however long the
    # machine takes to submit and run them: a call queued behind it cannot
    # run before it ends, which it then does only by its timeout.
    ex = make(workers)
    release, ended = threading.Event(), threading.Event()

    def long():
        release.wait(WAIT)
        ended.set()

    long_call = ex.submit(long)
    instant = [ex.submit(ended.is_set) for _ in range(200)]
    cf.wait(instant, timeout=WAIT)
    release.set()
    held = sum(f.result(WAIT) for f in instant)
    long_call.result(WAIT)
    return held


def _submission_order(make):
    ex = make(1)
    order = []
    gate = threading.Event()
    ex.submit(gate.wait, WAIT)
    fs = [ex.submit(order.append, ("submit", i)) for i in range(10)]
    it = ex.map(lambda i: order.append(("map", i)), range(5))
    fs.append(ex.submit(order.append, ("last", 0)))
    gate.set()
    list(it)
    cf.wait(fs, timeout=WAIT)
    return order


SUBMISSION_ORDER = [("submit", i) for i in range(10)] + [("map", i) for i in range(5)] + [("last", 0)]

# Each scenario with the workers it runs on and what an ideal pool shows.
SCHEDULING = [
    ("2 calls meet on 2 workers", lambda make: _n_calls_meet(make, 2), 2, ["value"] * 2),
    ("5 calls meet on 5 workers", lambda make: _n_calls_meet(make, 5), 5, ["value"] * 5),
    ("wait/set pairs, 2 workers", lambda make: _wait_set_pairs(make, 2), 2, 0),
    ("wait/set pairs, 4 workers", lambda make: _wait_set_pairs(make, 4), 4, 0),
    ("instant calls behind a long one, 2 workers", lambda make: _held_behind_a_long_call(make, 2), 2, 0),
    ("instant calls behind a long one, 4 workers", lambda make: _held_behind_a_long_call(make, 4), 4, 0),
    ("submission order across submit and map, one worker", _submission_order, 1, SUBMISSION_ORDER),
]


# Warm pools only: a cold stdlib pool starts a thread per submit, and while
# those starts lag (a loaded or instrumented machine) calls wait behind
# busy workers there too; with parked workers both must do the ideal. That
# takes a core for every worker and for the submitter: where the machine
# has fewer, or its threads run instrumented, the stdlib's own workers wait
# for a core behind busy ones and its figure says nothing of ours. Ours is
# then held to the ideal, and the stdlib's figure is reported beside it.
@pytest.mark.parametrize("both", ["warm"], indirect=True)
@pytest.mark.parametrize("name, scenario, workers, ideal", SCHEDULING, ids=[s[0] for s in SCHEDULING])
def test_scheduling(both, record_property, name, scenario, workers, ideal):
    seen = both(scenario)
    if CORES > workers and not SANITIZER:
        assert seen["morvata"] == seen["stdlib"]
    else:
        if seen["stdlib"] != ideal:
            record_property("stdlib", seen["stdlib"])
            record_property("ideal", ideal)
        assert seen["morvata"] == ideal


def _threads_started(cls, workers, calls):
    before = threading.active_count()
    ex = cls(workers)
    try:
        for f in [ex.submit(abs, -1) for _ in range(calls)]:
            f.result(WAIT)
        return threading.active_count() - before
    finally:
        ex.shutdown()


def test_threads_start_on_demand():
    # The stdlib starts one thread for one call; the scheduler may keep one
    # spare helper besides its workers, never a thread per max_workers.
    assert _threads_started(cf.ThreadPoolExecutor, 1000, 1) == 1
    assert _threads_started(Executor, 1000, 1) <= 2


# ---- documented differences ------------------------------------------------------


def test_default_max_workers_is_the_stdlibs():
    import os

    with Executor() as ours, cf.ThreadPoolExecutor() as theirs:
        assert ours._max_workers == theirs._max_workers == min(32, (os.process_cpu_count() or 1) + 4)


@pytest.mark.parametrize("max_workers", [2**20 + 1, 2**63])
def test_max_workers_above_2_to_the_20_is_refused_by_name(max_workers):
    # The stdlib takes any size (and starts threads as calls come); morvata
    # refuses more than 2**20 workers, naming the argument and the limit.
    with cf.ThreadPoolExecutor(max_workers) as theirs:
        assert theirs.submit(abs, -1).result(WAIT) == 1
    with pytest.raises(ValueError, match=r"^max_workers must be at most 2\*\*20 \(1048576\), not \d+$"):
        Executor(max_workers)
    with Executor(2**20) as ours:
        assert ours.submit(abs, -1).result(WAIT) == 1


@pytest.mark.parametrize("max_workers", [2.5, 2.0])
def test_nonsense_max_workers_is_refused(max_workers):
    # The stdlib accepts these (and starts int(max_workers) threads or so);
    # morvata refuses them with a TypeError.
    with cf.ThreadPoolExecutor(max_workers) as theirs:
        assert theirs.submit(abs, -1).result(WAIT) == 1
    with pytest.raises(TypeError):
        Executor(max_workers)
