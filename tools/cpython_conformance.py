"""CPython's own thread-pool executor tests, run with ``morvata.Executor`` in place of ``ThreadPoolExecutor``.

    python tools/cpython_conformance.py [-v] [TEST_NAME_PATTERN ...]      (``make conformance``)

The tests are the interpreter's own ``test.test_concurrent_futures`` package,
run from where the interpreter installed it. Some of them start child
interpreters with ``-I`` (isolated: no PYTHONPATH, no user site directory)
that import the executor by name, so patching this process is not enough.
The run therefore happens in a throwaway virtual environment of the same
interpreter whose site-packages holds one ``.pth`` file: every interpreter
started from it, isolated or not, finds morvata and puts it in place of the
stdlib's class while it starts up, before any test code runs. Before the
tests, the harness proves that a child started with ``-I`` (directly, and
the way the tests start theirs) sees morvata's class.

The tests look the class up as ``concurrent.futures.ThreadPoolExecutor``,
``concurrent.futures.thread.ThreadPoolExecutor`` and, in child interpreters,
by the class's ``__name__`` (``from concurrent.futures import <name>``), so
the class put in place is a subclass of ``Executor`` named
``ThreadPoolExecutor`` that adds nothing.

``test_future`` tests the stdlib's ``Future`` class directly; it runs once as
it is and once more with morvata's ``Future`` in its place. Tests that only
restate a documented difference, or reach into the stdlib's private state,
are skipped by name below, each with its reason. Everything else must pass.
"""

import os
import subprocess
import sys
import sysconfig

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
VENV = os.path.join(ROOT, "build", "conformance-venv")
PTH_NAME = "morvata_dropin.pth"

# The modules of the stdlib's test package that exercise thread pools (or,
# test_future, futures alone). test_deadlock has only process-pool classes
# (crashes while pickling, killed workers): none of it applies to threads,
# and it is loaded only to prove that no thread-pool class was missed.
MODULES = [
    "test_thread_pool",
    "test_wait",
    "test_as_completed",
    "test_shutdown",
    "test_init",
    "test_future",
    "test_deadlock",
]

# Test id (module.Class.method) -> why it does not apply to morvata.Executor.
SKIPS = {
    # The stdlib's future is woken through its _condition; morvata's waiters
    # sleep on an event that only the future's own methods set. These two
    # tests finish a future by writing its private _state under _condition.
    "test_future_morvata.FutureTests.test_result_with_success": (
        "finishes the future by writing its private _state and notifying _condition, which morvata's waiters do "
        "not sleep on"
    ),
    "test_future_morvata.FutureTests.test_exception_with_success": (
        "finishes the future by writing its private _state and notifying _condition, which morvata's waiters do "
        "not sleep on"
    ),
}


def patch():
    """Puts morvata's executor in place of the stdlib's; run by the ``.pth`` file in every interpreter of the venv."""
    import concurrent.futures
    import concurrent.futures.thread

    import morvata

    class ThreadPoolExecutor(morvata.Executor):
        """``morvata.Executor`` under the stdlib's name, which the tests look classes up by."""

    concurrent.futures.thread.ThreadPoolExecutor = ThreadPoolExecutor
    concurrent.futures.ThreadPoolExecutor = ThreadPoolExecutor


# Run in a child started with -I: what it sees under every name the tests use.
PROBE = """if 1:
    import sys, concurrent.futures, concurrent.futures.thread, morvata
    from concurrent.futures import ThreadPoolExecutor
    ex = ThreadPoolExecutor(2)
    f = ex.submit(pow, 2, 10)
    print(sys.flags.isolated, issubclass(ThreadPoolExecutor, morvata.Executor),
          concurrent.futures.thread.ThreadPoolExecutor is ThreadPoolExecutor,
          type(f).__module__, f.result())
    ex.shutdown()
"""
PROBE_EXPECTED = "1 True True morvata._morvata_runtime 1024"


