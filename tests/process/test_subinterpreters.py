"""The runtime module in several interpreters: each has its own classes and
exceptions, and an interpreter's channel raises that interpreter's queue
exceptions, whichever interpreter loaded the module last."""

import asyncio
import queue

import pytest

from morvata import _morvata_core, _morvata_runtime

interpreters = pytest.importorskip("concurrent.interpreters")

# Loads the runtime module straight from its file (the package's __init__
# also loads the core, which refuses subinterpreters), then checks that its
# exceptions are the ones of the interpreter it runs in.
LOAD_AND_CHECK = """
import asyncio, importlib.machinery, importlib.util, queue
path = {path!r}
loader = importlib.machinery.ExtensionFileLoader("morvata._morvata_runtime", path)
spec = importlib.util.spec_from_file_location("morvata._morvata_runtime", path, loader=loader)
rt = importlib.util.module_from_spec(spec)
spec.loader.exec_module(rt)
ch = rt.Channel(1)
ch.send_nowait(1)
try:
    ch.send_nowait(2)
except queue.Full:
    pass
else:
    raise AssertionError("no queue.Full")
try:
    ch.recv_nowait()
    ch.recv_nowait()
except queue.Empty:
    pass
ch.close()
try:
    ch.recv_nowait()
except asyncio.QueueShutDown:
    pass
"""


def run_in_subinterpreter(code):
    interp = interpreters.create()
    try:
        interp.exec(code)
    finally:
        interp.close()


def test_subinterpreter_gets_its_own_exceptions():
    run_in_subinterpreter(LOAD_AND_CHECK.format(path=_morvata_runtime.__file__))


@pytest.mark.parametrize(
    ("operation", "expected"),
    [
        (lambda ch: (ch.send_nowait(1), ch.send_nowait(2)), queue.Full),
        (lambda ch: ch.recv_nowait(), queue.Empty),
        (lambda ch: ch.recv(timeout=0), queue.Empty),
        (lambda ch: (ch.close(), ch.recv_nowait()), queue.ShutDown),
        (lambda ch: (ch.close(), ch.send_nowait(1)), asyncio.QueueShutDown),
    ],
)
def test_main_interpreter_keeps_its_exceptions_after_a_subinterpreter_loaded_the_module(operation, expected):
    run_in_subinterpreter(LOAD_AND_CHECK.format(path=_morvata_runtime.__file__))
    ch = _morvata_runtime.Channel(1)
    try:
        operation(ch)
    except expected:
        pass
    else:
        pytest.fail(f"no {expected.__name__}")


def test_subinterpreter_refuses_the_core():
    with pytest.raises(interpreters.ExecutionFailed, match="subinterpreter"):
        run_in_subinterpreter(
            "import importlib.machinery, importlib.util\n"
            f"path = {_morvata_core.__file__!r}\n"
            "loader = importlib.machinery.ExtensionFileLoader('morvata._morvata_core', path)\n"
            "spec = importlib.util.spec_from_file_location('morvata._morvata_core', path, loader=loader)\n"
            "spec.loader.exec_module(importlib.util.module_from_spec(spec))\n"
        )
