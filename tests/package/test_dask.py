"""morvata.dask: dask.distributed workers on DaskThreadPoolExecutor, side by side with their default executor."""

import logging
import os
import sys
import threading
import time

import pytest

# dask's sampling profiler reads other threads' frames while they run, which
# crashes this interpreter (a segmentation fault in PyFrame_GetBack, with the
# default executor as with ours): off, here and in the worker processes.
os.environ["DASK_DISTRIBUTED__WORKER__PROFILE__ENABLED"] = "False"
distributed = pytest.importorskip("distributed")
pytest.importorskip("dask").config.set({"distributed.worker.profile.enabled": False})
from morvata.dask import DaskThreadPoolExecutor, ExecutorPlugin  # noqa: E402

pytestmark = pytest.mark.thread_unsafe(reason="each test drives a whole cluster")

WAIT = 30  # seconds any wait in these tests may take before it fails
PREFIX = "Dask-Morvata"  # the names of the executor's threads

# The worker processes unpickle the tasks below by value: they need not import this file.
distributed.protocol.pickle.cloudpickle.register_pickle_by_value(sys.modules[__name__])


def executor_kind():
    """In a task: its worker's default executor's type and size, and the worker's thread count."""
    return worker_executor(distributed.get_worker())


def worker_executor(dask_worker):
    """The same, through client.run (which passes the worker)."""
    executor = dask_worker.executors["default"]
    return type(executor).__name__, executor._max_workers, dask_worker.state.nthreads


def thread_name(_):
    return threading.current_thread().name


def square(x):
    return x * x


def fails(x):
    raise KeyError(f"task {x}")


def fib(n):
    """Each level waits for the two below it, through worker_client (seceding while it waits)."""
    if n < 2:
        return n
    with distributed.worker_client() as client:
        a, b = client.submit(fib, n - 1), client.submit(fib, n - 2)
        return a.result(timeout=WAIT) + b.result(timeout=WAIT)


def secede_wait_rejoin(x):
    """Leaves the pool, waits for a task of its own on the same worker, comes back."""
    distributed.secede()
    client = distributed.get_client()
    inner = client.submit(square, x, pure=False, workers=[distributed.get_worker().address])
    value = inner.result(timeout=WAIT)
    distributed.rejoin()
    return value


def secede_and_tell_thread(x):
    """secede_wait_rejoin's result, with the threads that ran it and its inner task."""
    inner = distributed.get_client().submit(
        threading.get_native_id, pure=False, workers=[distributed.get_worker().address]
    )
    distributed.secede()
    inner_thread = inner.result(timeout=WAIT)
    distributed.rejoin()
    return {threading.get_native_id(), inner_thread}


def loop_threads():
    """The threads running distributed's event loops (a cluster's, a client's)."""
    return {t for t in threading.enumerate() if t.name == "IO loop"}


@pytest.fixture(autouse=True)
def no_loop_left_running():
    """Fails a test that leaves an event loop running once the clusters and clients it made are closed.

    A loop left running calls back into the process during later tests
    (their CPU time, their logs). The module's ``client`` fixture is set up
    before this one: its loop is among those before.
    """
    before = loop_threads()
    yield
    deadline = time.monotonic() + 5
    while (left := loop_threads() - before) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert not left, f"event loops left running: {sorted(t.name for t in left)}"


def alive(native_ids):
    # Native ids, as the kernel counts them: a new thread soon reuses an ident.
    return {t.native_id for t in threading.enumerate()} & set(native_ids)


# Clusters of worker processes take seconds to start: slow.
PROCESSES = pytest.param(True, marks=pytest.mark.slow, id="processes")


# Clusters of one worker with one thread: a task that waits for another task
# on the same worker finishes only if seceding frees a thread for it.
@pytest.fixture(
    scope="module",
    params=[
        pytest.param((False, False), id="threads-default"),
        pytest.param((False, True), id="threads-morvata"),
        pytest.param((True, False), id="processes-default", marks=pytest.mark.slow),
        pytest.param((True, True), id="processes-morvata", marks=pytest.mark.slow),
    ],
)
def client(request):
    processes, plugin = request.param
    with distributed.LocalCluster(
        n_workers=1, threads_per_worker=1, processes=processes, dashboard_address=":0", worker_class=distributed.Worker
    ) as cluster:
        # Not `with Client(...)`: entering a client makes it the current one
        # in this thread's context for the rest of the module, and on this
        # interpreter a thread starts with a copy of its starter's context.
        # The workers of the other tests' clusters would find this client
        # from their threads, not their own cluster's, and make clients of
        # their own, left open (with their loops) while this worker runs.
        client = distributed.Client(cluster)
        try:
            if plugin:
                client.register_plugin(ExecutorPlugin())
            client.morvata_plugin = plugin
            yield client
        finally:
            client.close()


