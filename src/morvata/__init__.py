"""Queueing primitives for free-threaded CPython.

The classes live in the native core, ``morvata._morvata_core``, and are safe
to call from many threads at once without the GIL.
"""

from morvata._morvata_core import *  # noqa: F401,F403
from morvata._morvata_core import __all__ as _core_all

__all__ = list(_core_all)
