"""``morvata.joblib``: a joblib backend that runs batches on ``morvata.Executor``.

Importing this module registers the backend as ``"morvata"``::

    import joblib
    import morvata.joblib  # noqa: F401

    with joblib.parallel_config(backend="morvata", n_jobs=8):
        results = joblib.Parallel()(joblib.delayed(f)(x) for x in xs)

It shares memory as joblib's threading backend does (``require="sharedmem"``
is satisfied) and behaves as that backend for results, errors, aborts and
every ``return_as``. Two things differ, both for speed: calls are grouped into
batches by joblib's auto-batching, sized for threads (batches of about 10 to
100 ms, where processes need 0.2 to 2 s), and the executor is kept between
``Parallel`` calls (one per worker count, in the process), so a call finds its
workers started and parked.
"""

import threading

from joblib._parallel_backends import (
    AutoBatchingMixin,
    FallbackToBackend,
    ParallelBackendBase,
    SequentialBackend,
)
from joblib.parallel import cpu_count, register_parallel_backend

from .executor import Executor

__all__ = ["MorvataBackend"]

# One executor per worker count, kept for the life of the process: its idle
# workers sleep on futexes and cost nothing, while starting threads for each
# Parallel call would cost more than many small batches. Guarded by _lock.
_executors = {}
_lock = threading.Lock()


def _executor(n_jobs):
    """The process's executor with `n_jobs` workers, made on first use."""
    with _lock:
        executor = _executors.get(n_jobs)
        if executor is None:
            executor = _executors[n_jobs] = Executor(n_jobs, thread_name_prefix=f"morvata-joblib-{n_jobs}")
        return executor


class MorvataBackend(AutoBatchingMixin, ParallelBackendBase):
    """Runs joblib's batches on a ``morvata.Executor`` with ``n_jobs`` workers.

    One instance serves one ``Parallel`` object (joblib makes one per call, or
    one for a ``with Parallel(...)`` block); the executor is shared.
    """

    supports_retrieve_callback = True
    uses_threads = True
    supports_sharedmem = True

    # A batch costs the executor microseconds to hand over, not the
    # milliseconds a process pool pays: short batches hide that cost and
    # balance uneven calls better.
    MIN_IDEAL_BATCH_DURATION = 0.01
    MAX_IDEAL_BATCH_DURATION = 0.1

    def __init__(self, nesting_level=None, inner_max_num_threads=None, **backend_kwargs):
        super().__init__(nesting_level=nesting_level, inner_max_num_threads=inner_max_num_threads, **backend_kwargs)
        self._executor = None
        # This instance's futures not yet done, for abort_everything; a
        # future removes itself when done (a set is safe to share between
        # threads on this build).
        self._pending = set()

    def effective_n_jobs(self, n_jobs):
        """The number of workers for `n_jobs`, as joblib's threading backend counts them."""
        if n_jobs == 0:
            raise ValueError("n_jobs == 0 in Parallel has no meaning")
        if n_jobs is None:
            return 1
        if n_jobs < 0:
            n_jobs = max(cpu_count() + 1 + n_jobs, 1)
        return n_jobs

    def configure(self, n_jobs=1, parallel=None, **backend_kwargs):
        """Picks the executor for `n_jobs` and returns the worker count."""
        n_jobs = self.effective_n_jobs(n_jobs)
        if n_jobs == 1:
            # One worker would only add a hand-over to every batch.
            raise FallbackToBackend(SequentialBackend(nesting_level=self.nesting_level))
        self.parallel = parallel
        self._n_jobs = n_jobs
        self._executor = _executor(n_jobs)
        return n_jobs

    def submit(self, func, callback=None):
        """Runs the batch `func` on the executor; `callback` gets its future when done."""
        future = self._executor.submit(func)
        pending = self._pending
        pending.add(future)
        future.add_done_callback(pending.discard)
        if callback is not None:
            future.add_done_callback(callback)
        return future

    def retrieve_result_callback(self, future):
        """The batch's results, or its exception raised."""
        return future.result()

    def abort_everything(self, ensure_ready=True):
        """Cancels the batches not yet started.

        As with the threading backend, whose pool is terminated without
        waiting for its threads, a batch already running finishes in the
        background (its calls, not only one) and its result is dropped. The
        shared executor stays ready for other calls either way.
        """
        for future in list(self._pending):
            future.cancel()
        self._pending.clear()
        self.reset_batch_stats()

    def terminate(self):
        """Ends a ``Parallel`` call: the executor stays for the next one."""
        self.reset_batch_stats()


register_parallel_backend("morvata", MorvataBackend)
