"""Nested waits side by side with concurrent.futures.ThreadPoolExecutor.

A call running on one of an executor's workers that waits on a call it
submitted to the same executor must see what it would see on the stdlib's
pool: its timeouts end on time, the awaited call runs on another thread (its
own thread identity, ``threading.local``, context, decimal context, no
handled exception, none of the waiter's locks), and a done callback's
exception stays on the thread that runs it.

Each row runs on both classes in the same test. The stdlib's observation is
checked against what the row expects of it (so a row cannot pass by both
sides doing the same wrong thing), then ours is compared with the stdlib's:
equal outcomes, and times within a few milliseconds. Every wait is bounded,
on both sides, so that a hang fails the test instead of stalling the run.

The spares that stand in for blocked workers come last: what the stdlib's
pool deadlocks on (a recursion, a chain of waits, the limit on spares).
"""

import concurrent.futures as cf
import contextvars
import decimal
import gc
import os
import sys
import threading
import time
import weakref

import pytest

from morvata import Executor, _nested_waits
from support import SANITIZER, THREAD_SANITIZER, deadline, park_workers

pytestmark = pytest.mark.thread_unsafe(reason="starts executors whose calls wait on each other")

# Bounds every wait that must end: a stuck executor fails the test.
WAIT = 10.0
# How long a call blocked by its own waiter waits before it gives up. The
# stdlib never reaches it; a call run on its waiter's thread does.
BOUND = 1.0
# The timeout of a timed wait in a row.
SHORT = 0.2
# How far a time may be from the one it is compared with: a timed wait ends
# by its timeout, give or take a wake-up. A wake-up takes longer where the
# threads take turns on fewer cores (one that waited for a contended lock
# can take some 60 ms there): the slack is scaled to the cores as every
# deadline is (0.1 s on 2 cores). Instrumented wake-ups are slower still:
# there it is a whole SHORT. Either way a wait that gives up only after
# BOUND, or returns seconds late, fails.
SLACK = 0.2 if SANITIZER else deadline(0.05)
CLASSES = {"stdlib": cf.ThreadPoolExecutor, "morvata": Executor}


class Differs(AssertionError):
    """Ours observed something else than the stdlib did."""


def outcome(fn, /, *args):
    """("value", v) or ("raised", type name) of fn(*args)."""
    try:
        return ("value", fn(*args))
    except BaseException as e:  # compared by the caller
        return ("raised", type(e).__name__)


def timed(fn, /, *args):
    """(outcome of fn(*args), seconds it took)."""
    start = time.monotonic()
    got = outcome(fn, *args)
    return got, time.monotonic() - start


class Seconds(float):
    """A duration in an observation: equal to another within SLACK."""

    def __eq__(self, other):
        return abs(self - other) <= SLACK

    __hash__ = float.__hash__

    def __repr__(self):
        return f"{float(self):.3f} s"


def until(predicate):
    deadline = time.monotonic() + WAIT
    while not predicate():
        assert time.monotonic() < deadline, "never happened"
        time.sleep(0.001)


def bounded(fn, *args):
    """fn(*args) on a helper thread; fails instead of hanging if it does not return within WAIT."""
    t = threading.Thread(target=fn, args=args, daemon=True)
    t.start()
    t.join(WAIT)
    assert not t.is_alive(), f"{fn.__name__} did not return within {WAIT} s"


def nested(cls, warm, row):
    """Runs ``row(ex, free)`` as a call on worker 0 of ``cls(2)`` while worker 1 is busy.

    ``free()`` lets worker 1's call end. The row returns what it saw and a
    dict of futures to read once it has returned (calls that may only run
    after it); both go into the observation.
    """
    ex = cls(max_workers=2)
    release = threading.Event()
    try:
        if warm:
            park_workers(ex, 2, timeout=WAIT)
        both = threading.Barrier(2, timeout=WAIT)

        def busy():
            both.wait()
            release.wait(WAIT)

        def waiter():
            both.wait()
            return row(ex, release.set)

        waiting = ex.submit(waiter)
        blocker = ex.submit(busy)
        seen, later = waiting.result(timeout=WAIT)
        release.set()
        blocker.result(timeout=WAIT)
        for name, future in later.items():
            seen[name] = outcome(future.result, WAIT)
        return seen
    finally:
        release.set()
        bounded(ex.shutdown, True)


