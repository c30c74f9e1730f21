"""The demo: every contender renders the same image; the command line refuses bad values."""

import subprocess
import sys

import pytest

from conftest import SANITIZER
from morvata import demo

pytestmark = pytest.mark.thread_unsafe(reason="runs executors and child processes")

SMALL = ["--size", "48", "--tasks", "12", "--max-iter", "40", "--workers", "1,2"]

# The command line is pure Python, and each case starts child interpreters
# (and a process pool): seconds on the release build, minutes instrumented.
command_line = pytest.mark.skipif(
    SANITIZER, reason="child interpreters are slow under a sanitizer; the release run covers it"
)


def run_demo(*args, block=(), timeout=300):
    """Runs the demo in a child interpreter; `block` names modules made unimportable there."""
    code = "import sys\n"
    for name in block:
        code += f"sys.modules[{name!r}] = None\n"
    code += "from morvata.demo import main\nsys.exit(main(sys.argv[1:]))\n"
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=timeout)


def test_every_contender_renders_the_same_tiles():
    tiles = demo.make_tiles(40, 26, 9, 30)
    reference = [demo.render_tile(t) for t in tiles]
    assert sum(len(p) for p in reference) == 40 * 26  # the tiles cover the image exactly
    for name, (_, run) in demo.CONTENDERS.items():
        if name == "processpool" and SANITIZER:
            continue  # instrumented child interpreters take minutes to start
        results, _ = run(tiles, 2, lambda: None)
        assert results == reference, name
    # Inside the set costs the full count (0 here), outside escapes early.
    image = demo.assemble(tiles, reference, 40, 26)
    assert 0 in image and max(image) > 0


@command_line
@pytest.mark.parametrize(
    "args, message",
    [
        (["--workers", "0"], "worker counts must be positive"),
        (["--workers", "two"], "expected worker counts like 1,2,4"),
        (["--size", "-3"], "expected a positive integer"),
        (["--tasks", "x"], "expected a positive integer"),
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
    for option in ("--workers", "--size", "--tasks", "--out", "--no-plot", "--contenders"):
        assert option in proc.stdout


@command_line
def test_without_optional_packages_the_table_is_still_printed():
    proc = run_demo(*SMALL, "--no-plot", block=("tqdm", "matplotlib"))
    assert proc.returncode == 0, proc.stderr
    assert "pip install tqdm matplotlib" in proc.stdout
    assert "morvata Executor.submit" in proc.stdout and "renders identical" in proc.stdout


@pytest.mark.skipif(SANITIZER, reason="the plotting packages are built for the release interpreter")
def test_plot_and_image_are_valid_pngs(tmp_path):
    image_module = pytest.importorskip("PIL.Image")
    pytest.importorskip("matplotlib")
    proc = run_demo(*SMALL, "--out", str(tmp_path))
    assert proc.returncode == 0, proc.stderr
    for name, size in (("mandelbrot.png", (48, 32)), ("speedup.png", None)):
        path = tmp_path / name
        assert path.exists(), proc.stdout
        with image_module.open(path) as im:
            im.verify()
        with image_module.open(path) as im:
            assert im.format == "PNG"
            if size:
                assert im.size == size


def test_a_different_render_fails_loudly(monkeypatch, capsys):
    original = demo.render_tile

    def wrong(job):
        pixels = bytearray(original(job))
        if job[3] == 0 and job[4] == 0:
            pixels[0] ^= 1
        return bytes(pixels)

    monkeypatch.setattr(
        demo, "CONTENDERS", {"serial": ("broken", lambda tiles, n, p: ([wrong(t) for t in tiles], None))}
    )
    assert demo.main([*SMALL, "--no-plot"]) == 1
    assert "rendered a different image" in capsys.readouterr().err
