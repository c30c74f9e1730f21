"""morvata.Channel: waiting sends and receives for threads and coroutines."""

import asyncio
import dataclasses
import gc
import queue
import random
import threading
import time
import weakref

import pytest

from morvata import Channel, ChannelClosed, _morvata_runtime
from support import SANITIZER

SLACK = 2.0 if SANITIZER else 0.5  # how much later than its timeout a wait may end


def closed(maxsize=0, items=()):
    ch = Channel(maxsize)
    for item in items:
        ch.send_nowait(item)
    ch.close()
    return ch


# ---- what never waits ------------------------------------------------------------


def test_nowait_operations_and_attributes():
    ch = Channel(2)
    assert (ch.maxsize, ch.closed, len(ch), ch.qsize()) == (2, False, 0, 0)
    ch.send_nowait(None)  # None is an item like any other
    ch.send_nowait("b")
    with pytest.raises(queue.Full):
        ch.send_nowait("c")
    assert len(ch) == 2
    assert ch.recv_nowait() is None  # the bare item
    assert ch.recv_nowait() == "b"
    with pytest.raises(queue.Empty):
        ch.recv_nowait()
    for name in ("maxsize", "closed"):
        with pytest.raises(AttributeError):
            setattr(ch, name, 1)
    assert repr(ch) == "<Channel maxsize=2 qsize=0>"


def test_subscripted_like_queue_queue():
    # As queue.Queue[int]: an alias that makes plain channels, and a base to subclass.
    alias = Channel[int]
    assert (alias.__origin__, alias.__args__) == (Channel, (int,))
    assert repr(alias) == "morvata.channel.Channel[int]"
    ch = alias(2)
    assert type(ch) is Channel and ch.maxsize == 2
    ch.send_nowait(1)
    assert ch.recv_nowait() == 1

    class Named(Channel[str]):
        pass

    assert Named.__mro__[1] is Channel and repr(Named(1)) == "<Named maxsize=1 qsize=0>"


@pytest.mark.parametrize("maxsize", [0, -1, -100])
def test_maxsize_zero_or_less_is_unbounded(maxsize):
    ch = Channel(maxsize)
    assert ch.maxsize == 0
    for i in range(1000):
        ch.send_nowait(i)
    assert len(ch) == 1000


@pytest.mark.parametrize(
    "make, call",
    [
        (lambda: Channel(0), lambda ch: ch.send(1, timeout=-1)),  # even where a send never waits
        (lambda: Channel(1), lambda ch: ch.recv(timeout=-0.5)),
        (lambda: closed(1, [1]), lambda ch: ch.send(2, timeout=-1)),
        (lambda: closed(), lambda ch: ch.recv(timeout=-1)),
        (lambda: Channel(1), lambda ch: ch.recv_many(3, timeout=-1)),
    ],
)
def test_negative_timeouts_are_refused_in_every_state(make, call):
    with pytest.raises(ValueError, match="'timeout' must be a non-negative number"):
        call(make())


@pytest.mark.parametrize(
    "make, call",
    [
        (lambda: closed(1, [1]), lambda ch: ch.send(2)),  # closed beats full
        (lambda: closed(1, [1]), lambda ch: ch.send_nowait(2)),
        (lambda: closed(), lambda ch: ch.recv()),
        (lambda: closed(), lambda ch: ch.recv(timeout=0)),
        (lambda: closed(), lambda ch: ch.recv(timeout=0.2)),
        (lambda: closed(), lambda ch: ch.recv_nowait()),
        (lambda: closed(), lambda ch: ch.recv_many(4)),
    ],
)
def test_closed_takes_precedence(make, call):
    with pytest.raises(ChannelClosed, match="Channel is closed"):
        call(make())


def test_closed_channel_hands_out_what_is_queued_first():
    ch = closed(0, range(5))
    assert ch.closed
    assert list(ch) == list(range(5))
    with pytest.raises(ChannelClosed):
        ch.recv()
    assert issubclass(ChannelClosed, queue.ShutDown)


async def recv_from_closed(ch):
    return await ch.recv_async()


async def send_to_closed(ch):
    return await ch.send_async(1)


