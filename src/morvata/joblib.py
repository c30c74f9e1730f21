"""``morvata.joblib``: a joblib backend that runs batches on ``morvata.Executor``.

Importing this module registers the backend as ``"morvata"``::

    import joblib
    import morvata.joblib  # noqa: F401

    with joblib.parallel_config(backend="morvata", n_jobs=8):
        results = joblib.Parallel()(joblib.delayed(f)(x) for x in xs)

It shares memory as joblib's threading backend does (``require="sharedmem"``
is satisfied) and behaves as that backend for results, errors, aborts and
every ``return_as``. What differs:

- Native thread pools are limited as the loky backend limits them, so that
  ``n_jobs`` workers calling numpy or scikit-learn do not each start a full
  BLAS or OpenMP pool: ``inner_max_num_threads`` threads per worker, one by
  default. It is applied through threadpoolctl while a call runs and
  restored afterwards. BLAS libraries keep one thread count for the whole
  process, so while calls run on this backend the process's other threads
  see the lowest limit of those calls too; OpenMP keeps one per thread, and
  it is set on each worker for the batches it runs.
- Calls are grouped into batches by joblib's auto-batching, sized for
  threads (batches of about 10 to 100 ms, where processes need 0.2 to 2 s).
- The executor of the last call is kept, its workers parked, for the next
  call with the same ``n_jobs``; any other is shut down when its call ends.
"""

import sys
import threading
import traceback

import threadpoolctl
from joblib._parallel_backends import (
    AutoBatchingMixin,
    FallbackToBackend,
    ParallelBackendBase,
    SequentialBackend,
)
from joblib.externals.loky.process_executor import _RemoteTraceback
from joblib.parallel import cpu_count, register_parallel_backend

from .executor import Executor

__all__ = ["MorvataBackend"]

# The executor kept between calls, as (n_jobs, executor), or None: a call
# that finds it takes it, and a call that ends puts its own back, shutting
# down the one it replaces. So at most one idle executor stays, and a
# program that calls Parallel in a loop finds its workers started. Guarded
# by _lock.
_idle = None
_lock = threading.Lock()


def _take_executor(n_jobs):
    """An executor with `n_jobs` workers for one call: the idle one, or a new one."""
    global _idle
    with _lock:
        idle, _idle = _idle, None
    if idle is not None:
        if idle[0] == n_jobs:
            return idle[1]
        idle[1].shutdown(wait=False)
    return Executor(n_jobs, thread_name_prefix=f"morvata-joblib-{n_jobs}")


def _give_back(n_jobs, executor):
    """Keeps `executor` for the next call, shutting down the one it replaces."""
    global _idle
    with _lock:
        old, _idle = _idle, (n_jobs, executor)
    if old is not None:
        old[1].shutdown(wait=False)


class _NativeThreads:
    """The limits on the native thread pools while calls run on the backend.

    BLAS libraries (OpenBLAS, MKL, BLIS) keep one thread count for the
    process: it is set to the lowest limit of the calls running and put back
    when the last one ends. OpenMP keeps one per thread: ``limited`` wraps a
    batch so that it runs under the limit on whichever thread runs it.

    Called once per ``Parallel`` call (and per batch for OpenMP), never on a
    path per item. Guarded by ``_lock``.
    """

    def __init__(self):
        self._lock = threading.Lock()
        self._controller = None
        self._modules = -1  # len(sys.modules) when the libraries were last looked up
        self._limits = []  # the limit of each call running
        self._saved = {}  # BLAS library's path -> (its controller, its thread count before the first call)

    def _libraries(self):
        # Native libraries come with imports (numpy, scipy, scikit-learn):
        # the loaded ones are looked up again only after imports, since the
        # look-up walks every loaded library.
        if len(sys.modules) != self._modules:
            self._controller = threadpoolctl.ThreadpoolController()
            self._modules = len(sys.modules)
        return self._controller.lib_controllers

    def enter(self, limit):
        """Applies `limit` for a call starting; returns the OpenMP libraries its batches limit."""
        with self._lock:
            libraries = self._libraries()
            self._limits.append(limit)
            lowest = min(self._limits)
            for lib in libraries:
                if lib.user_api == "blas":
                    if lib.filepath not in self._saved:
                        self._saved[lib.filepath] = (lib, lib.get_num_threads())
                    lib.set_num_threads(lowest)
            return tuple(lib for lib in libraries if lib.user_api == "openmp")

    def exit(self, limit):
        """Drops the limit of a call that ended; the last one restores the libraries."""
        with self._lock:
            self._limits.remove(limit)
            if self._limits:
                lowest = min(self._limits)
                for lib, _ in self._saved.values():
                    lib.set_num_threads(lowest)
            else:
                for lib, threads in self._saved.values():
                    lib.set_num_threads(threads)
                self._saved.clear()

    @staticmethod
    def limited(batch, openmp, limit):
        """`batch` as a call that runs with OpenMP limited to `limit` threads on its thread."""

        def run():
            saved = [lib.get_num_threads() for lib in openmp]
            for lib in openmp:
                lib.set_num_threads(limit)
            try:
                return batch()
            finally:
                for lib, threads in zip(openmp, saved):
                    lib.set_num_threads(threads)

        return run


