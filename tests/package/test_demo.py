"""The demo: every contender renders the same image, the recursive render matches, the command line behaves."""

import ast
import concurrent.futures as cf
import importlib.metadata
import multiprocessing
import pathlib
import re
import subprocess
import sys
import threading
import time

import pytest

from morvata import Executor
from morvata.demo import cli, contenders, recursive, workload
from morvata.demo.warm import warm_up
from support import SANITIZER

pytestmark = pytest.mark.thread_unsafe(reason="runs executors and child processes")

WIDTH, HEIGHT, MAX_ITER = 40, 32, 30

# The command line is pure Python, and each case starts child interpreters
# (and a process pool): seconds on the release build, minutes instrumented.
command_line = pytest.mark.skipif(
    SANITIZER, reason="child interpreters are slow under a sanitizer; the release run covers it"
)


def run_demo(*args, block=(), timeout=120):
    """Runs the demo in a child interpreter; `block` names modules made unimportable there."""
    code = "import sys\n"
    for name in block:
        code += f"sys.modules[{name!r}] = None\n"
    code += "from morvata.demo.cli import main\nsys.exit(main(sys.argv[1:]))\n"
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=timeout)


@pytest.fixture(scope="module")
def image():
    return workload.render_tile((WIDTH, HEIGHT, MAX_ITER, 0, 0, WIDTH, HEIGHT))


@pytest.mark.parametrize("side", [1, 3, 7, 64])
def test_tiles_cover_the_image_exactly(side, image):
    tiles = workload.make_tiles(WIDTH, HEIGHT, side, MAX_ITER)
    pixels = [workload.render_tile(t) for t in tiles]
    assert workload.assemble(tiles, pixels, WIDTH, HEIGHT) == image
    # Inside the set costs the full count (0 here), outside escapes early.
    assert 0 in image and max(image) > 0


@pytest.mark.parametrize("name", [n for n in contenders.CONTENDERS if not (n == "processpool" and SANITIZER)])
def test_every_contender_renders_the_same_tiles_cold_and_warm(name):
    tiles = workload.make_tiles(WIDTH, HEIGHT, 2, MAX_ITER)
    reference = [workload.render_tile(t) for t in tiles]
    contender = contenders.CONTENDERS[name](3)
    try:
        assert contender.render(tiles) == reference
        time.sleep(0.2)  # the workers park
        assert contender.render(tiles) == reference
        assert contender.render(tiles[:5]) == reference[:5]
    finally:
        contender.close()


class LateStart(contenders.StaticSplit):
    """Threads that start running only after the first renders were asked for."""

    def run(self, i, job):
        time.sleep(0.2)
        super().run(i, job)


def test_static_split_threads_that_start_late_take_every_render_in_turn():
    tiles = workload.make_tiles(WIDTH, HEIGHT, 2, MAX_ITER)
    reference = [workload.render_tile(t) for t in tiles]
    contender = LateStart(3)
    renders = []
    # Rendered on a thread of its own, so that a thread waiting on the wrong
    # render fails the test instead of hanging it.
    asker = threading.Thread(target=lambda: renders.extend(contender.render(tiles) for _ in range(3)), daemon=True)
    asker.start()
    asker.join(timeout=30)
    assert renders == [reference] * 3
    contender.close()


@pytest.mark.parametrize("width, max_iter", [(40, 30), (60, 64), (97, 20)])
def test_recursive_render_equals_the_plain_render(width, max_iter):
    height = width * 4 // 5
    job = (width, height, max_iter, 0, 0, width, height)
    assert recursive.subdivide_serially(job) == workload.render_tile(job)


@pytest.mark.parametrize("workers", [1, 2, 4])
def test_recursive_render_on_executor_completes_and_matches(workers, image):
    job = (WIDTH, HEIGHT, MAX_ITER, 0, 0, WIDTH, HEIGHT)
    with Executor(workers) as ex:
        warm_up(ex, workers)
        nested = recursive.Nested(ex)
        first = nested.render(job, stall=3.0)
        time.sleep(0.2)  # warm: the workers park, then the nested calls start them again
        assert nested.render(job, stall=3.0) == first == image


@pytest.mark.parametrize("workers", [1, 3])
def test_a_stuck_recursive_render_is_abandoned_and_its_threads_end(workers):
    # On a ThreadPoolExecutor every worker ends up waiting on calls queued behind it.
    pool = cf.ThreadPoolExecutor(workers, thread_name_prefix="stuck-render")
    nested = recursive.Nested(pool)
    start = time.monotonic()
    with pytest.raises(recursive.Abandoned):
        nested.render((WIDTH, HEIGHT, MAX_ITER, 0, 0, WIDTH, HEIGHT), stall=0.5)
    assert time.monotonic() - start < 20
    pool.shutdown(wait=False, cancel_futures=True)
    for t in threading.enumerate():
        if t.name.startswith("stuck-render"):
            t.join(timeout=20)
            assert not t.is_alive(), "a worker is still waiting"