def untimed(seen):
    """An observation without its durations."""
    return {name: value for name, value in seen.items() if not isinstance(value, Seconds)}


def compare(warm, row, expected):
    """The row on both classes: the stdlib's observation must be `expected`, ours too.

    The stdlib's durations are reported, not held to `expected`: its pool
    wakes a waiter through a threading lock, and on a machine whose cores
    are all busy that wake-up alone can take longer than the slack. What it
    observes apart from time must be what the row expects, so that the row
    still shows the stdlib's behaviour; ours is held to all of it.
    """
    stdlib = nested(CLASSES["stdlib"], warm, row)
    assert untimed(stdlib) == untimed(expected), "the stdlib's pool did not do what the row expects of it"
    if stdlib != expected:
        print(f"the stdlib's pool's durations differ from the row's: {stdlib}")
    ours = nested(CLASSES["morvata"], warm, row)
    if ours != expected:
        raise Differs(f"morvata saw {ours}, the stdlib {stdlib}, the row expects {expected}")


warmth = pytest.mark.parametrize("warm", [False, True], ids=["cold", "warm"])


# ---- the waiter holds a lock the call takes ------------------------------------------


def holding(make_lock):
    """The waiter updates a state under a lock; the call reads the state under that lock.

    On the stdlib the call waits for the lock on its own thread: the waiter's
    timed wait raises, and the call later reads the whole update. A call run
    on the waiter's thread either blocks on a lock its own thread holds
    (``Lock``) or walks into the update half done (``RLock``).
    """

    def row(ex, free):
        lock = make_lock()
        state = {"a": 0, "b": 0}

        def read():
            if not lock.acquire(timeout=BOUND):
                return "the lock was never free"
            try:
                return dict(state)
            finally:
                lock.release()

        with lock:
            state["a"] = 1
            reader = ex.submit(read)
            got, took = timed(reader.result, SHORT)
            state["b"] = 1
        return {"waiter": got, "took": Seconds(took)}, {"reader": reader}

    return row


LOCKS = [
    pytest.param(threading.Lock, id="Lock"),
    pytest.param(threading.RLock, id="RLock"),
]


@warmth
@pytest.mark.parametrize("make_lock", LOCKS)
def test_waiter_holds_a_lock_the_call_takes(warm, make_lock):
    compare(
        warm,
        holding(make_lock),
        {"waiter": ("raised", "TimeoutError"), "took": Seconds(SHORT), "reader": ("value", {"a": 1, "b": 1})},
    )


# ---- timed waits ------------------------------------------------------------------------


def _result(ex, call):
    return call.result(SHORT)


def _exception(ex, call):
    return call.exception(SHORT)


def _wait(ex, call):
    done, not_done = cf.wait([call], timeout=SHORT)
    return len(done), len(not_done)


def _as_completed(ex, call):
    return next(cf.as_completed([call], timeout=SHORT))


TIMED_WAITS = {
    "result": (_result, ("raised", "TimeoutError")),
    "exception": (_exception, ("raised", "TimeoutError")),
    "wait": (_wait, ("value", (0, 1))),
    "as_completed": (_as_completed, ("raised", "TimeoutError")),
}


@warmth
@pytest.mark.parametrize("way", TIMED_WAITS)
def test_a_timed_wait_ends_by_its_timeout(warm, way):
    """The call waits for an event the waiter sets after its timeout: on the
    stdlib the wait ends by its timeout and the call then completes. A call
    run on the waiter's thread keeps the waiter past its timeout until the
    call gives up (the waiter never gets to set the event)."""
    wait, expected = TIMED_WAITS[way]

    def row(ex, free):
        after_timeout = threading.Event()
        call = ex.submit(after_timeout.wait, BOUND)
        got, took = timed(wait, ex, call)
        after_timeout.set()
        return {"waiter": got, "took": Seconds(took)}, {"call": call}

    compare(warm, row, {"waiter": expected, "took": Seconds(SHORT), "call": ("value", True)})


