import threading
import time

import pytest


@pytest.fixture
def run_threads():
    """Runs ``target(i)`` on ``n`` threads released together by a barrier.

    Joins the threads within one deadline, re-raises the first exception a thread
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
        deadline = time.monotonic() + timeout
        for t in threads:
            t.join(max(0.0, deadline - time.monotonic()))
        assert not any(t.is_alive() for t in threads), "threads did not finish in time"
        if errors:
            raise errors[0]
        return results

    return run


def pytest_collection_modifyitems(items):
    # A test that makes the interpreter's allocations fail does it for every
    # thread, and the timeout's watchdog thread allocates while it waits:
    # such tests are timed by a signal instead.
    for item in items:
        if item.get_closest_marker("allocation_failure"):
            item.add_marker(pytest.mark.timeout(method="signal"))
