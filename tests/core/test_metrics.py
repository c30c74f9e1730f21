import pytest

from morvata import _morvata_core as core

U64_MAX = 2**64 - 1
COUNTERS = ["active", "completed", "global_pull", "park", "injection_queue_depth", "remote_schedule"]


def snapshot(m, n):
    return {name: [getattr(m, f"get_{name}")(i) for i in range(n)] for name in COUNTERS}


def zeros(n):
    return {name: [0] * n for name in COUNTERS}


@pytest.mark.parametrize(
    "op, changed",
    [
        (lambda m: m.inc_active(1), {"active": 1}),
        (lambda m: m.dec_active(1), {"active": U64_MAX, "completed": 1}),
        (lambda m: m.inc_global_pull(1), {"global_pull": 1}),
        (lambda m: m.inc_park(1), {"park": 1}),
        (lambda m: m.set_injection_queue_depth(1, 77), {"injection_queue_depth": 77}),
        (lambda m: m.inc_remote_schedule(1), {"remote_schedule": 1}),
    ],
)
def test_each_operation_changes_only_its_counter(op, changed):
    metrics4 = core.AtomicMetrics(4)
    assert op(metrics4) is None
    expected = zeros(4)
    for name, value in changed.items():
        expected[name][1] = value
    assert snapshot(metrics4, 4) == expected


def test_active_wraps_and_completed_counts_dec_calls():
    metrics4 = core.AtomicMetrics(4)
    metrics4.dec_active(2)
    assert metrics4.get_active(2) == U64_MAX
    metrics4.inc_active(2)
    assert metrics4.get_active(2) == 0
    assert metrics4.get_completed(2) == 1


def test_counters_wrap_at_two_to_the_64():
    metrics4 = core.AtomicMetrics(4)
    metrics4.set_injection_queue_depth(0, U64_MAX)
    assert metrics4.get_injection_queue_depth(0) == U64_MAX
    metrics4.set_injection_queue_depth(depth=0, index=0)
    assert metrics4.get_injection_queue_depth(0) == 0


@pytest.mark.parametrize("index", [4, 5, 2**64 - 1])
def test_out_of_range_index_is_ignored(index):
    metrics4 = core.AtomicMetrics(4)
    for name in ["active", "global_pull", "park", "remote_schedule"]:
        assert getattr(metrics4, f"inc_{name}")(index) is None
    assert metrics4.dec_active(index) is None
    assert metrics4.set_injection_queue_depth(index, 5) is None
    for name in COUNTERS:
        assert getattr(metrics4, f"get_{name}")(index) == 0
    assert snapshot(metrics4, 4) == zeros(4)


def test_zero_workers():
    m = core.AtomicMetrics(0)
    m.inc_active(0)
    m.dec_active(0)
    assert all(getattr(m, f"get_{name}")(0) == 0 for name in COUNTERS)


def test_bad_depth_raises_even_for_an_out_of_range_index():
    metrics4 = core.AtomicMetrics(4)
    with pytest.raises(OverflowError) as info:
        metrics4.set_injection_queue_depth(99, -1)
    assert info.value.__notes__ == ["while processing 'depth'"]


@pytest.mark.parametrize("n", [2**57, 2**64 - 1])
def test_capacity_overflow(n):
    with pytest.raises(BaseException) as info:
        core.AtomicMetrics(num_threads=n)
    assert type(info.value).__name__ == "InternalFailure"
    assert info.value.args == ("capacity overflow",)


def test_methods_and_signatures():
    expected = [
        "inc_active",
        "dec_active",
        "get_active",
        "get_completed",
        "inc_global_pull",
        "get_global_pull",
        "inc_park",
        "get_park",
        "set_injection_queue_depth",
        "get_injection_queue_depth",
        "inc_remote_schedule",
        "get_remote_schedule",
    ]
    methods = [name for name, v in vars(core.AtomicMetrics).items() if callable(v) and not name.startswith("__")]
    assert methods == expected
    for name in expected:
        method = getattr(core.AtomicMetrics, name)
        want = "($self, index, depth)" if name.startswith("set_") else "($self, index)"
        assert method.__text_signature__ == want
        assert method.__doc__ is None
    assert core.AtomicMetrics.__text_signature__ == "(num_threads)"
    assert core.AtomicMetrics.__doc__ == ""


@pytest.mark.parametrize("shared", [False, True], ids=["own-index", "shared-index"])
def test_concurrent_updates_sum_exactly(run_threads, shared):
    threads, rounds = 8, 20_000
    m = core.AtomicMetrics(threads)

    def work(i):
        index = 0 if shared else i
        for _ in range(rounds):
            m.inc_active(index)
            m.inc_park(index)
            m.dec_active(index)

    run_threads(threads, work)
    completed = sum(m.get_completed(i) for i in range(threads))
    assert completed == threads * rounds
    assert sum(m.get_park(i) for i in range(threads)) == threads * rounds
    assert all(m.get_active(i) == 0 for i in range(threads))
    if not shared:
        assert [m.get_completed(i) for i in range(threads)] == [rounds] * threads