@warmth
def test_a_timed_map_ends_by_its_timeout(warm):
    """map's timeout, with a call that takes long: the first result raises by the timeout."""

    def row(ex, free):
        gate = threading.Event()
        results = ex.map(gate.wait, [BOUND], timeout=SHORT)
        got, took = timed(next, results)
        gate.set()
        return {"waiter": got, "took": Seconds(took)}, {}

    compare(warm, row, {"waiter": ("raised", "TimeoutError"), "took": Seconds(SHORT)})


# ---- the first of several calls ------------------------------------------------------


def _first_by_wait(calls):
    done, _ = cf.wait(calls, timeout=WAIT, return_when=cf.FIRST_COMPLETED)
    return sorted(calls.index(f) for f in done)


def _first_by_as_completed(calls):
    return [calls.index(next(cf.as_completed(calls, timeout=WAIT)))]


@warmth
@pytest.mark.parametrize(
    "first",
    [
        pytest.param(_first_by_wait, id="FIRST_COMPLETED"),
        pytest.param(_first_by_as_completed, id="as_completed"),
    ],
)
def test_the_first_call_done_ends_the_wait(warm, first, record_property):
    """A fast call running on worker 1 and a slow one queued: the wait for
    the first ends when the fast one does, not after the slow one."""
    fast_for = 0.05

    def row(ex, free):
        free()
        fast = ex.submit(time.sleep, fast_for)
        until(lambda: fast.running() or fast.done())
        gate = threading.Event()
        slow = ex.submit(gate.wait, BOUND)
        start = time.monotonic()
        got = first([fast, slow])
        took = time.monotonic() - start
        gate.set()
        return {"first": got, "took": Seconds(took)}, {"slow": slow}

    expected = {"first": [0], "took": Seconds(fast_for), "slow": ("value", True)}
    stdlib = nested(CLASSES["stdlib"], warm, row)
    assert stdlib["first"] == [0] and stdlib["slow"] == expected["slow"]
    if SANITIZER:
        # An instrumented wake-up on few cores can take longer than SLACK, the
        # stdlib's as well (0.29 s on 2 cores): its wait still ends long before
        # the slow call could, and ours is held to its figure, reported here.
        record_property("stdlib took", stdlib["took"])
        assert stdlib["took"] < BOUND / 2
    else:
        # The fast call had started before the clock did: it ends within its own time.
        assert stdlib["took"] <= fast_for + SLACK
    ours = nested(CLASSES["morvata"], warm, row)
    if ours["first"] != [0] or ours["slow"] != stdlib["slow"] or ours["took"] > stdlib["took"] + SLACK:
        raise Differs(f"morvata saw {ours}, the stdlib {stdlib}")


@warmth
def test_an_as_completed_pipeline_whose_queued_call_waits_for_the_waiter(warm):
    """The waiter handles each call as it completes; the queued call waits for
    what the waiter does with the first one."""

    def row(ex, free):
        free()
        handled = threading.Event()
        first = ex.submit(time.sleep, 0.02)
        until(lambda: first.running() or first.done())
        second = ex.submit(handled.wait, BOUND)
        order = []
        for f in cf.as_completed([first, second], timeout=WAIT):
            order.append("first" if f is first else "second")
            handled.set()
        return {"order": order, "second": outcome(second.result, 0)}, {}

    compare(warm, row, {"order": ["first", "second"], "second": ("value", True)})


# ---- what the awaited call sees ------------------------------------------------------

LOCAL = threading.local()
VAR = contextvars.ContextVar("VAR", default="unset")
SEVENTH = decimal.Decimal(1) / decimal.Decimal(7)  # at the default precision


def _seventh():
    return str(decimal.Decimal(1) / decimal.Decimal(7))