@command_line
@pytest.mark.parametrize("workers", [1, 3])
def test_threadpool_attempt_reports_its_deadlock_from_a_child(workers):
    start = time.monotonic()
    children = recursive.start_children([workers], WIDTH, HEIGHT, MAX_ITER, 5.0)
    report = recursive.collect_child(children[workers], time.monotonic() + 60)
    assert report["status"] == "deadlock", report
    assert report["blocked"] == workers and report["queued"] > 0
    assert time.monotonic() - start < 30


@command_line
@pytest.mark.parametrize(
    "args, message",
    [
        (["--workers", "0"], "worker counts must be positive"),
        (["--workers", "two"], "expected worker counts like 1,2,4"),
        (["--sweep", "1,x"], "expected tile sides like 1,2,4"),
        (["--size", "-3"], "expected a positive number"),
        (["--tile", "0"], "expected a positive number"),
        (["--runs", "x"], "expected a positive number"),
        (["--min-time", "-1"], "expected a number of seconds >= 0"),
        (["--contenders", "serial,gpu"], "unknown contender gpu"),
        (["--nonsense"], "unrecognized arguments"),
    ],
)
def test_bad_options_give_one_line_and_status_2(args, message):
    proc = run_demo(*args)
    assert proc.returncode == 2
    assert proc.stderr.count("\n") == 1 and message in proc.stderr
    assert "Traceback" not in proc.stderr


@command_line
def test_help_says_what_each_option_does():
    proc = run_demo("--help")
    assert proc.returncode == 0
    for option in ("--workers", "--size", "--tile", "--sweep", "--runs", "--min-time", "--quick", "--no-plot"):
        assert option in proc.stdout


@pytest.fixture(scope="module")
def quick_run(tmp_path_factory):
    out = tmp_path_factory.mktemp("demo-out")
    proc = run_demo("--quick", "--out", str(out))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout, out


@pytest.mark.slow  # the quick run takes seconds
@command_line
@pytest.mark.parametrize(
    "expected",
    [
        "Each figure is the median of 3 runs",
        "cores, load average",
        "each speedup is against the one-thread\n render of its own group",
        "Task-size sweep at 2 workers",
        "threads, static split",
        "one thread: ",
        "it differs from the plain render in 0 of",
        "ThreadPoolExecutor(1): deadlocked",
        "ThreadPoolExecutor(2): deadlocked",
        "timed renders identical to the one-thread render",
    ],
)
def test_quick_run_prints_its_tables(quick_run, expected):
    assert expected in quick_run[0]


@pytest.mark.slow  # the quick run takes seconds
@command_line
@pytest.mark.parametrize(
    "first, columns",
    [
        ("contender", ["workers", "per render", "renders/run", "vs one thread", "vs ThreadPoolExecutor"]),
        ("tiles", ["tasks", "per task", *(c.label for n, c in contenders.CONTENDERS.items() if n != "serial")]),
        ("executor", ["workers", "per render", "vs one thread", "per worker", "spare workers"]),
    ],
)
def test_quick_run_tables_have_their_columns(quick_run, first, columns):
    headers = [re.split(r"\s{2,}", line.strip()) for line in quick_run[0].splitlines() if line.startswith(first + " ")]
    assert headers == [[first, *columns]]


@pytest.mark.slow  # the quick run takes seconds
@command_line
def test_quick_run_has_a_row_per_contender_and_worker_count(quick_run):
    lines = quick_run[0].splitlines()
    for name in contenders.CONTENDERS:
        label = contenders.CONTENDERS[name].label
        counts = [1] if name == "serial" else [1, 2]
        for n in counts:
            assert any(line.startswith(label) and line.split()[len(label.split())] == str(n) for line in lines), label
    for n in (1, 2):
        assert any(line.split()[:2] == ["Executor", str(n)] for line in lines)


@pytest.mark.slow  # the quick run takes seconds
@pytest.mark.skipif(SANITIZER, reason="the plotting packages are built for the release interpreter")
def test_quick_run_writes_the_image_and_the_plots(quick_run):
    image_module = pytest.importorskip("PIL.Image")
    pytest.importorskip("matplotlib")
    _, out = quick_run
    for name, size in (("mandelbrot.png", (60, 48)), ("speedup.png", None)):
        path = out / name
        assert path.exists()
        with image_module.open(path) as im:
            im.verify()
        with image_module.open(path) as im:
            assert im.format == "PNG"
            if size:
                assert im.size == size
            else:
                assert im.size[0] > 1.8 * im.size[1]  # two panels side by side
                assert im.size[0] > 2.5 * im.size[1]  # and the recursive render's beside them


@command_line
def test_without_optional_packages_and_plots_the_tables_are_still_printed(tmp_path):
    proc = run_demo(
        "--quick",
        "--no-plot",
        "--no-recursive",
        "--contenders",
        "serial,map",
        "--out",
        str(tmp_path / "out"),
        block=("tqdm", "matplotlib"),
    )
    assert proc.returncode == 0, proc.stderr
    assert "pip install tqdm matplotlib" in proc.stdout and "pip install '.[demo]'" in proc.stdout
    assert "--no-plot: writing neither mandelbrot.png nor speedup.png" in proc.stdout
    assert "Executor.map" in proc.stdout and "renders identical" in proc.stdout
    assert not (tmp_path / "out").exists()


