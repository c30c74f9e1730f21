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
"""

import concurrent.futures as cf
import contextvars
import decimal
import sys
import threading
import time

import pytest

from morvata import Executor
from support import SANITIZER, deadline, park_workers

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
def test_the_first_call_done_ends_the_wait(warm, first):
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
    # The fast call had started before the clock did: it ends within its own time.
    assert stdlib["first"] == [0] and stdlib["took"] <= fast_for + SLACK and stdlib["slow"] == expected["slow"]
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