# A closed channel is refused as the stdlib's queues refuse a shut-down one:
# threads catch queue.ShutDown, coroutines asyncio.QueueShutDown.
@pytest.mark.parametrize("caught_as", [ChannelClosed, queue.ShutDown, asyncio.QueueShutDown])
@pytest.mark.parametrize(
    "operation",
    [
        lambda ch: ch.recv_nowait(),
        lambda ch: ch.recv(timeout=1),
        lambda ch: ch.send_nowait(1),
        lambda ch: ch.send(1, timeout=1),
        lambda ch: ch.recv_many(2, timeout=1),
        lambda ch: asyncio.run(recv_from_closed(ch)),
        lambda ch: asyncio.run(send_to_closed(ch)),
    ],
)
def test_closed_channel_is_caught_as_a_shut_down_queue(caught_as, operation):
    ch = closed(1)
    try:
        operation(ch)
    except caught_as as e:
        assert type(e) is ChannelClosed
    else:
        pytest.fail("the closed channel did not refuse")


@pytest.mark.parametrize(
    "make, call, error",
    [
        (lambda: Channel(1), lambda ch: ch.recv(timeout=0.2), queue.Empty),
        (lambda: full(1), lambda ch: ch.send(2, timeout=0.2), queue.Full),
        (lambda: Channel(1), lambda ch: ch.recv_many(2, timeout=0.2), queue.Empty),
    ],
)
def test_timed_waits_end_no_earlier_than_their_timeout(make, call, error):
    ch = make()
    start = time.monotonic()
    with pytest.raises(error):
        call(ch)
    took = time.monotonic() - start
    assert 0.2 <= took < 0.2 + SLACK


# A timeout the clock cannot hold is refused as queue.Queue refuses it, in
# every wait that takes one, however long a wait it would have been.
@pytest.mark.parametrize("timeout", [2**70, 1e300, 1e10])
@pytest.mark.parametrize(
    "filled, ours, model",
    [
        (False, lambda ch, t: ch.recv(timeout=t), lambda q, t: q.get(timeout=t)),
        (True, lambda ch, t: ch.send(2, timeout=t), lambda q, t: q.put(2, timeout=t)),
        (False, lambda ch, t: ch.recv_many(2, timeout=t), lambda q, t: q.get(timeout=t)),
    ],
    ids=["recv", "send", "recv_many"],
)
def test_a_timeout_too_long_for_the_clock_overflows_as_in_queue(filled, ours, model, timeout):
    # Each would have to wait: empty for a receive, full for a send.
    ch, q = Channel(1), queue.Queue(1)
    if filled:
        ch.send_nowait(1)
        q.put_nowait(1)
    with pytest.raises(OverflowError) as expected:
        model(q, timeout)
    with pytest.raises(OverflowError) as caught:
        ours(ch, timeout)
    assert str(caught.value) == str(expected.value)


def full(maxsize):
    ch = Channel(maxsize)
    for i in range(maxsize):
        ch.send_nowait(i)
    return ch


def test_timeout_zero_does_not_wait():
    start = time.monotonic()
    with pytest.raises(queue.Empty):
        Channel(1).recv(timeout=0)
    with pytest.raises(queue.Full):
        full(1).send(1, timeout=0)
    assert time.monotonic() - start < 0.1


def test_batches():
    ch = Channel(0)
    ch.send_many(range(10))
    assert ch.recv_many(4) == [0, 1, 2, 3]
    assert ch.recv_many(100) == [4, 5, 6, 7, 8, 9]
    with pytest.raises(ValueError):
        ch.recv_many(0)
    ch.send_many(range(1000))
    got = []
    while len(got) < 1000:
        got += ch.recv_many(300)
    assert got == list(range(1000))


# ---- threads -------------------------------------------------------------------


def test_close_wakes_waiting_senders_and_receivers(run_threads):
    empty, full_ch = Channel(1), full(1)
    outcomes = []

    def work(i):
        if i == 4:
            time.sleep(0.1)
            empty.close()
            full_ch.close()
            return
        try:
            if i % 2:
                empty.recv()
            else:
                full_ch.send("x")
        except ChannelClosed:
            outcomes.append(i)

    run_threads(5, work)
    assert sorted(outcomes) == [0, 1, 2, 3]


