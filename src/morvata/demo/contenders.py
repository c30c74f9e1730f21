"""The contenders: what renders a list of tiles, each the way its users would write it.

Each is built with its worker count, has all its workers started and parked
before it returns (so that none is started inside a timed run), renders a
list of tiles as often as asked (``render(tiles)``: each tile's counts, in
order), and is closed at the end. ``CONTENDERS`` names them for the command
line.
"""

import concurrent.futures as cf
import threading

from ..executor import Executor
from ..wait_group import WaitGroup
from .warm import warm_up
from .workload import render_tile

__all__ = [
    "CONTENDERS",
    "ExecutorMap",
    "ExecutorSubmit",
    "ProcessPoolMap",
    "Serial",
    "StaticSplit",
    "ThreadPoolMap",
    "map_chunksize",
]


class Serial:
    """The baseline: one thread, the caller's, renders every tile."""

    label = "one thread"

    def __init__(self, workers):
        pass

    def render(self, tiles):
        return [render_tile(t) for t in tiles]

    def close(self):
        pass


class ThreadPoolMap:
    """``map`` on a pool of the standard library (a ``ThreadPoolExecutor`` here)."""

    label = "ThreadPoolExecutor.map"
    make = cf.ThreadPoolExecutor

    def __init__(self, workers):
        self.workers = workers
        self.pool = self.make(workers)
        warm_up(self.pool, workers)

    def render(self, tiles):
        return list(self.pool.map(render_tile, tiles))

    def close(self):
        self.pool.shutdown()


def map_chunksize(tasks, workers):
    """A sixteenth of each worker's share: few enough trips between processes, still balanced."""
    return max(1, tasks // (16 * workers))


class ProcessPoolMap(ThreadPoolMap):
    """``ProcessPoolExecutor.map``, given a chunksize of a sixteenth of each worker's share.

    With its default of 1, every tile travels to a process and back on its own.
    """

    label = "ProcessPoolExecutor.map"
    make = cf.ProcessPoolExecutor

    def render(self, tiles):
        return list(self.pool.map(render_tile, tiles, chunksize=map_chunksize(len(tiles), self.workers)))


class ExecutorMap(ThreadPoolMap):
    label = "Executor.map"
    make = Executor


class ExecutorSubmit(ExecutorMap):
    label = "Executor.submit"

    def render(self, tiles):
        futures = [self.pool.submit(render_tile, t) for t in tiles]
        return [f.result() for f in futures]


class StaticSplit:
    """Plain threads, each rendering every n-th tile: no queue at all, the ceiling for the executors.

    The threads start once and wait on the next job's gate (a wait group of
    one, opened by ``done()``: its waiters sleep on a futex, where a
    ``threading.Event`` would take tens of milliseconds to wake them on busy
    cores); a render opens it and waits for all of them on a wait group.
    """

    label = "threads, static split"

    class Job:
        __slots__ = ("tiles", "go", "done", "parts")

        def __init__(self, tiles, workers):
            self.tiles = tiles
            self.go = WaitGroup()
            self.go.add(1)
            self.done = WaitGroup()
            self.done.add(workers)
            # A list per thread: the threads never write to one shared list,
            # whose lock they would contend for as they finish together.
            self.parts = [[] for _ in range(workers)]

    def __init__(self, workers):
        self.workers = workers
        # Each thread is handed the first job; the next job is published before
        # the current one is released, and a thread reads it before it says it
        # is done: none can miss one or skip one (reading the first job itself,
        # a slow-starting thread could find the second).
        self.next = self.Job(None, workers)
        self.threads = [threading.Thread(target=self.run, args=(i, self.next), daemon=True) for i in range(workers)]
        for t in self.threads:
            t.start()

    def run(self, i, job):
        while True:
            job.go.wait()
            if job.tiles is None:
                return
            job.parts[i].extend([render_tile(t) for t in job.tiles[i :: self.workers]])
            following = self.next
            job.done.done()
            job = following

    def render(self, tiles):
        job, self.next = self.next, self.Job(None, self.workers)
        job.tiles = tiles
        job.go.done()
        job.done.wait()
        results = [None] * len(tiles)
        for i, part in enumerate(job.parts):
            results[i :: self.workers] = part
        return results

    def close(self):
        self.next.go.done()
        for t in self.threads:
            t.join()


CONTENDERS = {
    "serial": Serial,
    "threadpool": ThreadPoolMap,
    "processpool": ProcessPoolMap,
    "map": ExecutorMap,
    "submit": ExecutorSubmit,
    "threads": StaticSplit,
}
