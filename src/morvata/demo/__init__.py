"""``python -m morvata.demo``: the executor rendering a Mandelbrot set, against what users would pick instead.

The image is cut into square tiles, one task each. Tiles inside the set cost
the full iteration count and tiles outside almost nothing, so the tasks are
uneven and load balance shows. Three measurements:

- the default tiles (2x2 pixels, tens of microseconds a task) at 1, 2, 4, ...
  workers: where the cost of handing a call to a worker matters;
- a task-size sweep at the top worker count: the same image cut into tiles from
  1x1 to 64x64 pixels (a few microseconds to tens of milliseconds a task);
- a recursive render: a tile whose border has a single escape count is filled,
  any other is split in four, and the quarters are submitted to the same
  executor and waited for. On ``ThreadPoolExecutor`` that deadlocks once every
  worker waits, so that attempt runs in a child process with a deadline.

Timings: every pool is started (all its workers running, then parked) before
its clock starts; the contenders of a group, the one-thread render among them,
take turns, run by run; a run renders the image as many times as fit in
``--min-time`` seconds (at least once) and a figure is the median over
``--runs`` runs of the time per render. Progress bars move between runs, never
inside one. Every render must match the one-thread render pixel for pixel, or
the demo fails.

The demo uses the package's public API only. Its modules, one concept each:
``workload`` (the tiles' escape counts and the PNG), ``recursive`` (the
recursive render and its attempt in a child process), ``contenders``,
``warm`` (starting a pool's workers and letting them park, which the tests and
the benchmarks use too), ``measure`` (turns and medians), ``report`` (tables
and progress bars), ``plots`` and ``cli`` (the command line, ``main``).

Optional: ``tqdm`` draws the progress bars, ``matplotlib`` the speedup plots.
Without them the tables are still printed.
"""
