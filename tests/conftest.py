import sysconfig
import threading

import pytest

from morvata import _morvata_core as core


# The interpreter's sanitizer, if it was built with one.
_config = sysconfig.get_config_var("CONFIG_ARGS") or ""
ADDRESS_SANITIZER = "--with-address-sanitizer" in _config
THREAD_SANITIZER = "--with-thread-sanitizer" in _config
SANITIZER = ADDRESS_SANITIZER or THREAD_SANITIZER


@pytest.fixture
def run_threads():
    """Runs ``target(i)`` on ``n`` threads released together by a barrier.

    Joins every thread with a deadline, re-raises the first exception a thread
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
        for t in threads:
            t.join(timeout)
        assert not any(t.is_alive() for t in threads), "threads did not finish in time"
        if errors:
            raise errors[0]
        return results

    return run
