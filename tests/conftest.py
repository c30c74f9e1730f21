import threading
import time

import pytest

from morvata import Executor
from support import deadline, start_parked


@pytest.fixture
def run_threads():
    """Runs ``target(i)`` on ``n`` threads released together by a barrier.

    Joins the threads within one deadline (``timeout``, scaled to the machine), re-raises the first exception a thread
    raised, and returns the targets' results in thread order.
    """

    def run(n, target, timeout=60.0):
        barrier = threading.Barrier(n)
        results = [None] * n
        errors = []

        def body(i):
            try:
                barrier.wait()
                results[i] = target(i)
            except BaseException as e:  # reported to the test below
                errors.append(e)

        threads = [threading.Thread(target=body, args=(i,)) for i in range(n)]
        for t in threads:
            t.start()
        end = time.monotonic() + deadline(timeout)
        for t in threads:
            t.join(max(0.0, end - time.monotonic()))
        assert not any(t.is_alive() for t in threads), "threads did not finish in time"
        if errors:
            raise errors[0]
        return results

    return run


@pytest.fixture(params=["cold", "warm"])
def make_executor(request):
    """Makes ``Executor(n)``: fresh, or with its n workers started and parked; shut down after the test."""
    made = []

    def make(n, **kwargs):
        ex = Executor(n, **kwargs)
        made.append(ex)
        if request.param == "warm":
            start_parked(ex, n)
        return ex

    yield make
    for ex in made:
        ex.shutdown(wait=True, cancel_futures=True)


def pytest_collection_modifyitems(config, items):
    # Every test's timeout (its own, or the one configured for all) is scaled
    # like any other deadline. A test that makes the interpreter's
    # allocations fail does it for every thread, and the timeout's watchdog
    # thread allocates while it waits: such tests are timed by a signal instead.
    configured = config.getoption("timeout") or float(config.getini("timeout") or 0)
    for item in items:
        own = item.get_closest_marker("timeout")
        kwargs = dict(own.kwargs) if own else {}
        seconds = own.args[0] if own and own.args else kwargs.pop("timeout", configured)
        if item.get_closest_marker("allocation_failure"):
            kwargs["method"] = "signal"
        # The closest marker is the one that counts: this one goes first.
        item.add_marker(pytest.mark.timeout(deadline(seconds) if seconds else 0, **kwargs), append=False)


def pytest_terminal_summary(terminalreporter):
    # What a test reports beside what it asserts (record_property): the
    # peer's figure, say, where the machine cannot hold the peer to the ideal.
    reports = [r for r in terminalreporter.getreports("passed") if r.when == "call" and r.user_properties]
    if reports:
        terminalreporter.section("reported figures")
        for r in reports:
            terminalreporter.line(f"{r.nodeid}: " + ", ".join(f"{k} {v!r}" for k, v in r.user_properties))
