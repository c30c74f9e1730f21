"""Runs one pytest command as several processes at once, each with a share of the tests.

    tools/shards.py [-j N] [--fork [--after FILE]] [--collected FILE] [--times FILE] [--record] -- COMMAND...

COMMAND is a pytest command line (``env VAR=... python -m pytest ARGS``), run
with this module loaded as a pytest plugin (``-p shards``). N copies of it run
at once (N: the cores this process may run on), each told its number; each
collects the same tests, keeps its own share and deselects the rest. The
shares are dealt from the durations in FILE (a test's setup, call and
teardown, measured in an earlier run): longest first, each test to the share
with the least time so far, so that no copy runs much longer than the others.
A test not in FILE counts as the median of those that are. The tests of a
share run in the order pytest collected them.

With --fork, COMMAND is started once: it collects the tests, then forks the N
copies, which go on from there with their shares, and waits for them. An
instrumented interpreter takes minutes to import pytest and collect the suite;
so that is done once, not N times. The process must have no thread but its
main one at the fork, and its output must not be captured (``-s``): each copy
writes to a file of its own from the fork on. With --after, the copies are
forked only once FILE exists: CI collects while the steps before this one
still run, and starts the tests when they are done. With --collected, FILE is
made once the tests are collected: on few cores CI collects beside the steps
that time nothing, and waits for it before the steps that do.

Each copy's output is printed when it ends, with its time and exit status.
The exit status is the first failing copy's; a copy that was dealt no test
(pytest's status 5) fails only if none was dealt any. The last line adds up
the copies' counts. With --record, FILE is rewritten with the durations this
run measured, kept for the tests it did not run.

The tests see how many copies share the cores (MORVATA_TEST_SHARDS), and
scale their deadlines to it (tests/support.py).
"""

import argparse
import faulthandler
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

import pytest

SHARD = "MORVATA_SHARD"  # "index/count" of this copy
FORK = "MORVATA_SHARD_FORK"  # the number of copies to fork once the tests are collected
AFTER = "MORVATA_SHARD_AFTER"  # a file whose existence lets the forks go ahead
COLLECTED = "MORVATA_SHARD_COLLECTED"  # a file made once the tests are collected
TIMES = "MORVATA_SHARD_TIMES"  # the durations to deal by
SCRATCH = "MORVATA_SHARD_SCRATCH"  # the directory of the copies' outputs and measured durations
RECORD = "MORVATA_SHARD_RECORD"  # set: each copy writes the durations it measured to SCRATCH
SHARDS = "MORVATA_TEST_SHARDS"  # how many copies share the cores, for the tests' deadlines


def _output(scratch, index):
    return os.path.join(scratch, f"{index}.out")


def _measured_file(scratch, index):
    return os.path.join(scratch, f"{index}.json")


# ---- the plugin, in each copy ------------------------------------------------


def _load(path):
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        return {}
    return json.loads(text) if text.strip() else {}


def deal(nodeids, times, count):
    """The share index of each test: longest first, to the share with the least time so far."""
    default = statistics.median(times.values()) if times else 1.0
    loads = [0.0] * count
    share = {}
    for nodeid in sorted(nodeids, key=lambda n: (-times.get(n, default), n)):
        least = min(range(count), key=loads.__getitem__)
        loads[least] += times.get(nodeid, default)
        share[nodeid] = least
    return share