@pytest.mark.parametrize("maxsize", [1, 4, 0])
@pytest.mark.parametrize("producers, consumers", [(1, 1), (4, 4), (2, 6)])
def test_every_item_exactly_once_in_order(run_threads, maxsize, producers, consumers):
    per = 3000 if not SANITIZER else 500
    ch = Channel(maxsize)
    done = []

    def work(i):
        if i < producers:
            for seq in range(per):
                ch.send((i, seq))
            done.append(i)
            if len(done) == producers:
                ch.close()
            return []
        got = []
        for item in ch:  # until closed and drained
            got.append(item)
        return got

    results = run_threads(producers + consumers, work)
    received = [item for r in results[producers:] for item in r]
    assert sorted(received) == [(p, s) for p in range(producers) for s in range(per)]
    for r in results[producers:]:
        for p in range(producers):
            seqs = [s for q, s in r if q == p]
            assert seqs == sorted(seqs)


def test_close_is_ordered_with_sends(run_threads):
    # Whatever send returned normally is received by consumers that receive
    # until ChannelClosed; a send that lost the race queued nothing. Each
    # round has a channel of its own, closed after a random number of sends,
    # so the close lands at every stage of the race however fast the machine.
    # The threads start once and go through the rounds together: a thread
    # start per round costs a busy machine far more than the race itself.
    rounds = 200 if not SANITIZER else 20
    most = 1_000  # sends per producer and round
    rng = random.Random(5)
    channels = [Channel(0) for _ in range(rounds)]
    close_after = [rng.randrange(4 * most) for _ in range(rounds)]
    sent = [[[] for _ in range(4)] for _ in range(rounds)]

    def work(i):
        if i < 4:  # producers
            for r, ch in enumerate(channels):
                while r and not channels[r - 1].closed:  # stay in step with the closer
                    time.sleep(0)
                mine = sent[r][i]
                try:
                    for n in range(most):
                        ch.send_nowait((i, n))
                        mine.append((i, n))
                except ChannelClosed:
                    pass
            return None
        if i == 4:  # the closer
            for r, ch in enumerate(channels):
                while sum(map(len, sent[r])) < close_after[r]:
                    time.sleep(0)
                ch.close()
            return None
        got = [[] for _ in range(rounds)]  # consumers
        for r, ch in enumerate(channels):
            while True:
                try:
                    got[r].append(ch.recv())
                except ChannelClosed:
                    break
        return got

    results = run_threads(7, work)
    for r in range(rounds):
        received = sorted(item for got in results[5:] for item in got[r])
        assert received == sorted(item for s in sent[r] for item in s), f"round {r}"


@pytest.mark.thread_unsafe(reason="starts its own threads")
def test_a_waiting_receiver_uses_no_cpu():
    # The receiving thread measures its own CPU time, so other tests running
    # in the same process at once do not count against it.
    ch = Channel(1)
    used = []

    def receive():
        cpu, wall = time.thread_time(), time.monotonic()
        ch.recv(timeout=5.0)
        used.append((time.thread_time() - cpu) / (time.monotonic() - wall))

    t = threading.Thread(target=receive)
    try:
        t.start()
        time.sleep(0.5)
    finally:
        ch.send_nowait(1)
        t.join(timeout=10)
    assert used and used[0] < (0.2 if SANITIZER else 0.05)


def test_no_receiver_sleeps_while_an_item_waits(run_threads):
    # Items arrive one by one just as receivers go to sleep; each must be
    # taken promptly, never left waiting for the receive timeout.
    ch = Channel(0)
    rounds = 2000 if not SANITIZER else 200
    late = []

    def work(i):
        if i == 0:
            for n in range(rounds):
                while len(ch):
                    time.sleep(0)
                ch.send_nowait(n)
            for _ in range(3):
                ch.send_nowait(None)
            return
        while True:
            try:
                item = ch.recv(timeout=5)
            except queue.Empty:
                late.append(i)
                return
            if item is None:
                return

    run_threads(4, work)
    assert late == []


# ---- asyncio -------------------------------------------------------------------


def test_asyncio_send_recv_and_iteration():
    async def main():
        ch = Channel(2)

        async def produce():
            for i in range(100):
                await ch.send_async(i)
            ch.close()

        task = asyncio.create_task(produce())
        got = [item async for item in ch]
        await task
        return got

    assert asyncio.run(main()) == list(range(100))


