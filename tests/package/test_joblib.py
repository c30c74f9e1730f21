"""The "morvata" joblib backend, side by side with joblib's threading backend."""

import multiprocessing
import threading
import time

import pytest

joblib = pytest.importorskip("joblib")
threadpoolctl = pytest.importorskip("threadpoolctl")
import morvata.joblib  # noqa: E402

# Each test runs its calls on all the workers (and joblib's threading backend
# is slow when several pools contend): one at a time.
pytestmark = pytest.mark.thread_unsafe(reason="each test's calls use every worker of a shared executor")

BACKENDS = ["threading", "morvata"]
WAIT = 30  # seconds any wait in these tests may take before it fails


def square(x):
    return x * x


def run(backend, calls, n_jobs=4, **parallel_args):
    with joblib.parallel_config(backend=backend, n_jobs=n_jobs):
        return joblib.Parallel(**parallel_args)(calls)


@pytest.fixture(params=BACKENDS)
def backend(request):
    return request.param


def test_registered_by_import():
    with joblib.parallel_config(backend="morvata", n_jobs=3):
        parallel = joblib.Parallel()
        assert isinstance(parallel._backend, morvata.joblib.MorvataBackend)
        assert parallel.n_jobs == 3


@pytest.mark.parametrize(
    ("n_items", "n_jobs", "return_as"),
    [
        (0, 4, "list"),
        (1, 4, "list"),
        (5000, 2, "list"),
        (5000, 4, "generator"),
        (5000, 8, "generator_unordered"),
        (300, -1, "list"),
        (300, 1, "list"),  # one worker: both run the calls sequentially
    ],
)
def test_results_as_the_threading_backend(backend, n_items, n_jobs, return_as):
    out = run(backend, (joblib.delayed(square)(i) for i in range(n_items)), n_jobs, return_as=return_as)
    if return_as != "list":
        assert not isinstance(out, list)
        out = list(out)
    expected = [i * i for i in range(n_items)]
    assert (sorted(out) if return_as == "generator_unordered" else out) == expected


def test_calls_run_on_worker_threads(backend):
    main = threading.get_ident()
    idents = run(backend, (joblib.delayed(threading.get_ident)() for _ in range(200)))
    assert main not in idents


def test_shared_memory_is_honoured(backend):
    found = []
    run(backend, (joblib.delayed(found.append)(i) for i in range(1000)), require="sharedmem")
    assert sorted(found) == list(range(1000))


def test_unordered_yields_in_completion_order(backend):
    def late(i):
        if i == 0:
            time.sleep(0.3)
        return i

    out = list(run(backend, (joblib.delayed(late)(i) for i in range(8)), n_jobs=4, return_as="generator_unordered"))
    assert sorted(out) == list(range(8))
    assert out[-1] == 0  # the slow first call comes out last


class Boom(Exception):
    pass


def failing_at(k, started, finished):
    def call(i):
        started.append(i)
        if i == k:
            raise Boom(f"call {i}")
        time.sleep(0.001)
        finished.append(i)
        return i

    return call


def settled(started):
    """How many calls started, once no more have started for 0.2 s."""
    deadline = time.monotonic() + WAIT
    seen = -1
    while len(started) != seen:
        assert time.monotonic() < deadline, "calls kept starting after the abort"
        seen = len(started)
        time.sleep(0.2)
    return seen


@pytest.mark.parametrize("return_as", ["list", "generator", "generator_unordered"])
def test_an_error_aborts_the_rest_and_is_raised(backend, return_as):
    started, finished = [], []
    call = failing_at(50, started, finished)

    def consume():
        return list(run(backend, (joblib.delayed(call)(i) for i in range(5000)), return_as=return_as))

    with pytest.raises(Boom, match="call 50"):
        consume()
    # Aborted: what was running finishes, nothing more starts, most never ran.
    ran = settled(started)
    assert ran < 5000
    assert len(finished) == ran - 1  # every call that started ended, but the failed one


def raises_boom(i):
    if i == 1:
        raise Boom(f"call {i}")
    return i


@pytest.mark.parametrize("return_as", ["list", "generator_unordered"])
def test_an_error_keeps_the_workers_traceback_as_its_cause(backend, return_as):
    """joblib drops the traceback of the error it raises; the threading backend
    keeps the worker's as text in the error's cause, which shows where it was raised."""
    with pytest.raises(Boom, match="call 1") as caught:
        list(run(backend, (joblib.delayed(raises_boom)(i) for i in range(4)), n_jobs=2, return_as=return_as))
    cause = caught.value.__cause__
    assert type(cause).__name__ == "_RemoteTraceback"
    assert "in raises_boom" in str(cause) and 'raise Boom(f"call {i}")' in str(cause)