def _fork(config):
    """Forks the copies; returns in each of them, with its number set. The parent waits for them and exits."""
    count = int(os.environ.pop(FORK))
    scratch = os.environ[SCRATCH]
    threads = os.listdir("/proc/self/task")
    if len(threads) != 1:
        raise pytest.UsageError(f"shards: cannot fork the copies: {len(threads)} threads run after the collection")
    if config.getoption("capture") != "no":
        raise pytest.UsageError("shards: forked copies need their output uncaptured (-s)")
    if AFTER in os.environ:
        print(f"shards: collected; the tests start once {os.environ[AFTER]} exists", flush=True)
        while not os.path.exists(os.environ[AFTER]):
            time.sleep(0.5)
    sys.stdout.flush()
    sys.stderr.flush()
    running = {}
    try:
        for index in range(count):
            pid = os.fork()
            if pid == 0:
                running.clear()  # the parent's: this copy waits for none of them
                fd = os.open(_output(scratch, index), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
                os.dup2(fd, 1)
                os.dup2(fd, 2)
                os.close(fd)
                if faulthandler.is_enabled():  # a crash's traceback goes with this copy's output
                    faulthandler.enable(file=sys.stderr, all_threads=True)
                os.environ[SHARD] = f"{index}/{count}"
                return
            running[pid] = (index, None)
        status = report(running, count, scratch)
    finally:
        if running:  # the parent, stopped while copies ran
            for pid in running:
                os.kill(pid, 9)
            for pid in running:
                os.waitpid(pid, 0)
    sys.stdout.flush()
    os._exit(status)


@pytest.hookimpl(trylast=True)  # after the selection by -m, -k and the plugins
def pytest_collection_modifyitems(config, items):
    if COLLECTED in os.environ:
        open(os.environ.pop(COLLECTED), "w").close()
    if FORK in os.environ:
        _fork(config)
    if SHARD not in os.environ:
        return
    index, count = map(int, os.environ[SHARD].split("/"))
    share = deal([item.nodeid for item in items], _load(os.environ[TIMES]), count)
    mine = [item for item in items if share[item.nodeid] == index]
    config.hook.pytest_deselected(items=[item for item in items if share[item.nodeid] != index])
    items[:] = mine


_measured = {}


def pytest_runtest_logreport(report):
    _measured[report.nodeid] = _measured.get(report.nodeid, 0.0) + report.duration


def pytest_sessionfinish(session):
    if RECORD in os.environ and SHARD in os.environ:
        index = int(os.environ[SHARD].split("/")[0])
        with open(_measured_file(os.environ[SCRATCH], index), "w") as f:
            json.dump(_measured, f)


# ---- the runner --------------------------------------------------------------

# The counts on pytest's closing line ("3 failed, 10 passed, 1 skipped in 2.00s").
_COUNT = re.compile(r"(\d+) (passed|failed|skipped|deselected|xfailed|xpassed|errors?|warnings?)\b")


def closing_counts(output):
    """The counts of the last closing line in a pytest run's output."""
    for line in reversed(output.splitlines()):
        if line.startswith("=") and " in " in line and _COUNT.search(line):
            counts = {}
            for n, what in _COUNT.findall(line):
                what = {"error": "errors", "warning": "warnings"}.get(what, what)
                counts[what] = counts.get(what, 0) + int(n)
            return counts
    return {}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-j", "--jobs", type=int, help="copies at once (default: the cores, over --cores-each)")
    parser.add_argument("--cores-each", type=int, default=1, help="cores to count for each copy (default 1)")
    parser.add_argument("--fork", action="store_true", help="collect once, then fork the copies")
    parser.add_argument("--after", metavar="FILE", help="with --fork: fork the copies once FILE exists")
    parser.add_argument("--collected", metavar="FILE", help="make FILE once the tests are collected")
    parser.add_argument("--times", default=os.devnull, help="the durations to deal by (JSON: node id to seconds)")
    parser.add_argument("--record", action="store_true", help="rewrite --times with the durations measured")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command")
    jobs = args.jobs if args.jobs is not None else len(os.sched_getaffinity(0)) // max(1, args.cores_each)
    count = max(1, jobs)
    here = os.path.dirname(os.path.abspath(__file__))
    command = [*command, "-p", "shards"]

    with tempfile.TemporaryDirectory(prefix="shards-") as scratch:
        env = dict(os.environ)
        env.update({TIMES: os.path.abspath(args.times), SCRATCH: scratch, SHARDS: str(count)})
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [here, env.get("PYTHONPATH")]))
        if args.record:
            env[RECORD] = "1"
        if args.after:
            env[AFTER] = os.path.abspath(args.after)
        if args.collected:
            env[COLLECTED] = os.path.abspath(args.collected)

        if count == 1:  # one copy: its output as it comes
            status = subprocess.call(command, env=env | {SHARD: "0/1"})
        elif args.fork:
            status = subprocess.call(command, env=env | {FORK: str(count)})
        else:
            running = {}
            try:
                for index in range(count):
                    with open(_output(scratch, index), "w") as out:
                        proc = subprocess.Popen(
                            command, env=env | {SHARD: f"{index}/{count}"}, stdout=out, stderr=subprocess.STDOUT
                        )
                    running[proc.pid] = (index, proc)
                status = report(running, count, scratch)
            finally:
                for _, proc in running.values():
                    proc.kill()
                    proc.wait()

        if args.record:
            times = _load(args.times) if args.times != os.devnull else {}
            for index in range(count):
                times.update({k: round(v, 2) for k, v in _load(_measured_file(scratch, index)).items()})
            with open(args.times, "w") as f:
                json.dump(dict(sorted(times.items())), f, indent=0)
                f.write("\n")
    return status


def report(running, count, scratch):
    """Waits for the copies (pid: (index, Popen or None)), taking each from `running` as it ends.

    Prints each one's output when it ends and the counts of all of them; returns the exit status.
    """
    start = time.monotonic()
    status, totals, ran_any = 0, {}, False
    while running:
        pid, wait_status = os.wait()
        if pid not in running:
            continue
        index, proc = running.pop(pid)
        code = os.waitstatus_to_exitcode(wait_status)
        if proc is not None:
            proc.returncode = code
        with open(_output(scratch, index)) as out:
            output = out.read()
        for what, n in closing_counts(output).items():
            totals[what] = totals.get(what, 0) + n
        took = time.monotonic() - start
        name = f"shard {index + 1}/{count}"
        if code == 5:  # dealt no test
            print(f"=== {name}: no test dealt to it ({took:.0f} s)", flush=True)
            continue
        ran_any = True
        print(f"=== {name}", flush=True)
        sys.stdout.write(output)
        print(f"=== {name}: exit status {code} after {took:.0f} s", flush=True)
        if code and not status:
            status = code

    print(f"=== {count} shards in {time.monotonic() - start:.0f} s")
    counts = ", ".join(f"{totals.get(what, 0)} {what}" for what in ("passed", "failed"))
    extra = "".join(f", {totals[what]} {what}" for what in ("skipped", "errors") if totals.get(what))
    print(f"shards: {counts}{extra}", flush=True)
    return status if ran_any else 5


if __name__ == "__main__":
    sys.exit(main())