def _thread_local(await_call):
    """The waiter sets a threading.local; the call reads it and sets its own."""
    LOCAL.value = "waiter's"

    def call():
        seen = getattr(LOCAL, "value", "unset")
        LOCAL.value = "call's"
        return seen

    try:
        return await_call(call), LOCAL.value
    finally:
        del LOCAL.value


def _context_var(await_call):
    token = VAR.set("waiter's")

    def call():
        seen = VAR.get()
        VAR.set("call's")
        return seen

    try:
        return await_call(call), VAR.get()
    finally:
        VAR.reset(token)


def _decimal_precision(await_call):
    def call():
        seen = _seventh()
        # A context of its own: threads inherit their starter's context, and
        # with it the same decimal context object, which a change of
        # getcontext().prec would change for every one of them.
        decimal.setcontext(decimal.Context(prec=9))
        return seen

    with decimal.localcontext(prec=4):
        return await_call(call), _seventh()


def _handled_exception(await_call):
    try:
        raise ZeroDivisionError("division by zero")
    except ZeroDivisionError:
        return await_call(lambda: repr(sys.exception())), type(sys.exception()).__name__


SEEN = {
    "threading.local": (_thread_local, ("value", "unset"), "waiter's"),
    "ContextVar": (_context_var, ("value", "unset"), "waiter's"),
    "decimal.localcontext(prec=4)": (_decimal_precision, ("value", str(SEVENTH)), "0.1429"),
    "sys.exception()": (_handled_exception, ("value", "None"), "ZeroDivisionError"),
}


@warmth
@pytest.mark.parametrize("what", list(SEEN))
def test_the_awaited_call_sees_its_own_worker(warm, what):
    """The call sees what a call on another worker sees, and leaves the waiter's own state alone.

    ``around(await_call)`` sets the waiter's state up, has ``await_call``
    submit the call and wait for it, and returns what the call saw and what
    the waiter's state is afterwards.
    """
    around, call_sees, waiter_keeps = SEEN[what]

    def row(ex, free):
        def await_call(call):
            inner = ex.submit(call)
            # Worker 1 is let go a little later: the stdlib's pool then runs the call there.
            threading.Timer(0.05, free).start()
            return outcome(inner.result, WAIT)

        got, kept = around(await_call)
        return {"call saw": got, "waiter kept": kept}, {}

    compare(warm, row, {"call saw": call_sees, "waiter kept": waiter_keeps})


# ---- done callbacks ------------------------------------------------------------------


@warmth
def test_a_done_callback_that_raises_does_not_reach_the_waiter(warm, caplog):
    """The callback runs on the thread that ran the call; its SystemExit ends
    there (the stdlib's worker logs it) and the waiter gets the result."""

    def row(ex, free):
        gate = threading.Event()
        inner = ex.submit(gate.wait, WAIT)

        def callback(future):
            raise SystemExit("from a done callback")

        inner.add_done_callback(callback)
        gate.set()
        threading.Timer(0.05, free).start()
        return {"waiter": outcome(inner.result, WAIT)}, {}

    compare(warm, row, {"waiter": ("value", True)})


# ---- idle workers --------------------------------------------------------------------

TRIALS = 100


def _on_the_waiter(ex):
    """Whether an awaited call ran on its waiter's thread."""
    return ex.submit(threading.get_ident).result(WAIT) == threading.get_ident()


def _precision_of_the_call(ex):
    """Whether an awaited call saw the waiter's decimal precision."""
    with decimal.localcontext(prec=4):
        return ex.submit(_seventh).result(WAIT) != str(SEVENTH)


def trials(cls, probe):
    """How many of TRIALS calls on a pool of four, three parked and idle, saw `probe` hold."""
    with cls(max_workers=4) as ex:
        park_workers(ex, 4, timeout=WAIT)
        hits = 0
        for _ in range(TRIALS):
            hits += ex.submit(probe, ex).result(WAIT)
            time.sleep(0.002)  # the workers park again
        return hits


@pytest.mark.parametrize(
    "probe",
    [
        pytest.param(_on_the_waiter, id="thread"),
        pytest.param(_precision_of_the_call, id="decimal precision"),
    ],
)
def test_with_idle_workers_the_awaited_call_runs_elsewhere(probe):
    assert trials(cf.ThreadPoolExecutor, probe) == 0
    hits = trials(Executor, probe)
    if hits:
        raise Differs(f"in {hits} of {TRIALS} trials")