def test_loops_and_threads_share_one_channel(run_threads):
    # Thread and coroutine producers, a thread consumer and coroutine
    # consumers on loops of their own, all on one bounded channel.
    ch = Channel(8)
    thread_producers, loops, per = 3, 3, 2000 if not SANITIZER else 300
    producers = thread_producers + 1
    finished = []
    lock = threading.Lock()

    def produced():
        with lock:
            finished.append(1)
            if len(finished) == producers:
                ch.close()  # ordered with every send that returned

    async def produce_async(i):
        for n in range(per):
            await ch.send_async((i, n))

    async def consume_async():
        return [item async for item in ch]

    def work(i):
        if i < thread_producers:
            ch.send_many((i, n) for n in range(per))
        elif i == thread_producers:
            asyncio.run(produce_async(i))
        elif i == producers:
            return list(ch)
        else:
            return asyncio.run(consume_async())
        produced()
        return []

    results = run_threads(producers + 1 + loops, work)
    received = sorted(item for r in results for item in r)
    assert received == [(p, n) for p in range(producers) for n in range(per)]


@pytest.mark.thread_unsafe(reason="starts its own threads")
def test_cancelled_receivers_lose_nothing():
    total = 3000 if not SANITIZER else 500

    async def main():
        ch = Channel(0)
        received = []
        rng = random.Random(3)

        async def receiver():
            while True:
                try:
                    received.append(await ch.recv_async())
                except ChannelClosed:
                    return

        tasks = [asyncio.create_task(receiver()) for _ in range(20)]
        producer = threading.Thread(target=lambda: [ch.send(n) or time.sleep(0) for n in range(total)])
        producer.start()
        # Cancel and replace receivers at random while items flow.
        while producer.is_alive():
            await asyncio.sleep(0.001)
            k = rng.randrange(len(tasks))
            tasks[k].cancel()
            tasks[k] = asyncio.create_task(receiver())
        producer.join()
        while len(ch):
            await asyncio.sleep(0.01)
        ch.close()
        await asyncio.gather(*tasks, return_exceptions=True)
        return received, ch

    received, ch = asyncio.run(main())
    assert sorted(received) == list(range(total))
    assert len(ch) == 0


def test_a_cancelled_send_async_queued_nothing():
    async def main():
        ch = full(1)
        task = asyncio.create_task(ch.send_async("late"))
        await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return ch

    ch = asyncio.run(main())
    assert ch.recv_nowait() == 0
    with pytest.raises(queue.Empty):
        ch.recv_nowait()


# ---- conventions ---------------------------------------------------------------


@pytest.mark.parametrize("make", [Channel, _morvata_runtime.Channel], ids=["Channel", "native Channel"])
def test_weakly_referenceable_as_queues_are(make):
    ch = make(1)
    ch.send_nowait(1)  # a queued item does not keep the channel alive
    ref = weakref.ref(ch)
    assert ref() is ch
    finalized = []
    weakref.finalize(ch, finalized.append, True)
    del ch
    gc.collect()
    assert ref() is None and finalized == [True]


def use_sync(ch, body):
    with ch as entered:
        assert entered is ch
        body(ch)


def use_async(ch, body):
    async def main():
        async with ch as entered:
            assert entered is ch
            body(ch)

    asyncio.run(main())


@pytest.mark.parametrize("use", [use_sync, use_async], ids=["with", "async with"])
@pytest.mark.parametrize("fails", [False, True], ids=["normal exit", "exception"])
def test_context_manager_closes_on_exit(use, fails):
    ch = Channel(4)

    def body(ch):
        ch.send(1)
        ch.send(2)
        assert not ch.closed
        if fails:
            raise KeyError("inside")

    if fails:
        with pytest.raises(KeyError, match="inside"):  # the exception goes on
            use(ch, body)
    else:
        use(ch, body)
    assert ch.closed
    with pytest.raises(ChannelClosed):
        ch.send(3)
    assert list(ch) == [1, 2]  # what was sent is still received


def test_context_manager_on_a_closed_channel():
    with closed(1, [5]) as ch:
        pass
    assert ch.closed and list(ch) == [5]