class Broken(contenders.Serial):
    label = "broken"

    def render(self, tiles):
        pixels = super().render(tiles)
        pixels[-1] = bytes(b ^ 1 for b in pixels[-1])
        return pixels


def test_a_different_render_fails_loudly(monkeypatch, capsys):
    monkeypatch.setitem(contenders.CONTENDERS, "broken", Broken)
    assert cli.main(["--quick", "--no-plot", "--no-recursive", "--contenders", "serial,broken"]) == 1
    assert "broken rendered a different image" in capsys.readouterr().err


def no_bar(label, total):
    return (lambda name: None), (lambda: None)


def test_every_group_measures_its_own_one_thread_baseline():
    args = cli.parse_args(["--quick", "--contenders", "serial,map", "--workers", "1,2,3", "--sweep", "2,8"])
    width, height = args.size, args.size * 4 // 5
    image = workload.render_tile((width, height, args.max_iter, 0, 0, width, height))
    figures = cli.flat_renders(args, cli.cut(args, width, height, image), no_bar)
    groups = {(n, side) for _, n, side in figures}
    assert groups == {(1, 2), (2, 2), (3, 2), (3, 8)}
    for n, side in groups:
        assert figures["serial", n, side].renders == args.runs
        assert figures["map", n, side].renders == args.runs


POOLS = [
    pytest.param(Executor, id="Executor"),
    pytest.param(cf.ThreadPoolExecutor, id="ThreadPoolExecutor"),
    pytest.param(
        cf.ProcessPoolExecutor,
        id="ProcessPoolExecutor",
        marks=pytest.mark.skipif(SANITIZER, reason="child interpreters are slow under a sanitizer"),
    ),
]


def workers_seen(pool):
    """The pool's workers as the process sees them: its threads (by their names' prefix) or its child processes."""
    if isinstance(pool, cf.ProcessPoolExecutor):
        return {p.pid for p in multiprocessing.active_children()}
    return {t for t in threading.enumerate() if t.name.startswith("warm-test")}


@pytest.mark.parametrize("make", POOLS)
@pytest.mark.parametrize("n, max_workers", [(1, 1), (3, 3), (2, 4)])
def test_warm_up_starts_n_distinct_workers_and_lets_them_park(make, n, max_workers):
    kwargs = {} if make is cf.ProcessPoolExecutor else {"thread_name_prefix": "warm-test"}
    with make(max_workers, **kwargs) as pool:
        before = workers_seen(pool)
        for calls in (n, 2 * n):  # the second time, with the workers there
            warm_up(pool, n)
            started = workers_seen(pool) - before
            assert n <= len(started) <= max_workers
            if isinstance(pool, Executor):
                stats = pool.stats()
                ran = [w for w in stats.workers if w.tasks_run]
                assert stats.running == 0 and stats.tasks_run == calls and len(ran) >= n
                assert all(w.sleeps >= 1 for w in ran)
        assert pool.submit(sum, [1, 2]).result(timeout=30) == 3


@pytest.mark.parametrize("make", POOLS[:2])
def test_warm_up_of_more_workers_than_the_pool_has_times_out_and_leaves_it_usable(make):
    with make(2) as pool:
        start = time.monotonic()
        with pytest.raises(TimeoutError, match="3 calls did not run at once"):
            warm_up(pool, 3, timeout=0.5)
        assert time.monotonic() - start < 5
        assert pool.submit(sum, [1, 2]).result(timeout=30) == 3


# What the demo may use that begins with an underscore: documented functions.
DOCUMENTED = {("sys", "_is_gil_enabled"), ("os", "_exit")}


def private_uses(path):
    tree = ast.parse(path.read_text(), str(path))
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom):
            names = [*(node.module or "").split("."), *(alias.name for alias in node.names)]
            yield from (f"import {name}" for name in names if name.startswith("_") and name != "__future__")
        elif isinstance(node, ast.Import):
            yield from (f"import {a.name}" for a in node.names if any(p.startswith("_") for p in a.name.split(".")))
        elif isinstance(node, ast.Attribute) and node.attr.startswith("_") and not node.attr.startswith("__"):
            owner = node.value.id if isinstance(node.value, ast.Name) else None
            if owner != "self" and (owner, node.attr) not in DOCUMENTED:
                yield f"{ast.unparse(node)}"


def test_the_demo_uses_the_public_api_only():
    modules = sorted(pathlib.Path(workload.__file__).parent.glob("*.py"))
    assert {m.name for m in modules} >= {"__init__.py", "__main__.py", "cli.py", "workload.py", "recursive.py"}
    assert {m.name: list(private_uses(m)) for m in modules} == {m.name: [] for m in modules}


def test_the_script_entry_runs_the_demos_main():
    (entry,) = importlib.metadata.entry_points(group="console_scripts", name="morvata-demo")
    assert entry.load() is cli.main