@pytest.mark.parametrize(
    ("fn", "args", "expected"),
    [
        (square, (7,), 49),
        (fib, (7,), 13),
        (secede_wait_rejoin, (5,), 25),
    ],
    ids=["plain", "worker_client", "secede-rejoin"],
)
def test_tasks_as_on_the_default_executor(client, fn, args, expected):
    assert client.submit(fn, *args, pure=False).result(timeout=WAIT) == expected


def test_tasks_run_on_the_executor_of_the_worker(client):
    kind, size, nthreads = client.submit(executor_kind, pure=False).result(timeout=WAIT)
    assert size == nthreads == 1
    assert kind == ("DaskThreadPoolExecutor" if client.morvata_plugin else "ThreadPoolExecutor")
    names = client.gather(client.map(thread_name, range(50), pure=False))
    assert all(name.startswith(PREFIX) for name in names) == client.morvata_plugin


def test_many_tasks_each_once(client):
    futures = client.map(square, range(300))
    assert client.gather(futures) == [x * x for x in range(300)]


def test_errors_reach_the_client(client):
    with pytest.raises(KeyError, match="task 3"):
        client.submit(fails, 3).result(timeout=WAIT)


def test_nested_waits_on_every_thread(client):
    # More tasks that wait for tasks than the worker has threads.
    futures = client.map(secede_wait_rejoin, range(6), pure=False)
    assert client.gather(futures) == [x * x for x in range(6)]


@pytest.mark.parametrize("processes", [pytest.param(False, id="threads"), PROCESSES])
def test_workers_that_join_later_get_the_executor(processes):
    with distributed.LocalCluster(
        n_workers=1, threads_per_worker=2, processes=processes, dashboard_address=":0"
    ) as cluster:
        with distributed.Client(cluster) as client:
            client.register_plugin(ExecutorPlugin())
            cluster.scale(2)
            client.wait_for_workers(2, timeout=WAIT)
            kinds = client.run(worker_executor)
            assert sorted(kinds.values()) == [("DaskThreadPoolExecutor", 2, 2)] * 2


@pytest.mark.parametrize("processes", [pytest.param(False, id="threads"), PROCESSES])
def test_preload_sets_up_the_executor(processes):
    with distributed.LocalCluster(
        n_workers=1, threads_per_worker=3, processes=processes, dashboard_address=":0", preload=["morvata.dask"]
    ) as cluster:
        with distributed.Client(cluster) as client:
            assert list(client.run(worker_executor).values()) == [("DaskThreadPoolExecutor", 3, 3)]
            assert client.submit(fib, 5).result(timeout=WAIT) == 5


def wait_until(predicate):
    deadline = time.monotonic() + WAIT
    while not predicate():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.02)


def test_closing_the_worker_leaves_no_thread():
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=2, processes=False, dashboard_address=":0"
    ) as cluster:
        with distributed.Client(cluster) as client:
            client.register_plugin(ExecutorPlugin())
            # The workers' threads, with those started beside seceded tasks.
            threads = set().union(*client.gather(client.map(secede_and_tell_thread, range(8), pure=False)))
            assert len(threads) > 4 and alive(threads) == threads
    wait_until(lambda: not alive(threads))


def test_removing_the_plugin_restores_the_default_executor():
    with distributed.LocalCluster(
        n_workers=1, threads_per_worker=2, processes=False, dashboard_address=":0"
    ) as cluster:
        with distributed.Client(cluster) as client:
            client.register_plugin(ExecutorPlugin())
            assert client.submit(executor_kind, pure=False).result(timeout=WAIT) == ("DaskThreadPoolExecutor", 2, 2)
            threads = set().union(*client.gather(client.map(secede_and_tell_thread, range(4), pure=False)))
            client.unregister_worker_plugin(ExecutorPlugin.name)
            assert client.submit(executor_kind, pure=False).result(timeout=WAIT) == ("ThreadPoolExecutor", 2, 2)
            wait_until(lambda: not alive(threads))
            assert client.submit(square, 4).result(timeout=WAIT) == 16


def test_executor_refuses_work_after_shutdown():
    executor = DaskThreadPoolExecutor(2, thread_name_prefix="refusing")
    assert executor.submit(square, 3).result(timeout=WAIT) == 9
    executor.shutdown()
    with pytest.raises(RuntimeError, match="after shutdown"):
        executor.submit(square, 3)
    assert not [t for t in threading.enumerate() if t.name.startswith("refusing")]