@pytest.mark.parametrize(
    ("queued", "max_items", "expected"),
    [
        ([1, 2, 3], 2, [1, 2]),
        ([1, 2, 3], 3, [1, 2, 3]),
        ([1, 2, 3], 10, [1, 2, 3]),
        ([None], 1, [None]),
    ],
)
def test_recv_many_async_takes_what_is_queued(queued, max_items, expected):
    ch = Channel(0)
    for item in queued:
        ch.send_nowait(item)
    sync_twin = Channel(0)
    for item in queued:
        sync_twin.send_nowait(item)
    assert asyncio.run(ch.recv_many_async(max_items)) == expected == sync_twin.recv_many(max_items)
    assert len(ch) == len(queued) - len(expected)


@pytest.mark.thread_unsafe(reason="starts its own threads")
def test_recv_many_async_awaits_the_first_item_then_takes_the_batch():
    async def main():
        ch = Channel(0)
        receiver = asyncio.create_task(ch.recv_many_async(100))
        await asyncio.sleep(0.05)
        assert not receiver.done()

        def producer():
            ch.send_many(range(50))

        t = threading.Thread(target=producer)
        t.start()
        got = await asyncio.wait_for(receiver, 30)
        t.join(30)
        while len(got) < 50:
            got += await asyncio.wait_for(ch.recv_many_async(100), 30)
        return got

    assert asyncio.run(main()) == list(range(50))


# The thread-side wait ends as queue.Queue.get does (queue.Empty); the async
# one as every async wait of the package does (TimeoutError, as asyncio's).
@pytest.mark.parametrize(
    ("make", "timeout", "error", "async_error"),
    [
        (lambda: Channel(0), 0, queue.Empty, TimeoutError),
        (lambda: Channel(0), 0.05, queue.Empty, TimeoutError),
        (lambda: closed(), 0.05, ChannelClosed, ChannelClosed),
        (lambda: closed(), None, ChannelClosed, ChannelClosed),
        (lambda: Channel(0), -1, ValueError, ValueError),
        (lambda: Channel(0), 2**70, OverflowError, OverflowError),
    ],
)
def test_recv_many_async_ends_as_recv_many_does(make, timeout, error, async_error):
    async def main(ch):
        start = time.monotonic()
        with pytest.raises(async_error):
            await asyncio.wait_for(ch.recv_many_async(4, timeout=timeout), 30)
        return time.monotonic() - start

    waited = asyncio.run(main(make()))
    with pytest.raises(error):
        make().recv_many(4, timeout=timeout)
    if async_error is TimeoutError:
        assert timeout <= waited < timeout + SLACK


@pytest.mark.parametrize(
    ("max_items", "error"), [(0, ValueError), (-3, ValueError), (1.5, TypeError), ("2", TypeError)]
)
def test_recv_many_async_refuses_bad_sizes(max_items, error):
    ch = Channel(0)
    ch.send_nowait(1)
    with pytest.raises(error):
        asyncio.run(ch.recv_many_async(max_items))
    with pytest.raises(error):
        ch.recv_many(max_items)
    assert len(ch) == 1


def test_recv_many_async_after_a_timeout_loses_nothing():
    # A receiver that timed out holds no registration: a later item goes to
    # the next receiver, sync or async.
    async def main():
        ch = Channel(0)
        with pytest.raises(TimeoutError):
            await ch.recv_many_async(4, timeout=0.01)
        ch.send_nowait("x")
        first = await asyncio.wait_for(ch.recv_many_async(4, timeout=5), 30)
        ch.send_nowait("y")
        return first, ch.recv(timeout=5)

    assert asyncio.run(main()) == (["x"], "y")


# ---- conventions of the peers ------------------------------------------------------


@pytest.mark.parametrize(
    "items, maxsize",
    [([], 0), ([1], 0), ([], 2), ([1], 2), ([1, 2], 2), ([1], 1)],
)
def test_empty_and_full_as_queue_queue(items, maxsize):
    ch, q = Channel(maxsize), queue.Queue(maxsize)
    for item in items:
        ch.send_nowait(item)
        q.put_nowait(item)
    assert (ch.empty(), ch.full()) == (q.empty(), q.full())