def _off_target(ex):
    """Whether an awaited submit_to ran elsewhere than on its target worker."""
    me = int(threading.current_thread().name.rpartition("_")[2])
    target = (me + 1) % 4
    name = ex.submit_to(target, lambda: threading.current_thread().name).result(WAIT)
    return not name.endswith(f"_{target}")


def test_an_awaited_submit_to_runs_on_its_target_worker():
    hits = trials(Executor, _off_target)
    if hits:
        raise Differs(f"in {hits} of {TRIALS} trials")


# ---- spares: what the stdlib's pool deadlocks on ---------------------------------------
#
# A recursion, a chain, every worker waiting: the stdlib's pool never ends
# these, so they are checked on ours alone, against their own expected values.

# A timeout that only a lost wake-up or a call held behind another reaches.
STUCK = 10


def one(_=None):
    return 1


@pytest.mark.parametrize("workers", [1, 4])
def test_calls_waiting_on_calls_of_their_executor_finish(make_executor, workers):
    ex = make_executor(workers)

    def outer(_):
        me = threading.get_ident()
        inner = ex.submit(threading.get_ident).result(timeout=STUCK)
        return sum(ex.map(one, range(20))) + (inner != me)

    fs = [ex.submit(outer, i) for i in range(16)]
    assert [f.result(timeout=3 * STUCK) for f in fs] == [21] * 16
    stats = ex.stats()
    assert stats.blocked == 0 and 0 < stats.spares <= _nested_waits.MAX_SPARES
    assert stats.threads <= workers + stats.spares


def _wait_all(ex, fs):
    done, not_done = cf.wait(fs, timeout=STUCK)
    assert not not_done
    return {f.result() for f in done}


def _wait_first(ex, fs):
    done, _ = cf.wait(fs, timeout=STUCK, return_when=cf.FIRST_COMPLETED)
    assert done
    return {f.result(timeout=STUCK) for f in fs}


def _as_completed(ex, fs):
    return {f.result() for f in cf.as_completed(fs, timeout=STUCK)}


def _exception(ex, fs):
    assert all(f.exception(timeout=STUCK) is None for f in fs)
    return {f.result() for f in fs}


def _map(ex, fs):
    return {f.result() for f in fs} | set(ex.map(lambda _: threading.get_ident(), range(5), timeout=STUCK))


def _map_buffered(ex, fs):
    return {f.result() for f in fs} | set(ex.map(lambda _: threading.get_ident(), range(5), buffersize=2))


@pytest.mark.parametrize("wait", [_wait_all, _wait_first, _as_completed, _exception, _map, _map_buffered])
def test_every_way_of_waiting_has_a_spare_run_the_awaited_calls(wait):
    with Executor(1) as ex:

        def outer():
            return threading.get_ident(), wait(ex, [ex.submit(threading.get_ident) for _ in range(5)])

        waiter, ran_on = ex.submit(outer).result(timeout=2 * STUCK)
        assert waiter not in ran_on
        stats = ex.stats()
        assert stats.spares == 1 and stats.blocked == 0


def test_the_spare_of_a_blocked_worker_runs_the_awaited_call_first():
    """So that a recursion goes depth first, and a chain keeps to one thread per level."""
    ran = []
    with Executor(1) as ex:

        def outer():
            ex.submit(ran.append, "queued first")  # never awaited here
            ex.submit(ran.append, "awaited").result(timeout=STUCK)
            ran.append("outer")

        ex.submit(outer).result(timeout=STUCK)
    assert ran[0] == "awaited" and sorted(ran) == ["awaited", "outer", "queued first"]


