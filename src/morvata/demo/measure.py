"""Measuring: contenders in turns, run by run, and the median time per render.

A run renders the image as many times as fit in ``min_time`` seconds (at least
once); a figure is the median over the runs of the time per render. Every
contender of a group takes one run in turn, then the next round starts, so
that a drift of the machine's speed lands on all of them alike; the one-thread
render is a contender of every group, so each speedup compares figures taken
in the same period. Every render must equal the expected one, or the group
fails with ``Mismatch``.
"""

import functools
import os
import statistics
import time
from typing import NamedTuple

from ..executor import Executor
from .contenders import CONTENDERS
from .recursive import Abandoned, Nested, subdivide_serially
from .warm import warm_up

__all__ = ["Figure", "Mismatch", "cores", "in_turns", "measure", "measure_recursive", "timed_renders"]


def cores():
    """The cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


class Mismatch(Exception):
    """A contender (named by the argument) rendered a different image from the one-thread render."""


class Figure(NamedTuple):
    """One contender's figure in one group."""

    seconds: float  # the median over the runs of the seconds per render
    renders_per_run: int  # the fewest renders a run made
    renders: int  # renders in all runs


def timed_renders(render, min_time):
    """Calls `render` until `min_time` seconds have passed (at least once): the renders, and the seconds per render."""
    renders = []
    start = time.perf_counter()
    while True:
        renders.append(render())
        elapsed = time.perf_counter() - start
        if elapsed >= min_time:
            return renders, elapsed / len(renders)


def in_turns(renders, expected, runs, min_time, progress):
    """A ``Figure`` for each of `renders` ({name: a function rendering once}), taking turns run by run.

    A round gives each one run, starting with the next one each round, so
    that none always runs first or last.
    `progress(name)` is called after each run. Raises Mismatch(name) when a
    render differs from `expected`.
    """
    names = list(renders)
    samples = {name: [] for name in names}
    counts = {name: [] for name in names}
    for run in range(runs):
        shift = run % len(names)
        for name in names[shift:] + names[:shift]:
            render = renders[name]
            time.sleep(0.01)  # the workers of the previous contender park
            done, per_render = timed_renders(render, min_time)
            if any(pixels != expected for pixels in done):
                raise Mismatch(name)
            samples[name].append(per_render)
            counts[name].append(len(done))
            del done
            progress(name)
    return {name: Figure(statistics.median(samples[name]), min(counts[name]), sum(counts[name])) for name in renders}


def measure(names, workers, tiles, reference, runs, min_time, progress):
    """A ``Figure`` for each contender named, rendering `tiles` with `workers` workers, in turns.

    `reference` is each tile's counts. Every pool is started, its workers
    parked, and tried on a few tiles before the first run; all are closed at
    the end. Raises Mismatch when a render differs.
    """
    pools = {}
    try:
        for name in names:
            pools[name] = CONTENDERS[name](workers)
        first = tiles[: 4 * workers]
        for name, pool in pools.items():
            if pool.render(first) != reference[: len(first)]:
                raise Mismatch(name)
        renders = {name: functools.partial(pool.render, tiles) for name, pool in pools.items()}
        return in_turns(renders, reference, runs, min_time, progress)
    finally:
        for pool in pools.values():
            pool.close()


def measure_recursive(workers, job, expected, runs, min_time, progress):
    """Figures of the recursive render on one thread ("serial") and on ``Executor(workers)`` ("executor"), in turns.

    Also returns the executor's ``stats()`` at the end; None instead of both
    when the executor's render got stuck. Raises Mismatch when a render
    differs from `expected`.
    """
    with Executor(workers) as ex:
        warm_up(ex, workers)
        nested = Nested(ex)
        try:
            if nested.render(job) != expected:
                raise Mismatch("executor")
            renders = {
                "serial": functools.partial(subdivide_serially, job),
                "executor": functools.partial(nested.render, job),
            }
            figures = in_turns(renders, expected, runs, min_time, progress)
        except Abandoned:
            return None
        return figures, ex.stats()
