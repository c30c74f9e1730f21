"""The recursive render: nested calls on one executor, and its attempt on ThreadPoolExecutor.

A tile whose border has a single escape count is filled with it; any other is
cut in four, and the quarters are submitted to the same executor and waited
for. On ``ThreadPoolExecutor`` that deadlocks once every worker waits on
quarters queued behind it, whose threads never end: that attempt runs in a
child process, which reports what it saw and ends itself.
"""

import concurrent.futures as cf
import itertools
import json
import os
import subprocess
import sys
import time

from ..wait_group import WaitGroup
from .workload import digest, render_tile

__all__ = [
    "LEAF_SIDE",
    "Abandoned",
    "Nested",
    "attempt_in_child",
    "collect_child",
    "start_children",
    "subdivide",
    "subdivide_serially",
]

# Tiles with a side at most this long are rendered pixel by pixel.
LEAF_SIDE = 12


def subdivide(job, split):
    """The tile's escape counts, by recursive subdivision.

    A tile whose border has a single escape count is filled with it (the set
    and its escape bands have no holes at this scale); any other is cut in four
    and ``split(quarters)`` returns the quarters' counts, in order.
    """
    width, height, max_iter, x0, y0, x1, y1 = job
    w, h = x1 - x0, y1 - y0
    if w <= LEAF_SIDE or h <= LEAF_SIDE:
        return render_tile(job)
    border = b"".join(
        render_tile((width, height, max_iter, *edge))
        for edge in (
            (x0, y0, x1, y0 + 1),  # the top row
            (x0, y1 - 1, x1, y1),  # the bottom row
            (x0, y0 + 1, x0 + 1, y1 - 1),  # the left column between them
            (x1 - 1, y0 + 1, x1, y1 - 1),  # the right column
        )
    )
    if border.count(border[:1]) == len(border):
        return border[:1] * (w * h)
    mx, my = x0 + w // 2, y0 + h // 2
    a, b, c, d = split(
        [
            (width, height, max_iter, x0, y0, mx, my),
            (width, height, max_iter, mx, y0, x1, my),
            (width, height, max_iter, x0, my, mx, y1),
            (width, height, max_iter, mx, my, x1, y1),
        ]
    )
    wl, wr = mx - x0, x1 - mx
    rows = [a[r * wl : (r + 1) * wl] + b[r * wr : (r + 1) * wr] for r in range(my - y0)]
    rows += [c[r * wl : (r + 1) * wl] + d[r * wr : (r + 1) * wr] for r in range(y1 - my)]
    return b"".join(rows)


def subdivide_serially(job):
    """The recursive render on the calling thread alone."""
    return subdivide(job, lambda quarters: [subdivide_serially(q) for q in quarters])


class Abandoned(Exception):
    """The recursive render was given up: its calls stopped making progress."""


def _read(counter):
    # An itertools.count's value without a step of its own: its repr holds it.
    return int(repr(counter)[6:-1])


