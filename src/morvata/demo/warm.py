"""Starting a pool's workers and letting them park before a clock starts.

A pool that has served calls before has its workers started and asleep; a
figure taken on a cold pool would time the threads' (or processes') start-up
instead. ``warm_up`` brings a pool to that state through its public
behaviour only, for the demo, the tests and the benchmarks alike:

- n calls that meet at a ``threading.Barrier`` can only finish once n of the
  pool's threads run them at once, so n distinct workers have started;
- ``morvata.Executor`` counts each worker's parks (``stats()``, ``sleeps``):
  the helper returns once every worker that ran one of those calls has parked
  again;
- a ``ThreadPoolExecutor`` worker goes back to its queue as soon as its call
  returns: a pause covers it;
- a ``ProcessPoolExecutor``'s processes cannot share a barrier with this one:
  calls that each hold a process for a while and report its id are sent until
  n distinct processes have answered.
"""

import concurrent.futures as cf
import os
import threading
import time

from ..executor import Executor

__all__ = ["warm_up"]

# How long a thread pool's worker is given from its call's end to its
# queue's wait (on a loaded machine, or an instrumented interpreter, a thread
# can be off its core for tens of milliseconds); how long a process pool's
# call holds its process at first.
_SETTLE = 0.2
_HOLD = 0.05


def warm_up(executor, n, timeout=10.0):
    """Starts `n` workers of `executor` and returns once they are idle and parked.

    Raises ``TimeoutError`` if that does not happen within `timeout` seconds
    (a pool with fewer than `n` workers, say).
    """
    deadline = time.monotonic() + timeout
    if isinstance(executor, cf.ProcessPoolExecutor):
        _start_processes(executor, n, deadline)
    elif isinstance(executor, Executor):
        _park_executor(executor, n, deadline)
    else:
        _meet(executor, n, deadline, between=None)
        time.sleep(_SETTLE)


def _left(deadline):
    left = deadline - time.monotonic()
    if left <= 0:
        raise TimeoutError("the pool's workers did not start and park in time")
    return left


def _meet(executor, n, deadline, between):
    """Runs n calls that wait for each other twice; `between()` runs while all n are held."""
    gate = threading.Barrier(n + 1)

    def hold():
        gate.wait(_left(deadline))
        gate.wait(_left(deadline))

    calls = [executor.submit(hold) for _ in range(n)]
    try:
        gate.wait(_left(deadline))
        held = between() if between is not None else None
        gate.wait(_left(deadline))
    except BaseException as e:
        gate.abort()  # the calls still at the barrier return
        if isinstance(e, threading.BrokenBarrierError):
            raise TimeoutError(f"{n} calls did not run at once: has the pool {n} workers?") from None
        raise
    for f in calls:
        f.result(_left(deadline))
    return held


def _park_executor(executor, n, deadline):
    def sleeps_of_the_holders():
        return {w.worker: w.sleeps for w in executor.stats().workers if w.running}

    held = _meet(executor, n, deadline, between=sleeps_of_the_holders)
    while True:
        now = {w.worker: w.sleeps for w in executor.stats().workers}
        if all(now[i] > sleeps for i, sleeps in held.items()):
            return
        _left(deadline)
        time.sleep(0.001)


def _pid_after(seconds):
    time.sleep(seconds)
    return os.getpid()


def _start_processes(executor, n, deadline):
    hold = _HOLD
    while True:
        pids = {f.result(_left(deadline)) for f in [executor.submit(_pid_after, hold) for _ in range(n)]}
        if len(pids) >= n:
            return
        hold *= 2
