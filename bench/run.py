"""Runs every benchmark: ``make bench`` (``BENCH_ARGS="channel"`` picks some; ``executor:goals`` one part of one)."""

import importlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import REPEATS, SCALE, cores

ALL = ["metrics", "channel", "pool", "executor", "task", "recursion", "integrations"]


def main(argv):
    names = argv or ALL
    print(
        f"python {sys.version.split()[0]}, GIL enabled: {sys._is_gil_enabled()}, cores: {cores()}, "
        f"repeats: {REPEATS} (medians), scale: {SCALE}"
    )
    for name in names:
        name, _, part = name.partition(":")
        try:
            module = importlib.import_module(f"bench_{name}")
        except ModuleNotFoundError as e:
            if e.name != f"bench_{name}":
                raise
            continue
        if part:
            module.main(part)
        else:
            module.main()


if __name__ == "__main__":
    main(sys.argv[1:])