class Nested:
    """One recursive render on an executor: each call submits its quarters to it and waits for them.

    The waits look every few milliseconds whether the render was abandoned, so
    that a render stuck in its waits can be unwound. The render counts the
    calls it submitted and the calls started (``itertools.count``, one atomic
    step each), and how many calls wait longer than a look (a wait group as an
    atomic counter: a contended ``threading.Lock`` would cost a timed render
    tens of milliseconds): a stuck render tells itself from a slow one by
    those, and the submitted calls not started are the ones queued.
    """

    POLL = 0.05

    def __init__(self, executor):
        self.executor = executor
        self.abandoned = False
        self._submitted = itertools.count()
        self._started = itertools.count()
        self._blocked = WaitGroup()

    @property
    def blocked(self):
        """Calls waiting on their quarters longer than a look."""
        return self._blocked.count

    @property
    def started(self):
        """Calls started so far."""
        return _read(self._started)

    @property
    def queued(self):
        """Calls submitted and not started."""
        return _read(self._submitted) - _read(self._started)

    def submit(self, job):
        next(self._submitted)
        return self.executor.submit(self.call, job)

    def call(self, job):
        next(self._started)
        return subdivide(job, self.split)

    def split(self, quarters):
        futures = [self.submit(q) for q in quarters]
        # Waited for last first: on Executor the quarter a worker waits for
        # is run first by a spare standing in for it, from the back, while
        # idle workers take the first ones from the front of the queue; by
        # the time it reaches those, they have had the longest to finish.
        return [self.wait(f) for f in reversed(futures)][::-1]

    def wait(self, future):
        try:
            return future.result(timeout=self.POLL)
        except cf.TimeoutError:
            pass
        self._blocked.add(1)
        try:
            while True:
                if self.abandoned:
                    raise Abandoned
                try:
                    return future.result(timeout=self.POLL)
                except cf.TimeoutError:
                    pass
        finally:
            self._blocked.done()

    def render(self, job, stall=2.0):
        """The image's counts; raises Abandoned (and is spent) when no call started for `stall` seconds."""
        root = self.submit(job)
        last, last_change = None, time.monotonic()
        while True:
            try:
                return root.result(timeout=self.POLL)
            except cf.TimeoutError:
                pass
            now = time.monotonic()
            started = self.started
            if started != last:
                last, last_change = started, now
            if now - last_change > stall:
                self.abandoned = True
                try:
                    root.result(timeout=10 * self.POLL + 5)  # the waits unwind
                except Abandoned, cf.TimeoutError:
                    pass
                raise Abandoned


def attempt_in_child(workers, width, height, max_iter, stall, limit=20.0):
    """Runs the recursive render on a ThreadPoolExecutor; prints one JSON line; ends the process.

    Run in a child interpreter: a deadlocked pool's threads never end, and
    ``os._exit`` leaves them behind instead of waiting for them at exit (also
    after an exception or Ctrl-C). Gives up after `limit` seconds.
    """
    report = {"status": "failed", "error": "interrupted"}
    try:
        pool = cf.ThreadPoolExecutor(workers)
        nested = Nested(pool)
        start = time.perf_counter()
        root = nested.submit((width, height, max_iter, 0, 0, width, height))
        last, last_change = None, time.monotonic()
        while True:
            try:
                pixels = root.result(timeout=0.02)
                report = {"status": "done", "seconds": time.perf_counter() - start, "digest": digest(pixels)}
                break
            except cf.TimeoutError:
                pass
            now = time.monotonic()
            started = nested.started
            if started != last:
                last, last_change = started, now
            # Every worker waits on a call that only a free worker could start.
            deadlock = nested.blocked >= workers and now - last_change > 0.25
            if deadlock or now - last_change > stall or time.perf_counter() - start > limit:
                report = {
                    "status": "deadlock" if deadlock else "stalled",
                    "seconds": time.perf_counter() - start,
                    "blocked": nested.blocked,
                    "queued": nested.queued,
                }
                break
    except BaseException as e:
        report = {"status": "failed", "error": f"{type(e).__name__}: {e}"}
    finally:
        sys.stdout.write(json.dumps(report) + "\n")
        sys.stdout.flush()
        os._exit(0)


def start_children(worker_counts, width, height, max_iter, stall):
    """One child process per worker count, each running ``attempt_in_child``: {workers: Popen}."""
    code = (
        "import sys\n"
        "from morvata.demo.recursive import attempt_in_child as run\n"
        "run(*map(int, sys.argv[1:5]), float(sys.argv[5]))\n"
    )
    return {
        n: subprocess.Popen(
            [sys.executable, "-c", code, str(n), str(width), str(height), str(max_iter), str(stall)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for n in worker_counts
    }


def collect_child(proc, deadline):
    """The child's report, or a report of its being killed at the deadline (a time.monotonic())."""
    try:
        out, err = proc.communicate(timeout=max(0.1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        return {"status": "killed"}
    for line in out.splitlines():
        try:
            return json.loads(line)
        except ValueError:
            continue
    return {"status": "failed", "error": (err.strip().splitlines() or ["no output"])[-1]}
