"""The demo: every contender renders the same image, the recursive render matches, the command line behaves."""

import concurrent.futures as cf
import re
import subprocess
import sys
import threading
import time

import pytest

from morvata import Executor, demo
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
    code += "from morvata.demo import main\nsys.exit(main(sys.argv[1:]))\n"
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=timeout)


@pytest.fixture(scope="module")
def image():
    return demo.render_tile((WIDTH, HEIGHT, MAX_ITER, 0, 0, WIDTH, HEIGHT))


@pytest.mark.parametrize("side", [1, 3, 7, 64])
def test_tiles_cover_the_image_exactly(side, image):
    tiles = demo.make_tiles(WIDTH, HEIGHT, side, MAX_ITER)
    pixels = [demo.render_tile(t) for t in tiles]
    assert demo.assemble(tiles, pixels, WIDTH, HEIGHT) == image
    # Inside the set costs the full count (0 here), outside escapes early.
    assert 0 in image and max(image) > 0


@pytest.mark.parametrize("name", [n for n in demo.CONTENDERS if not (n == "processpool" and SANITIZER)])
def test_every_contender_renders_the_same_tiles_cold_and_warm(name):
    tiles = demo.make_tiles(WIDTH, HEIGHT, 2, MAX_ITER)
    reference = [demo.render_tile(t) for t in tiles]
    contender = demo.CONTENDERS[name](3)
    try:
        assert contender.render(tiles) == reference
        time.sleep(0.2)  # the workers park
        assert contender.render(tiles) == reference
        assert contender.render(tiles[:5]) == reference[:5]
    finally:
        contender.close()


class LateStart(demo.StaticSplit):
    """Threads that start running only after the first renders were asked for."""

    def run(self, i, job):
        time.sleep(0.2)
        super().run(i, job)


def test_static_split_threads_that_start_late_take_every_render_in_turn():
    tiles = demo.make_tiles(WIDTH, HEIGHT, 2, MAX_ITER)
    reference = [demo.render_tile(t) for t in tiles]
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
    assert demo.subdivide_serially(job) == demo.render_tile(job)


@pytest.mark.parametrize("workers", [1, 2, 4])
def test_recursive_render_on_executor_completes_and_matches(workers, image):
    job = (WIDTH, HEIGHT, MAX_ITER, 0, 0, WIDTH, HEIGHT)
    with Executor(workers) as ex:
        demo.start_workers(ex, workers)
        nested = demo.Nested(ex)
        first = nested.render(job, stall=3.0)
        time.sleep(0.2)  # warm: the workers park, then the nested calls start them again
        assert nested.render(job, stall=3.0) == first == image


@pytest.mark.parametrize("workers", [1, 3])
def test_a_stuck_recursive_render_is_abandoned_and_its_threads_end(workers):
    # On a ThreadPoolExecutor every worker ends up waiting on calls queued behind it.
    pool = cf.ThreadPoolExecutor(workers, thread_name_prefix="stuck-render")
    nested = demo.Nested(pool)
    start = time.monotonic()
    with pytest.raises(demo.Abandoned):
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
    children = demo.start_recursive_children([workers], WIDTH, HEIGHT, MAX_ITER, 5.0)
    report = demo.collect_recursive_child(children[workers], time.monotonic() + 60)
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


@command_line
@pytest.mark.parametrize(
    "expected",
    [
        "Each figure is the median of 3 runs",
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


@command_line
@pytest.mark.parametrize(
    "first, columns",
    [
        ("contender", ["workers", "per render", "renders/run", "vs one thread", "vs ThreadPoolExecutor"]),
        ("tiles", ["tasks", "per task", *(c.label for n, c in demo.CONTENDERS.items() if n != "serial")]),
        ("executor", ["workers", "per render", "vs one thread", "per worker", "calls run in place"]),
    ],
)
def test_quick_run_tables_have_their_columns(quick_run, first, columns):
    headers = [re.split(r"\s{2,}", line.strip()) for line in quick_run[0].splitlines() if line.startswith(first + " ")]
    assert headers == [[first, *columns]]


@command_line
def test_quick_run_has_a_row_per_contender_and_worker_count(quick_run):
    lines = quick_run[0].splitlines()
    for name in demo.CONTENDERS:
        label = demo.CONTENDERS[name].label
        counts = [1] if name == "serial" else [1, 2]
        for n in counts:
            assert any(line.startswith(label) and line.split()[len(label.split())] == str(n) for line in lines), label
    for n in (1, 2):
        assert any(line.split()[:2] == ["Executor", str(n)] for line in lines)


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


class Broken(demo.Serial):
    label = "broken"

    def render(self, tiles):
        pixels = super().render(tiles)
        pixels[-1] = bytes(b ^ 1 for b in pixels[-1])
        return pixels


def test_a_different_render_fails_loudly(monkeypatch, capsys):
    monkeypatch.setitem(demo.CONTENDERS, "broken", Broken)
    assert demo.main(["--quick", "--no-plot", "--no-recursive", "--contenders", "serial,broken"]) == 1
    assert "broken rendered a different image" in capsys.readouterr().err