_native_threads = _NativeThreads()


class MorvataBackend(AutoBatchingMixin, ParallelBackendBase):
    """Runs joblib's batches on a ``morvata.Executor`` with ``n_jobs`` workers.

    One instance serves one ``Parallel`` object (joblib makes one per call, or
    one for a ``with Parallel(...)`` block). ``inner_max_num_threads`` limits
    the native thread pools (BLAS, OpenMP) of each worker; by default one
    thread each.
    """

    supports_retrieve_callback = True
    supports_inner_max_num_threads = True
    uses_threads = True
    supports_sharedmem = True

    # A batch costs the executor microseconds to hand over, not the
    # milliseconds a process pool pays: short batches hide that cost and
    # balance uneven calls better.
    MIN_IDEAL_BATCH_DURATION = 0.01
    MAX_IDEAL_BATCH_DURATION = 0.1

    def __init__(self, nesting_level=None, inner_max_num_threads=None, **backend_kwargs):
        """`inner_max_num_threads`: the native threads (BLAS, OpenMP) each worker may use; one if ``None``."""
        super().__init__(nesting_level=nesting_level, inner_max_num_threads=inner_max_num_threads, **backend_kwargs)
        self._executor = None
        self._n_jobs = None
        self._limit = None  # the native threads' limit applied, while configured
        self._openmp = ()  # the OpenMP libraries each batch limits
        self._aborted = False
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
        """Takes an executor for `n_jobs`, limits the native thread pools and returns the worker count."""
        n_jobs = self.effective_n_jobs(n_jobs)
        if n_jobs == 1:
            # One worker would only add a hand-over to every batch.
            raise FallbackToBackend(SequentialBackend(nesting_level=self.nesting_level))
        self.parallel = parallel
        if self._executor is not None and self._n_jobs != n_jobs:
            self._release_executor()
        if self._executor is None:
            self._n_jobs = n_jobs
            self._executor = _take_executor(n_jobs)
            self._aborted = False
        if self._limit is None:
            limit = self.inner_max_num_threads
            self._limit = 1 if limit is None else max(int(limit), 1)
            self._openmp = _native_threads.enter(self._limit)
        return n_jobs

    def submit(self, func, callback=None):
        """Runs the batch `func` on the executor; `callback` gets its future when done."""
        if self._openmp:
            func = _NativeThreads.limited(func, self._openmp, self._limit)
        future = self._executor.submit(func)
        pending = self._pending
        pending.add(future)
        future.add_done_callback(pending.discard)
        if callback is not None:
            future.add_done_callback(callback)
        return future

    def retrieve_result_callback(self, future):
        """The batch's results, or its exception raised.

        joblib drops the traceback of the exception it raises (it would keep
        the call alive); the worker's part is kept as text in its cause, as
        joblib's threading backend keeps it.
        """
        try:
            return future.result()
        except BaseException as e:
            e.__cause__ = _RemoteTraceback("".join(traceback.format_exception(e)))
            raise

    def abort_everything(self, ensure_ready=True):
        """Cancels the batches not yet started.

        As with the threading backend, whose pool is terminated without
        waiting for its threads, a batch already running finishes in the
        background (its calls, not only one) and its result is dropped. With
        `ensure_ready` the backend stays ready for more calls.
        """
        for future in list(self._pending):
            future.cancel()
        self._pending.clear()
        self._aborted = True
        self.reset_batch_stats()

    def terminate(self):
        """Ends a ``Parallel`` call: restores the native thread pools and keeps or releases the executor."""
        self.reset_batch_stats()
        if self._limit is not None:
            _native_threads.exit(self._limit)
            self._limit = None
            self._openmp = ()
        self._release_executor()

    def _release_executor(self):
        executor, self._executor = self._executor, None
        if executor is None:
            return
        if self._aborted:
            # Batches of an aborted call may still be running on it.
            executor.shutdown(wait=False)
        else:
            _give_back(self._n_jobs, executor)


register_parallel_backend("morvata", MorvataBackend)
