"""AtomicMetrics.inc_active from N threads against a builtin C method call."""

from common import Rounds, cores, fmt_rate, fmt_ratio, print_table, scaled, thread_counts, timed_threads
from morvata import AtomicMetrics

CALLS = scaled(1_000_000)


def inc_loop(metrics, index):
    def body():
        inc = metrics.inc_active
        for _ in range(CALLS):
            inc(index)

    return body


def builtin_loop(index):
    def body():
        get = {index: None}.get  # one dict per thread: only the call is measured
        for _ in range(CALLS):
            get(index)

    return body


def main():
    rows = []
    for n in thread_counts(cores()):
        m = AtomicMetrics(n)
        r = Rounds(
            n * CALLS,
            [
                lambda: timed_threads(n, lambda i: inc_loop(m, i)),
                lambda: timed_threads(n, lambda i: inc_loop(m, 0)),
                lambda: timed_threads(n, builtin_loop),
            ],
        )
        rows.append(
            [
                n,
                fmt_rate(r.rate(0)),
                fmt_rate(r.rate(2)),
                fmt_ratio(r.ratio(0, 2)),
                fmt_rate(r.rate(1)),
                fmt_ratio(r.ratio(1, 2)),
            ]
        )
    print_table(
        f"AtomicMetrics.inc_active, {CALLS} calls per thread (goal: own index >= 0.80x dict.get)",
        ["threads", "own index", "dict.get", "ratio", "all on index 0", "ratio"],
        rows,
    )


if __name__ == "__main__":
    main()