@pytest.mark.thread_unsafe(reason="starts its own threads")
def test_statistics_count_what_is_queued_and_who_waits():
    from morvata import ChannelStatistics

    ch = Channel(1)
    assert ch.statistics() == ChannelStatistics(
        qsize=0, maxsize=1, waiting_senders=0, waiting_receivers=0, closed=False
    )
    with pytest.raises(dataclasses.FrozenInstanceError):
        ch.statistics().qsize = 3
    receivers = [threading.Thread(target=ch.recv, kwargs={"timeout": 30}) for _ in range(2)]
    for t in receivers:
        t.start()
    deadline = time.monotonic() + 30
    while ch.statistics().waiting_receivers < 2 and time.monotonic() < deadline:
        time.sleep(0.001)
    assert ch.statistics().waiting_receivers == 2
    ch.send(1)
    ch.send(2)
    for t in receivers:
        t.join(30)
    ch.send(3)
    sender = threading.Thread(target=ch.send, args=(4,), kwargs={"timeout": 30})
    sender.start()
    while ch.statistics().waiting_senders < 1 and time.monotonic() < deadline:
        time.sleep(0.001)
    assert ch.statistics() == ChannelStatistics(1, 1, 1, 0, False)
    assert ch.recv() == 3
    sender.join(30)
    ch.close()
    assert ch.statistics() == ChannelStatistics(1, 1, 0, 0, True)


def test_statistics_beside_anyio_memory_streams():
    # The same steps on a Channel and on its model, an anyio memory object
    # stream of the same bound: their snapshots agree at every settled point.
    import anyio

    async def main():
        send, receive = anyio.create_memory_object_stream(1)
        ch = Channel(1)
        seen = []

        def model():
            s = send.statistics()
            return (s.current_buffer_used, s.max_buffer_size, s.tasks_waiting_send, s.tasks_waiting_receive)

        def ours():
            c = ch.statistics()
            return (c.qsize, c.maxsize, c.waiting_senders, c.waiting_receivers)

        async def settled(expected):
            with anyio.fail_after(30):
                while ours() != expected or model() != expected:
                    await anyio.sleep(0.001)
            seen.append(expected)

        async with anyio.create_task_group() as tg:
            for _ in range(2):  # two receivers wait on each
                tg.start_soon(receive.receive)
                tg.start_soon(ch.recv_async)
            await settled((0, 1, 0, 2))
            for item in (1, 2):
                await send.send(item)
                await ch.send_async(item)
            await settled((0, 1, 0, 0))
            await send.send(3)
            await ch.send_async(3)
            tg.start_soon(send.send, 4)  # and a sender, the bound reached
            tg.start_soon(ch.send_async, 4)
            await settled((1, 1, 1, 0))
            assert (await receive.receive(), await ch.recv_async()) == (3, 3)
            await settled((1, 1, 0, 0))
        await send.aclose()
        ch.close()
        assert (send.statistics().open_send_streams == 0) == ch.statistics().closed
        receive.close()  # anyio warns of a stream dropped open
        return seen

    assert len(anyio.run(main)) == 4


async def under_anyio():
    import anyio

    from morvata import select_async

    ch, other = Channel(2), Channel()

    async def produce():
        for i in range(50):
            await ch.send_async(i)
        ch.close()

    async with anyio.create_task_group() as tg:
        tg.start_soon(produce)
        got = [item async for item in ch]
    waker = threading.Timer(0.02, other.send, args=("from a thread",))
    waker.start()
    woken = await select_async([Channel(), other], timeout=30)
    waker.join()
    with pytest.raises(TimeoutError):
        await other.recv_many_async(2, timeout=0.01)
    with pytest.raises(TimeoutError):
        await select_async([other], timeout=0.01)
    with anyio.move_on_after(0.02):  # cancelled by the framework's own scope
        await other.recv_async()
    other.send_nowait("after")
    return got, woken, await other.recv_many_async(4), other.statistics().waiting_receivers


@pytest.mark.thread_unsafe(reason="starts its own threads")
@pytest.mark.parametrize("backend", ["asyncio", "trio"])
def test_async_operations_under_anyio_on_both_backends(backend):
    import anyio

    got, woken, after, waiting = anyio.run(under_anyio, backend=backend)
    assert got == list(range(50))
    assert woken == (1, "from a thread")
    assert (after, waiting) == (["after"], 0)


@pytest.mark.parametrize(
    "operation",
    [lambda ch: ch.recv_async(), lambda ch: full(1).send_async(2), lambda ch: ch.recv_many_async(2, timeout=1)],
)
def test_async_operations_without_a_loop_name_what_is_supported(operation):
    coro = operation(Channel(1))
    with pytest.raises(RuntimeError, match="run under asyncio or trio"):
        coro.send(None)