# joblib warns of the calls it ran or cancelled for results nobody reads:
# here that is the point.
@pytest.mark.filterwarnings("ignore:.*tasks have been successfully executed:UserWarning")
@pytest.mark.filterwarnings("ignore:.*tasks which were still being processed:UserWarning")
def test_closing_a_generator_early_stops_the_calls(backend):
    started, finished = [], []
    call = failing_at(-1, started, finished)
    gen = run(backend, (joblib.delayed(call)(i) for i in range(20000)), return_as="generator")
    assert [next(gen) for _ in range(10)] == list(range(10))
    gen.close()
    ran = settled(started)
    assert ran < 20000
    assert len(finished) == ran


def test_timeout_raises_joblibs_timeout_error(backend):
    gate = threading.Event()

    def slow(i):
        if i == 3:
            gate.wait(WAIT)
        return i

    try:
        with pytest.raises(multiprocessing.TimeoutError):
            run(backend, (joblib.delayed(slow)(i) for i in range(8)), timeout=0.2)
    finally:
        gate.set()


def test_nested_parallel_calls(backend):
    def outer(i):
        return sum(joblib.Parallel(n_jobs=2)(joblib.delayed(square)(j) for j in range(i)))

    out = run(backend, (joblib.delayed(outer)(i) for i in range(20)))
    assert out == [sum(j * j for j in range(i)) for i in range(20)]


def test_a_managed_parallel_reuses_its_backend(backend):
    with joblib.parallel_config(backend=backend, n_jobs=3):
        with joblib.Parallel() as parallel:
            first = parallel(joblib.delayed(square)(i) for i in range(100))
            second = parallel(joblib.delayed(square)(i) for i in range(100, 200))
    assert first + second == [i * i for i in range(200)]


def test_the_executor_outlives_a_call():
    # Later calls find the workers started: the same threads serve them.
    def names():
        return set(run("morvata", (joblib.delayed(lambda: threading.current_thread().name)() for _ in range(400))))

    first = names()
    assert first and all(name.startswith("morvata-joblib-4") for name in first)
    assert names() <= {t.name for t in threading.enumerate()}


def joblib_threads():
    return [t for t in threading.enumerate() if t.name.startswith("morvata-joblib-")]


def test_executors_of_other_worker_counts_are_released():
    for n_jobs in (2, 3, 4, 5):
        run("morvata", (joblib.delayed(threading.current_thread)() for _ in range(400)), n_jobs=n_jobs)
    # Only the last call's executor stays, its workers parked for the next call.
    deadline = time.monotonic() + WAIT
    while any(not t.name.startswith("morvata-joblib-5") for t in joblib_threads()):
        assert time.monotonic() < deadline, [t.name for t in joblib_threads()]
        time.sleep(0.01)
    assert len(joblib_threads()) <= 5


def test_an_aborted_calls_executor_is_released():
    with pytest.raises(Boom):
        run("morvata", (joblib.delayed(failing_at(5, [], []))(i) for i in range(100)), n_jobs=3)
    deadline = time.monotonic() + WAIT
    while any(t.name.startswith("morvata-joblib-3") for t in joblib_threads()):
        assert time.monotonic() < deadline, "the aborted call's workers stayed"
        time.sleep(0.01)


def native_threads():
    """The thread count of each native pool kind (BLAS, OpenMP) where this runs."""
    import numpy  # noqa: F401  (loads OpenBLAS)
    import sklearn.utils._openmp_helpers  # noqa: F401  (loads OpenMP)

    return {info["user_api"]: info["num_threads"] for info in threadpoolctl.threadpool_info()}


@pytest.mark.parametrize(
    ("backend", "inner_max_num_threads", "expected"),
    [
        pytest.param("loky", 2, 2, marks=pytest.mark.slow),  # starts loky's worker processes
        ("morvata", 2, 2),
        ("morvata", None, 1),  # loky's default is cpu_count() // n_jobs: one per worker once n_jobs is every core
        ("morvata", 1, 1),
    ],
)
def test_native_thread_pools_are_limited_in_the_workers_as_loky_limits_them(backend, inner_max_num_threads, expected):
    pytest.importorskip("sklearn")
    before = native_threads()
    assert before == {"blas": before["blas"], "openmp": before["openmp"]}
    with joblib.parallel_config(backend=backend, n_jobs=3, inner_max_num_threads=inner_max_num_threads):
        seen = joblib.Parallel()(joblib.delayed(native_threads)() for _ in range(6))
    assert seen == [{"blas": expected, "openmp": expected}] * 6
    assert native_threads() == before  # restored for the caller


def test_native_thread_pools_are_restored_when_a_call_fails():
    pytest.importorskip("sklearn")
    before = native_threads()
    with pytest.raises(Boom):
        run("morvata", (joblib.delayed(failing_at(5, [], []))(i) for i in range(100)), n_jobs=3)
    assert native_threads() == before
