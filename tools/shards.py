"""Runs one pytest command as several processes at once, each with a share of the tests.

    tools/shards.py [-j N] [--times FILE] [--record] -- COMMAND...

COMMAND is a pytest command line (``env VAR=... python -m pytest ARGS``). It is
started N times at once (N: the cores this process may run on), each copy with
this module loaded as a pytest plugin (``-p shards``) and told its number. Every
copy collects the same tests; the plugin keeps its own share and deselects the
rest. The shares are dealt from the durations in FILE (a test's setup, call and
teardown, measured in an earlier run): longest first, each test to the share
with the least time so far, so that no copy runs much longer than the others.
A test not in FILE counts as the median of those that are. The tests of a
share run in the order pytest collected them.

Each copy's output is printed when it ends, with its time and exit status.
The exit status is the first failing copy's; a copy that was dealt no test
(pytest's status 5) fails only if none was dealt any. The last line adds up
the copies' counts. With --record, FILE is rewritten with the durations this
run measured, kept for the tests it did not run.

The tests see how many copies share the cores (MORVATA_TEST_SHARDS), and
scale their deadlines to it (tests/support.py).
"""

import argparse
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
TIMES = "MORVATA_SHARD_TIMES"  # the durations to deal by
RECORD = "MORVATA_SHARD_RECORD"  # where this copy writes the durations it measured
SHARDS = "MORVATA_TEST_SHARDS"  # how many copies share the cores, for the tests' deadlines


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


@pytest.hookimpl(trylast=True)  # after the selection by -m, -k and the plugins
def pytest_collection_modifyitems(config, items):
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
    if RECORD in os.environ:
        with open(os.environ[RECORD], "w") as f:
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

    with tempfile.TemporaryDirectory(prefix="shards-") as scratch:

        def environment(index):
            env = dict(os.environ)
            env.update({SHARD: f"{index}/{count}", TIMES: os.path.abspath(args.times), SHARDS: str(count)})
            env["PYTHONPATH"] = os.pathsep.join(filter(None, [here, env.get("PYTHONPATH")]))
            if args.record:
                env[RECORD] = os.path.join(scratch, f"{index}.json")
            return env

        if count == 1:  # one copy: its output as it comes
            status = subprocess.call([*command, "-p", "shards"], env=environment(0))
        else:
            status = run(command, count, environment, scratch)

        if args.record:
            times = _load(args.times) if args.times != os.devnull else {}
            for index in range(count):
                times.update({k: round(v, 2) for k, v in _load(os.path.join(scratch, f"{index}.json")).items()})
            with open(args.times, "w") as f:
                json.dump(dict(sorted(times.items())), f, indent=0)
                f.write("\n")
    return status


def run(command, count, environment, scratch):
    """Runs the copies at once; prints each one's output when it ends and the counts of all of them."""
    running = {}
    start = time.monotonic()
    for index in range(count):
        out = open(os.path.join(scratch, f"{index}.out"), "w+")
        proc = subprocess.Popen(
            [*command, "-p", "shards"], env=environment(index), stdout=out, stderr=subprocess.STDOUT
        )
        running[proc.pid] = (index, proc, out)

    status, totals, ran_any = 0, {}, False
    try:
        while running:
            pid, wait_status = os.wait()
            if pid not in running:
                continue
            index, proc, out = running.pop(pid)
            proc.returncode = code = os.waitstatus_to_exitcode(wait_status)
            out.seek(0)
            output = out.read()
            out.close()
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
    finally:
        for _, proc, _ in running.values():
            proc.kill()
            proc.wait()

    print(f"=== {count} shards in {time.monotonic() - start:.0f} s")
    counts = ", ".join(f"{totals.get(what, 0)} {what}" for what in ("passed", "failed"))
    extra = "".join(f", {totals[what]} {what}" for what in ("skipped", "errors") if totals.get(what))
    print(f"shards: {counts}{extra}", flush=True)
    return status if ran_any else 5


if __name__ == "__main__":
    sys.exit(main())
