"""The runtime module's Capacity: an atomic count that claim() and shed() hold to its size."""

import pytest

from morvata import _morvata_runtime as rt

# (size, the count before, the call, what it returns, the count after)
STEPS = [
    pytest.param(2, 0, "claim", True, 1, id="claim-below"),
    pytest.param(2, 1, "claim", True, 2, id="claim-to-the-size"),
    pytest.param(2, 2, "claim", False, 2, id="claim-at-the-size"),
    pytest.param(2, 3, "claim", False, 3, id="claim-above"),
    pytest.param(2, 3, "shed", True, 2, id="shed-above"),
    pytest.param(2, 2, "shed", False, 2, id="shed-at-the-size"),
    pytest.param(2, 0, "shed", False, 0, id="shed-below"),
    pytest.param(2, 2, "add", None, 3, id="add-past-the-size"),
    pytest.param(2, 1, "done", None, 0, id="done"),
]


@pytest.mark.parametrize("size, before, call, returned, after", STEPS)
def test_each_step_changes_the_count_as_its_rule_says(size, before, call, returned, after):
    c = rt.Capacity(size)
    for _ in range(before):
        c.add()
    assert getattr(c, call)() is returned
    assert (c.count, c.size) == (after, size)


def test_done_at_zero_raises_and_leaves_the_count():
    c = rt.Capacity(1)
    with pytest.raises(RuntimeError, match="negative"):
        c.done()
    assert c.count == 0


@pytest.mark.thread_unsafe
@pytest.mark.parametrize("call, start, wins, end", [("claim", 3, 5, 8), ("shed", 13, 5, 8)])
def test_of_threads_racing_exactly_as_many_win_as_the_size_allows(run_threads, call, start, wins, end):
    # 16 threads try 50 times each at once: claims stop at the size, sheds at it.
    c = rt.Capacity(8)
    for _ in range(start):
        c.add()
    results = run_threads(16, lambda i: sum(getattr(c, call)() for _ in range(50)))
    assert (sum(results), c.count) == (wins, end)