def spin_after_rejoining(pause):
    """Secedes, waits `pause` seconds outside the pool, rejoins, then spins: the spin's start and end."""
    distributed.secede()
    time.sleep(pause)
    distributed.rejoin()
    start = time.monotonic()
    while time.monotonic() - start < 0.02:
        pass
    return start, time.monotonic()


def most_at_once(intervals):
    """The largest number of the (start, end) intervals that overlap."""
    edges = sorted([(start, 1) for start, _ in intervals] + [(end, -1) for _, end in intervals])
    running = most = 0
    for _, step in edges:
        running += step
        most = max(most, running)
    return most


@pytest.mark.parametrize("plugin", [False, True], ids=["default", "morvata"])
def test_rejoined_tasks_run_at_most_nthreads_at_once(plugin):
    with distributed.LocalCluster(
        n_workers=1, threads_per_worker=2, processes=False, dashboard_address=":0"
    ) as cluster:
        with distributed.Client(cluster) as client:
            if plugin:
                client.register_plugin(ExecutorPlugin())
            # All seceded at once, then all rejoining: each rejoin waits for a seat.
            intervals = client.gather(client.map(spin_after_rejoining, [0.2] * 12, pure=False))
            # No seat was gained on the way: later tasks, rejoining at once, run two
            # at once, not more. (dask's own pool lets a third in now and then,
            # when a rejoin crosses the thread it starts for a seceded task.)
            later = client.gather(client.map(spin_after_rejoining, [0] * 12, pure=False))
    assert most_at_once(intervals) <= 2
    if plugin:
        assert most_at_once(later) <= 2


def driver(n):
    """Submits `n` tasks from a worker_client and gathers them: the kinds of thread that ran them."""
    with distributed.worker_client() as client:
        return set(client.gather(client.map(thread_kind, range(n), pure=False)))


def thread_kind(_):
    return type(threading.current_thread()).__module__.split(".")[0]


def test_tasks_beside_a_seceded_driver_stay_on_the_executor():
    with distributed.LocalCluster(
        n_workers=1, threads_per_worker=2, processes=False, dashboard_address=":0"
    ) as cluster:
        with distributed.Client(cluster) as client:
            client.register_plugin(ExecutorPlugin())
            beside = client.map(thread_kind, range(50), pure=False)
            assert client.submit(driver, 50, pure=False).result(timeout=WAIT) == {"morvata"}
            assert set(client.gather(beside)) == {"morvata"}


def profiling(dask_worker):
    return "profile" in dask_worker.periodic_callbacks


@pytest.mark.parametrize(
    ("environment", "plugin_profile", "stays_on"),
    [
        (None, None, False),  # off, and logged
        ("True", None, True),  # the user set it in the environment
        (None, True, True),  # or asked the plugin to keep it
        (None, False, False),
    ],
)
def test_the_plugin_turns_the_profiler_off_unless_the_user_set_it(monkeypatch, environment, plugin_profile, stays_on):
    import dask

    if environment is None:
        monkeypatch.delenv("DASK_DISTRIBUTED__WORKER__PROFILE__ENABLED")
    else:
        monkeypatch.setenv("DASK_DISTRIBUTED__WORKER__PROFILE__ENABLED", environment)
    records = []
    handler = logging.Handler()
    handler.emit = records.append
    logger = logging.getLogger("distributed.worker.morvata")
    logger.addHandler(handler)
    # On, but sampling too seldom to ever read a thread's frames here.
    settings = {"distributed.worker.profile.enabled": True, "distributed.worker.profile.interval": "1h"}
    try:
        with dask.config.set(settings):
            with distributed.LocalCluster(
                n_workers=1, threads_per_worker=1, processes=False, dashboard_address=":0"
            ) as cluster:
                with distributed.Client(cluster) as client:
                    assert list(client.run(profiling).values()) == [True]
                    client.register_plugin(ExecutorPlugin(profile=plugin_profile))
                    assert list(client.run(profiling).values()) == [stays_on]
    finally:
        logger.removeHandler(handler)
    logged = [r for r in records if "profiler off" in r.getMessage()]
    assert len(logged) == (0 if stays_on else 1)


def test_a_worker_given_the_executor_directly():
    executor = DaskThreadPoolExecutor(2, thread_name_prefix=PREFIX)
    with distributed.LocalCluster(
        n_workers=1, threads_per_worker=2, processes=False, dashboard_address=":0", executor=executor
    ) as cluster:
        with distributed.Client(cluster) as client:
            assert client.submit(executor_kind, pure=False).result(timeout=WAIT) == ("DaskThreadPoolExecutor", 2, 2)
            assert client.submit(fib, 6).result(timeout=WAIT) == 8
    assert executor._shutdown  # the closing worker shut it down