def test_a_waiter_with_no_time_left_does_not_block():
    with Executor(1) as ex:

        def outer():
            inner = ex.submit(one)
            with pytest.raises(TimeoutError):
                inner.result(timeout=0)
            with pytest.raises(TimeoutError):
                next(ex.map(one, [1], timeout=0))
            return inner, ex.stats().spares

        inner, spares = ex.submit(outer).result(timeout=STUCK)
        assert spares == 0  # a wait that does not sleep adds no worker
        assert inner.result(timeout=STUCK) == 1  # run by the worker after outer


@pytest.mark.parametrize("workers", [1, 3])
def test_a_spare_parks_once_the_blocked_worker_is_back(workers):
    """After a nested wait, no more than max_workers calls run at once again."""
    gate = threading.Event()
    running = []
    peak = []
    lock = threading.Lock()

    def flat():
        with lock:
            running.append(1)
            peak.append(len(running))
        time.sleep(0.002)
        with lock:
            running.pop()

    with Executor(workers) as ex:

        def outer():
            return ex.submit(gate.wait, STUCK).result(timeout=STUCK)

        blockers = [ex.submit(outer) for _ in range(workers)]
        deadline = time.monotonic() + STUCK
        while ex.stats().blocked < workers and time.monotonic() < deadline:
            time.sleep(0.001)
        assert ex.stats().blocked == workers
        gate.set()
        assert all(f.result(timeout=STUCK) for f in blockers)
        # Each spare parks after its call once its waiter is back.
        deadline = time.monotonic() + STUCK
        while ex.stats().spares_parked < workers and time.monotonic() < deadline:
            time.sleep(0.001)
        stats = ex.stats()
        assert (stats.spares, stats.spares_parked, stats.blocked) == (workers, workers, 0)
        for f in [ex.submit(flat) for _ in range(40 * workers)]:
            f.result(timeout=STUCK)
        assert max(peak) <= workers
        assert ex.stats().spares_parked == workers


def test_a_grower_wakes_the_spare_that_parked_last():
    """The spare that parked last may still spin in its linger (or has slept
    the least): it is woken before any other announced spare."""
    with Executor(1) as ex:
        shared = ex._shared
        reserve = shared.reserve
        for slot in (3, 7):  # two slots announced as spares parked, 7 the last
            reserve.prepare(slot)
        shared.lingering.append(7)
        assert shared.free.claim()  # the place a grower counts before it adds a spare
        try:
            assert shared._add_spare() is True
            assert [reserve.park(slot, 0) for slot in (7, 3)] == [True, False]
        finally:
            shared.free.done()


# Its inner calls wait thousands of times, many times the spares there may
# be (MAX_SPARES): 8,191 calls, and 2,047 under ThreadSanitizer (still
# several times the spares' limit in waits, at a quarter of the cost).
TREE_DEPTH = 10 if THREAD_SANITIZER else 12


@pytest.mark.parametrize("workers", sorted({1, 2, 4, os.cpu_count() or 1}))
def test_a_recursive_tree_sum_finishes(workers):
    with Executor(workers) as ex:

        def tree(depth):
            if depth == 0:
                return 1
            left, right = ex.submit(tree, depth - 1), ex.submit(tree, depth - 1)
            return left.result(timeout=deadline(3 * STUCK)) + right.result(timeout=deadline(3 * STUCK))

        assert ex.submit(tree, TREE_DEPTH).result(timeout=deadline(6 * STUCK)) == 2**TREE_DEPTH
        assert ex.stats().threads <= workers + _nested_waits.MAX_SPARES


class _Result:
    __slots__ = ("__weakref__",)


@pytest.mark.thread_unsafe
def test_a_recursion_frees_each_result_once_its_waiter_is_done():
    """Each call of a tree returns a result of its own, which its waiter drops
    once both halves are in: depth first, a few per level are alive at once.
    The shared queue's copies of the calls that ran from a hand-off must not
    keep them (nor their futures) alive until the recursion ends."""
    depth, refs, most = 6, [], [0]

    def tree(d):
        if d == 0:
            most[0] = max(most[0], sum(r() is not None for r in refs))
        else:
            left, right = ex.submit(tree, d - 1), ex.submit(tree, d - 1)
            left.result(timeout=STUCK), right.result(timeout=STUCK)
            del left, right
        result = _Result()
        refs.append(weakref.ref(result))  # list.append: atomic
        return result

    gc.disable()  # reference counting alone frees them
    try:
        with Executor(1) as ex:
            ex.submit(tree, depth).result(timeout=STUCK)
    finally:
        gc.enable()
    assert len(refs) == 2 ** (depth + 1) - 1
    assert most[0] <= 4 * depth, most[0]


