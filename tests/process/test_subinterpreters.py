"""The package in subinterpreters (concurrent.interpreters): it imports, and
its executor, channels and wait groups work there; the core alone is refused,
with its own error, when one of its names is used. The runtime module gives
each interpreter its own classes and exceptions, and an interpreter's channel
raises that interpreter's queue exceptions, whichever interpreter loaded the
module last."""

import asyncio
import queue
import textwrap

import pytest

from morvata import _morvata_runtime

interpreters = pytest.importorskip("concurrent.interpreters")

# Checks that the runtime module's exceptions are the ones of the
# interpreter it runs in.
LOAD_AND_CHECK = """
import asyncio, queue
from morvata import _morvata_runtime as rt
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

# What a user of each class runs in a subinterpreter: threads (started
# together, with bounded waits) and coroutines on one object.
USES = {
    "import": """
        import sys
        import morvata
        from morvata import AsyncWaitGroup, Channel, ChannelClosed, Executor, WaitGroup
        assert "morvata._morvata_core" not in sys.modules
        assert set(dir(morvata)) >= set(morvata.__all__)
    """,
    "Channel": """
        import asyncio, threading
        from morvata import Channel, ChannelClosed
        ch = Channel(4)
        got = []
        start = threading.Barrier(3)
        def consume():
            start.wait(10)
            while True:
                try:
                    got.append(ch.recv(timeout=10))
                except ChannelClosed:
                    return
        consumers = [threading.Thread(target=consume) for _ in range(2)]
        for t in consumers:
            t.start()
        start.wait(10)
        ch.send_many(range(1000))
        ch.close()
        for t in consumers:
            t.join(10)
        assert sorted(got) == list(range(1000))
        async def main():
            ch = Channel(1)
            async def produce():
                for i in range(100):
                    await ch.send_async(i)
                ch.close()
            producer = asyncio.create_task(produce())
            received = [x async for x in ch]
            await producer
            return received
        assert asyncio.run(asyncio.wait_for(main(), 10)) == list(range(100))
    """,
    "WaitGroup": """
        import threading
        from morvata import WaitGroup
        wg = WaitGroup()
        wg.add(4)
        start = threading.Barrier(4)
        def work():
            start.wait(10)
            wg.done()
        threads = [threading.Thread(target=work) for _ in range(4)]
        for t in threads:
            t.start()
        assert wg.wait(timeout=10)
        assert wg.count == 0
        for t in threads:
            t.join(10)
    """,
    "AsyncWaitGroup": """
        import asyncio, threading
        from morvata import AsyncWaitGroup
        async def main():
            wg = AsyncWaitGroup()
            wg.add(3)
            loop = asyncio.get_running_loop()
            def work():
                wg.done()
            threads = [threading.Thread(target=work) for _ in range(2)]
            for t in threads:
                t.start()
            loop.call_soon(wg.done)
            await wg.wait(timeout=10)
            for t in threads:
                t.join(10)
            return wg.count
        assert asyncio.run(main()) == 0
    """,
    "Executor": """
        from morvata import Executor
        with Executor(2) as ex:
            assert list(ex.map(abs, range(-50, 50))) == [abs(i) for i in range(-50, 50)]
            assert ex.submit(pow, 2, 10).result(timeout=10) == 1024
            with ex.group() as g:
                futures = [g.submit(pow, 2, i) for i in range(10)]
            assert [f.result() for f in futures] == [2**i for i in range(10)]
    """,
}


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


@pytest.mark.thread_unsafe
@pytest.mark.parametrize("use", USES, ids=list(USES))
def test_the_package_works_in_a_subinterpreter(use):
    run_in_subinterpreter(textwrap.dedent(USES[use]))


@pytest.mark.parametrize(
    "use",
    [
        "import morvata\nmorvata.FastChannel",
        "from morvata import NativeWorkerPool",
        "from morvata import _morvata_core",
    ],
)
def test_a_subinterpreter_that_uses_the_core_gets_its_refusal(use):
    with pytest.raises(interpreters.ExecutionFailed, match="ImportError.*subinterpreters"):
        run_in_subinterpreter(use)
