"""dask.distributed and joblib on the executor, against their own thread pools.

dask: a worker's default executor against ``morvata.dask.ExecutorPlugin``'s,
in the client's process and in a worker process, on 5,000 no-op tasks and on
CPU-bound ones. joblib: its threading backend against the "morvata" backend on
20,000 tiny calls and on CPU-bound ones; scikit-learn's cross_val_score and a RandomForest fit on the
"morvata" backend against loky and threading. Contenders take turns; figures
are medians. Skipped when dask.distributed, joblib or scikit-learn is not
installed.
"""

import os
import time

from common import Rounds, cores, fmt_ratio, print_table, scaled

# dask's sampling profiler crashes this interpreter (it reads the frames of
# running threads): off for both contenders, and in the worker processes.
os.environ["DASK_DISTRIBUTED__WORKER__PROFILE__ENABLED"] = "False"


def noop(x):
    return x


def spin(n):
    """CPU-bound: about `n` loop iterations of pure Python."""
    total = 0
    for i in range(n):
        total += i * i
    return total


CPU_CALL = 10_000  # iterations: about a millisecond a call


def workers():
    return max(2, min(8, cores()))


def fmt_per_s(r):
    return f"{r:,.0f}/s"


# ---- dask -----------------------------------------------------------------------


def bench_dask():
    try:
        import distributed
    except ImportError:
        print("\ndask.distributed: not installed (the dask dependency group), skipped")
        return
    import dask

    import morvata.dask

    dask.config.set({"distributed.worker.profile.enabled": False, "distributed.admin.tick.limit": "1h"})
    n = workers()
    tiny, cpu = scaled(5000), scaled(400)
    rows = []
    for processes in (False, True):
        where = "worker process" if processes else "in-process"
        clusters, clients = [], []
        try:
            for plugin in (False, True):
                cluster = distributed.LocalCluster(
                    n_workers=1, threads_per_worker=n, processes=processes, dashboard_address=":0"
                )
                client = distributed.Client(cluster)
                if plugin:
                    client.register_plugin(morvata.dask.ExecutorPlugin())
                clusters.append(cluster)
                clients.append(client)

            def run(client, fn, args):
                def measure():
                    start = time.perf_counter()
                    client.gather(client.map(fn, args, pure=False))
                    return time.perf_counter() - start

                return measure

            for client in clients:  # warm: workers started, functions shipped
                run(client, noop, range(200))()
                run(client, spin, [CPU_CALL] * n)()
            for label, fn, args in (
                (f"{tiny:,} no-op tasks", noop, range(tiny)),
                (f"{cpu} CPU tasks of ~1 ms", spin, [CPU_CALL] * cpu),
            ):
                r = Rounds(len(args), [run(c, fn, args) for c in clients])
                rows.append((where, label, fmt_per_s(r.rate(0)), fmt_per_s(r.rate(1)), fmt_ratio(r.ratio(1, 0))))
        finally:
            for client in clients:
                client.close()
            for cluster in clusters:
                cluster.close()
    print_table(
        f"dask.distributed, one worker of {n} threads: tasks per second",
        ["worker", "workload", "default executor", "morvata", "morvata/default"],
        rows,
    )


# ---- joblib ---------------------------------------------------------------------


def bench_joblib():
    try:
        import joblib
    except ImportError:
        print("\njoblib: not installed (the joblib dependency group), skipped")
        return
    import morvata.joblib  # noqa: F401

    n = workers()

    def run(backend, calls):
        def measure():
            start = time.perf_counter()
            with joblib.parallel_config(backend=backend, n_jobs=n):
                joblib.Parallel()(calls())
            return time.perf_counter() - start

        return measure

    tiny, cpu = scaled(20_000), scaled(2000)
    rows = []
    for label, items, calls in (
        (f"{tiny:,} tiny calls", tiny, lambda: (joblib.delayed(noop)(i) for i in range(tiny))),
        (f"{cpu:,} CPU calls of ~1 ms", cpu, lambda: (joblib.delayed(spin)(CPU_CALL) for _ in range(cpu))),
    ):
        for backend in ("threading", "morvata"):
            run(backend, lambda: (joblib.delayed(noop)(i) for i in range(100)))()  # warm
        r = Rounds(items, [run("threading", calls), run("morvata", calls)])
        rows.append((label, fmt_per_s(r.rate(0)), fmt_per_s(r.rate(1)), fmt_ratio(r.ratio(1, 0))))
    print_table(
        f"joblib, n_jobs={n}: calls per second",
        ["workload", "threading backend", "morvata backend", "morvata/threading"],
        rows,
    )


# ---- scikit-learn on joblib ------------------------------------------------------


def bench_sklearn():
    try:
        import joblib
        from sklearn.datasets import make_classification
        from sklearn.ensemble import RandomForestClassifier
        from sklearn.linear_model import LogisticRegression
        from sklearn.model_selection import cross_val_score
    except ImportError:
        print("\nscikit-learn: not installed (the joblib dependency group), skipped")
        return
    import morvata.joblib  # noqa: F401

    n = workers()
    # Large enough that BLAS would use several threads per call: what
    # oversubscribes the cores unless each worker's pool is limited.
    X, y = make_classification(n_samples=scaled(12_000), n_features=100, random_state=0)
    small_X, small_y = X[: scaled(4000)], y[: scaled(4000)]
    workloads = {
        f"cross_val_score, 5 folds of {len(X) // 5:,}": lambda: cross_val_score(
            LogisticRegression(max_iter=500), X, y, cv=5
        ),
        f"RandomForest fit, 100 trees on {len(small_X):,}": lambda: RandomForestClassifier(
            n_estimators=100, n_jobs=n, random_state=0
        ).fit(small_X, small_y),
    }
    backends = ("loky", "threading", "morvata")

    def run(backend, work):
        def measure():
            with joblib.parallel_config(backend=backend, n_jobs=n):
                start = time.perf_counter()
                work()
                return time.perf_counter() - start

        return measure

    rows = []
    for label, work in workloads.items():
        for backend in backends:  # warm: loky's processes started, the executor's workers parked
            run(backend, work)()
        r = Rounds(1, [run(backend, work) for backend in backends])
        rows.append(
            (
                label,
                *(f"{1 / r.rate(i):.3f} s" for i in range(len(backends))),
                fmt_ratio(r.ratio(2, 0)),
                fmt_ratio(r.ratio(2, 1)),
            )
        )
    print_table(
        f"scikit-learn on joblib, n_jobs={n}: seconds (speed ratios: above 1 is faster)",
        ["workload", "loky", "threading", "morvata", "morvata/loky", "morvata/threading"],
        rows,
    )


def main():
    bench_joblib()
    bench_sklearn()
    bench_dask()


if __name__ == "__main__":
    main()