def make_venv():
    """(Re)makes the throwaway venv whose interpreters all start with morvata in place."""
    base = getattr(sys, "_base_executable", sys.executable)
    subprocess.run([base, "-m", "venv", "--without-pip", "--clear", VENV], check=True)
    out = subprocess.run(
        [os.path.join(VENV, "bin", "python"), "-I", "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
        check=True,
        capture_output=True,
        text=True,
    )
    site = out.stdout.strip()
    # The site directory morvata is installed in, as a site directory (its
    # own .pth files run: an editable install's finder is one), and this
    # file's directory, then the patch. Lines are read in order, so the
    # paths are on sys.path by the import.
    installed = sysconfig.get_path("purelib")
    with open(os.path.join(site, PTH_NAME), "w") as f:
        f.write(f"import site; site.addsitedir({installed!r})\n")
        f.write(f"{HERE}\nimport cpython_conformance; cpython_conformance.patch()\n")
    return os.path.join(VENV, "bin", "python")


def prove_isolated_children_patched():
    """Fails unless children started with -I, as the tests start theirs, run morvata's executor."""
    from test.support.script_helper import assert_python_ok

    direct = subprocess.run([sys.executable, "-I", "-c", PROBE], capture_output=True, text=True, timeout=60)
    _, out, err = assert_python_ok("-c", PROBE)
    for how, seen, errors in (("python -I", direct.stdout, direct.stderr), ("assert_python_ok", out.decode(), err)):
        if seen.strip() != PROBE_EXPECTED:
            raise SystemExit(
                f"an isolated child ({how}) does not run morvata's executor: "
                f"printed {seen.strip()!r}, expected {PROBE_EXPECTED!r}\n{errors}"
            )
    print(f"isolated children run morvata's executor: {PROBE_EXPECTED!r} (python -I and assert_python_ok)")


def load_tests(module_name, patterns):
    """The thread-pool (or future) test cases of one of MODULES (or test_future_morvata), with SKIPS applied."""
    import concurrent.futures
    import importlib
    import importlib.util
    import unittest

    import morvata
    from morvata import _compat, _morvata_runtime

    package = "test.test_concurrent_futures"
    util = importlib.import_module(f"{package}.util")
    if not issubclass(util.ThreadPoolMixin.executor_type, morvata.Executor):
        raise SystemExit(f"the tests would run {util.ThreadPoolMixin.executor_type!r}, not morvata's executor")
    assert concurrent.futures.ThreadPoolExecutor is util.ThreadPoolMixin.executor_type

    if module_name == "test_future_morvata":
        # test_future once more, as a module of its own whose Future is morvata's.
        path = importlib.util.find_spec(f"{package}.test_future").origin
        spec = importlib.util.spec_from_file_location(f"{package}.test_future_morvata", path)
        module = importlib.util.module_from_spec(spec)
        sys.modules[spec.name] = module
        spec.loader.exec_module(module)

        def never_called():
            raise AssertionError("a future of these tests is never run")

        def new_future():
            return _morvata_runtime.Task(never_called)

        def create_future(state=_compat.PENDING, exception=None, result=None):
            # The executor's future, brought to `state` through its own methods.
            f = new_future()
            if state == _compat.RUNNING:
                f.set_running_or_notify_cancel()
            elif state in (_compat.CANCELLED, _compat.CANCELLED_AND_NOTIFIED):
                f.cancel()
                if state == _compat.CANCELLED_AND_NOTIFIED:
                    f.set_running_or_notify_cancel()
            elif state == _compat.FINISHED:
                if exception is not None:
                    f.set_exception(exception)
                else:
                    f.set_result(result)
            return f

        module.Future = new_future
        module.create_future = create_future
        for state in ("PENDING", "RUNNING", "CANCELLED", "CANCELLED_AND_NOTIFIED"):
            setattr(module, f"{state}_FUTURE", create_future(getattr(_compat, state)))
        module.EXCEPTION_FUTURE = create_future(_compat.FINISHED, exception=OSError())
        module.SUCCESSFUL_FUTURE = create_future(_compat.FINISHED, result=42)
    else:
        module = importlib.import_module(f"{package}.{module_name}")

    loader = unittest.TestLoader()
    if patterns:
        loader.testNamePatterns = [p if "*" in p else f"*{p}*" for p in patterns]
    cases = []
    for case in iter_cases(loader.loadTestsFromModule(module)):
        cls = type(case)
        if not (module_name.startswith("test_future") or issubclass(cls, util.ThreadPoolMixin)):
            continue  # process and interpreter pools
        if cls.__module__ != module.__name__:
            continue  # a class imported from another module runs there
        if module_name == "test_deadlock":
            raise SystemExit(f"test_deadlock has a thread-pool test now: {case.id()}; run it")
        cases.append(case)
    for case in cases:
        cls, method = type(case), case._testMethodName
        reason = SKIPS.get(f"{module_name}.{cls.__name__}.{method}")
        if reason is not None:
            setattr(cls, method, unittest.skip(reason)(getattr(cls, method)))
    return cases


def test_id(case):
    """module.Class.method, as SKIPS names tests."""
    return f"{type(case).__module__.rsplit('.', 1)[-1]}.{type(case).__name__}.{case._testMethodName}"


def iter_cases(suite):
    import unittest

    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from iter_cases(item)
        else:
            yield item


# A test still running after this many seconds is stuck: its process dumps
# every thread's stack and exits, and the module runs again without it.
TEST_TIMEOUT = 20.0
# A module's whole run, should the per-test deadline not fire.
MODULE_TIMEOUT = 240.0


def run_module(module_name, progress_path, excluded, patterns, verbose):
    """Runs one module's cases (less `excluded`), logging each start and outcome to `progress_path`."""
    import faulthandler
    import unittest

    from test import support

    progress = open(progress_path, "a", buffering=1)

    class Result(unittest.TextTestResult):
        def startTest(self, test):
            progress.write(f"start {test_id(test)}\n")
            faulthandler.dump_traceback_later(TEST_TIMEOUT, exit=True)
            super().startTest(test)

        def stopTest(self, test):
            super().stopTest(test)
            faulthandler.cancel_dump_traceback_later()

        def _outcome(self, test, outcome):
            progress.write(f"{outcome} {test_id(test)}\n")

        def addSuccess(self, test):
            super().addSuccess(test)
            self._outcome(test, "passed")

        def addFailure(self, test, err):
            super().addFailure(test, err)
            self._outcome(test, "failed")

        def addError(self, test, err):
            super().addError(test, err)
            self._outcome(test, "failed")

        def addSkip(self, test, reason):
            super().addSkip(test, reason)
            self._outcome(test, "skipped")

        def addExpectedFailure(self, test, err):
            super().addExpectedFailure(test, err)
            self._outcome(test, "passed")

        def addUnexpectedSuccess(self, test):
            super().addUnexpectedSuccess(test)
            self._outcome(test, "failed")

    cases = [c for c in load_tests(module_name, patterns) if test_id(c) not in excluded]
    runner = unittest.TextTestRunner(verbosity=2 if verbose else 1, stream=sys.stdout, resultclass=Result)
    result = runner.run(unittest.TestSuite(cases))
    # A test that leaves worker threads running is a fault: the stdlib joins
    # its workers at shutdown(wait=True), and the tests' clean-up checks it.
    rc = 0 if result.wasSuccessful() else 1
    progress.write("finished\n")
    if support.environment_altered:
        progress.write("altered\n")
        print("FAILED: a test left threads running (see the warnings above)")
        rc = 1
    # Threads a failed test left blocked would hold the exit (the executor
    # joins its workers there): every outcome is recorded, so leave now.
    sys.stdout.flush()
    sys.stderr.flush()
    progress.close()
    os._exit(rc)


def supervise(module_name, argv):
    """Runs one module in child processes until every case has run; a stuck case is a failure and left out.

    Returns (outcomes: {test id: passed/failed/skipped/hung}, output text, environment altered).
    """
    import tempfile

    outcomes, output, excluded, altered = {}, [], (), False
    while True:
        with tempfile.NamedTemporaryFile("r", prefix=f"{module_name}-", suffix=".progress") as progress:
            cmd = [sys.executable, os.path.abspath(__file__), "--module", module_name, progress.name, *argv]
            if excluded:
                cmd[5:5] = ["--exclude", ",".join(excluded)]
            try:
                proc = subprocess.run(
                    cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=MODULE_TIMEOUT
                )
                output.append(proc.stdout)
            except subprocess.TimeoutExpired as e:
                out = e.stdout.decode(errors="replace") if isinstance(e.stdout, bytes) else e.stdout or ""
                output.append(f"{out}\nKILLED: the module ran longer than {MODULE_TIMEOUT:.0f} s\n")
                outcomes[f"{module_name} (the process)"] = "hung"
                return outcomes, "".join(output), altered
            started, finished = None, False
            for line in progress.read().splitlines():
                word, _, name = line.partition(" ")
                if word == "start":
                    started = name
                elif word == "altered":
                    altered = True
                elif word == "finished":
                    finished = True
                else:
                    outcomes[name] = word
        if finished:
            if proc.returncode != 0 and not any(v in ("failed", "hung") for v in outcomes.values()) and not altered:
                outcomes[f"{module_name} (the process)"] = "failed"
            return outcomes, "".join(output), altered
        if started is None:
            outcomes[f"{module_name} (the process)"] = "failed"  # died before its first test
            return outcomes, "".join(output), altered
        # The process ended (its deadline fired) in `started` or in its
        # clean-up: that test is stuck unless it was recorded; the rest
        # runs again, without what already ran.
        if started not in outcomes:
            outcomes[started] = "hung"
        output.append(f"\nSTUCK: {started} did not finish in {TEST_TIMEOUT:.0f} s; running the rest without it\n")
        excluded = sorted({*outcomes, started})


def run(argv):
    """In the venv: the proof, then every module in a process of its own, side by side."""
    from threading import Lock, Thread

    prove_isolated_children_patched()
    names = [*MODULES, "test_future_morvata"]
    results = {}
    printing = Lock()

    def one(name):
        results[name] = supervise(name, argv)
        with printing:  # each module's output as it finishes
            print(f"\n===== {name}\n{results[name][1].rstrip()}", flush=True)

    threads = [Thread(target=one, args=(n,)) for n in names]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    counts = {"passed": 0, "failed": 0, "skipped": 0, "hung": 0}
    bad = []
    for name in names:
        outcomes, _, altered = results[name]
        for test, outcome in sorted(outcomes.items()):
            counts[outcome] += 1
            if outcome in ("failed", "hung"):
                bad.append(f"{outcome}: {test}")
        if altered:
            bad.append(f"left threads running: {name}")
    if not argv:
        ran = set().union(*(results[n][0] for n in names))
        bad += [f"a skip names no test: {test}" for test in sorted(set(SKIPS) - ran)]
    print()
    for line in bad:
        print(line)
    failed = counts["failed"] + counts["hung"]
    print(f"conformance: {counts['passed']} passed, {failed} failed, {counts['skipped']} skipped")
    return 1 if bad or not counts["passed"] else 0


def main(argv):
    if "cpython_conformance" not in sys.modules:  # imported by the venv's .pth file at start-up
        python = make_venv()
        env = dict(os.environ)
        env.pop("PYTHONPATH", None)
        return subprocess.run([python, os.path.abspath(__file__), *argv], env=env).returncode
    if argv[:1] == ["--module"]:
        module_name, progress_path, argv = argv[1], argv[2], argv[3:]
        excluded = set()
        if argv[:1] == ["--exclude"]:
            excluded, argv = set(argv[1].split(",")), argv[2:]
        verbose = "-v" in argv
        return run_module(module_name, progress_path, excluded, [a for a in argv if a != "-v"], verbose)
    return run(argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