@pytest.mark.parametrize("workers", [2, 4])
def test_a_recursion_keeps_every_worker_running_calls(workers):
    """Every leaf of a tree waits until `workers` leaves run at once: it passes
    only if the waiting inner calls do not hold workers back."""
    barrier = threading.Barrier(workers, timeout=STUCK)
    with Executor(workers) as ex:

        def tree(depth):
            if depth == 0:
                return barrier.wait() >= 0
            left, right = ex.submit(tree, depth - 1), ex.submit(tree, depth - 1)
            return left.result(timeout=2 * STUCK) + right.result(timeout=2 * STUCK)

        assert ex.submit(tree, 4).result(timeout=3 * STUCK) == 16


def _chain(ex, timeout=None):
    def chain(n):
        return 0 if n == 0 else 1 + ex.submit(chain, n - 1).result(timeout=timeout)

    return chain


@pytest.mark.parametrize("depth, expected", [(3, 3), (40, RuntimeError)])
def test_a_chain_deeper_than_the_spares_fails_naming_the_limit(monkeypatch, depth, expected):
    """One core worker and three spares run a chain of four waits; a deeper
    one fails in its innermost wait, which names the limit, and every level
    gets that error instead of hanging."""
    monkeypatch.setattr(_nested_waits, "MAX_SPARES", 3)
    with Executor(1) as ex:
        outer = ex.submit(_chain(ex), depth)
        if expected is RuntimeError:
            error = outer.exception(timeout=STUCK)
            assert type(error) is RuntimeError
            assert "all 1 workers and 3 spare workers (the most it starts)" in str(error)
        else:
            assert outer.result(timeout=STUCK) == expected
        assert ex.stats().spares <= 3 and ex.stats().threads <= 4


def test_a_chain_of_timed_waits_past_the_limit_times_out(monkeypatch):
    """At the limit a wait with a timeout sleeps (it ends by its timeout)."""
    monkeypatch.setattr(_nested_waits, "MAX_SPARES", 2)
    with Executor(1) as ex:
        outer = ex.submit(_chain(ex, timeout=0.3), 10)
        assert type(outer.exception(timeout=STUCK)) is TimeoutError


def _refuse_thread_start(*args, **kwargs):
    raise RuntimeError("can't start new thread")


@pytest.mark.thread_unsafe
def test_a_spare_that_cannot_start_gives_back_what_was_counted(monkeypatch):
    """A wait whose spare cannot start sleeps until its timeout; the spare's
    place and number are given back, so the next wait starts spare 0 again."""
    with Executor(1) as ex:

        def outer():
            with monkeypatch.context() as m:
                m.setattr(threading, "_start_joinable_thread", _refuse_thread_start)
                with pytest.raises(TimeoutError):
                    ex.submit(one).result(timeout=0.2)
            stats = ex.stats()
            return stats.spares, stats.threads, ex.submit(one).result(timeout=STUCK)

        assert ex.submit(outer).result(timeout=STUCK) == (0, 1, 1)
        stats = ex.stats()
        assert (stats.spares, stats.blocked, [w.worker for w in stats.workers]) == (1, 0, [0, 1])


@pytest.mark.slow
def test_a_chain_of_a_thousand_waits_ends():
    with Executor(4) as ex:
        started = time.monotonic()
        error = ex.submit(_chain(ex), 1000).exception(timeout=6 * STUCK)
        assert type(error) is RuntimeError and "256 spare workers" in str(error)
        assert time.monotonic() - started < 6 * STUCK
        stats = ex.stats()
        assert stats.spares == _nested_waits.MAX_SPARES == 256
        ex.shutdown(wait=True, cancel_futures=True)
