"""FastChannel against queue.SimpleQueue: one thread, P producers / P consumers, memory.
Channel (waiting) against queue.Queue, FastChannel polling, and asyncio.Queue.
select over several channels against one recv_nowait, one shared Channel, and the
polling loops users write over queue.Queue's; the wake-up of a thread in select
against one in recv."""

import asyncio
import queue
import statistics
import threading
import time

from common import REPEATS, Rounds, cores, fmt_rate, fmt_ratio, print_table, scaled, thread_counts, timed_threads
from morvata import Channel, ChannelClosed, FastChannel, select

PAIRS = scaled(1_000_000)
PER_PRODUCER = scaled(200_000)


def pair_loop(make_ends):
    """Seconds for PAIRS send + receive pairs on one thread, through make_ends()'s two calls."""

    def measure():
        send, recv = make_ends()
        t = time.perf_counter()
        for _ in range(PAIRS):
            send(1)
            recv()
        return time.perf_counter() - t

    return measure


def simple_queue_ends():
    q = queue.SimpleQueue()
    return q.put_nowait, q.get_nowait


def pairs_table(title, name, make_ends):
    r = Rounds(PAIRS, [pair_loop(make_ends), pair_loop(simple_queue_ends)])
    f, s = 1e9 / r.rate(0), 1e9 / r.rate(1)
    print_table(title, [name, "SimpleQueue", "time ratio"], [[f"{f:.1f} ns", f"{s:.1f} ns", fmt_ratio(r.ratio(1, 0))]])


def single_thread():
    def ends():
        ch = FastChannel(0)
        return ch.try_send, ch.try_recv

    pairs_table("One thread, send + receive pairs (goal: <= 0.85x SimpleQueue's time)", "FastChannel(0)", ends)


def fast_channel_run(maxsize, p, fresh):
    def measure():
        ch = FastChannel(maxsize)
        quota = PER_PRODUCER

        def make(i):
            if i < p:

                def produce():
                    send = ch.try_send
                    if fresh:
                        for _ in range(quota):
                            item = object()
                            while not send(item):
                                pass
                    else:
                        for _ in range(quota):
                            while not send(1):
                                pass

                return produce

            def consume():
                recv = ch.try_recv
                got = 0
                while got < quota:
                    if recv()[0]:
                        got += 1

            return consume

        return timed_threads(2 * p, make)

    return measure


def simple_queue_run(p, fresh):
    def measure():
        q = queue.SimpleQueue()
        quota = PER_PRODUCER

        def make(i):
            if i < p:

                def produce():
                    put = q.put_nowait
                    if fresh:
                        for _ in range(quota):
                            put(object())
                    else:
                        for _ in range(quota):
                            put(1)

                return produce

            def consume():
                get = q.get_nowait
                empty = queue.Empty
                got = 0
                while got < quota:
                    try:
                        get()
                        got += 1
                    except empty:
                        pass

            return consume

        return timed_threads(2 * p, make)

    return measure


def producers_consumers():
    for fresh in (False, True):
        rows = []
        for p in thread_counts(cores() // 2):
            r = Rounds(
                p * PER_PRODUCER,
                [fast_channel_run(0, p, fresh), fast_channel_run(1024, p, fresh), simple_queue_run(p, fresh)],
            )
            rows.append(
                [
                    f"{p}P/{p}C",
                    fmt_rate(r.rate(0)),
                    fmt_rate(r.rate(1)),
                    fmt_rate(r.rate(2)),
                    fmt_ratio(r.ratio(0, 2)),
                    fmt_ratio(r.ratio(1, 2)),
                ]
            )
        kind = "fresh objects (end to end)" if fresh else "immortal item 1 (the queue's own cost)"
        goal = ">= 1.2x" if fresh else ">= 2x at 4P/4C and 8P/8C"
        print_table(
            f"Producers/consumers, {kind}, {PER_PRODUCER} items per producer (goal: {goal})",
            ["threads", "FastChannel(0)", "FastChannel(1024)", "SimpleQueue", "ratio(0)", "ratio(1024)"],
            rows,
        )


def rss_bytes():
    with open("/proc/self/statm") as f:
        import os

        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def memory():
    n = scaled(10_000_000)
    ch = FastChannel(0)
    send = ch.try_send
    before = rss_bytes()
    for _ in range(n):
        send(1)
    grown = rss_bytes() - before
    del ch
    count = 10_000
    before = rss_bytes()
    keep = [FastChannel(2**64 - 1) for _ in range(count)]
    per_channel = (rss_bytes() - before) / count
    del keep
    print_table(
        "Memory (goals: <= 16 B per queued item; FastChannel(2**64 - 1) < 1 KiB)",
        ["unbounded growth per item", "FastChannel(2**64 - 1), empty"],
        [[f"{grown / n:.2f} B ({n} items)", f"{per_channel:.0f} B"]],
    )


def channel_nowait_pair():
    def ends():
        ch = Channel(0)
        return ch.send_nowait, ch.recv_nowait

    pairs_table(
        "Channel: one thread, send_nowait + recv_nowait pairs (goal: <= 0.85x SimpleQueue's time)", "Channel(0)", ends
    )


def waiting_run(make, p, fresh, kind):
    """P producers and P consumers that wait: Channel send/recv or queue.Queue put/get."""

    def measure():
        ch = make()
        quota = PER_PRODUCER

        def make_target(i):
            if i < p:

                def produce():
                    send = ch.send if kind == "channel" else ch.put
                    if fresh:
                        for _ in range(quota):
                            send(object())
                    else:
                        for _ in range(quota):
                            send(1)

                return produce

            def consume():
                recv = ch.recv if kind == "channel" else ch.get
                for _ in range(quota):
                    recv()

            return consume

        return timed_threads(2 * p, make_target)

    return measure


def waiting_producers_consumers():
    for fresh in (False, True):
        rows = []
        for p in [n for n in (1, 4, 8) if n <= max(1, cores() // 2)]:
            r = Rounds(
                p * PER_PRODUCER,
                [
                    waiting_run(lambda: Channel(1024), p, fresh, "channel"),
                    waiting_run(lambda: queue.Queue(1024), p, fresh, "queue"),
                    fast_channel_run(1024, p, fresh),
                ],
            )
            rows.append(
                [
                    f"{p}P/{p}C",
                    fmt_rate(r.rate(0)),
                    fmt_rate(r.rate(1)),
                    fmt_rate(r.rate(2)),
                    fmt_ratio(r.ratio(0, 1)),
                    fmt_ratio(r.ratio(0, 2)),
                ]
            )
        kind = "fresh objects" if fresh else "immortal item 1"
        print_table(
            f"Channel(1024) send/recv that wait, {kind} (goals: >= 3x queue.Queue, >= 0.8x FastChannel polling)",
            ["threads", "Channel", "queue.Queue", "FastChannel polling", "vs Queue", "vs polling"],
            rows,
        )


def ping_pong():
    rounds = scaled(50_000)

    def run(make, send_name, recv_name):
        def measure():
            a, b = make(), make()

            def echo():
                recv, send = getattr(a, recv_name), getattr(b, send_name)
                for _ in range(rounds):
                    send(recv())

            t = threading.Thread(target=echo)
            t.start()
            send, recv = getattr(a, send_name), getattr(b, recv_name)
            start = time.perf_counter()
            for _ in range(rounds):
                send(1)
                recv()
            took = time.perf_counter() - start
            t.join()
            return took

        return measure

    r = Rounds(rounds, [run(lambda: Channel(1), "send", "recv"), run(lambda: queue.Queue(1), "put", "get")])
    print_table(
        "Ping-pong: one item back and forth between two threads through two channels",
        ["Channel", "queue.Queue", "ratio"],
        [
            [
                f"{r.rate(0) / 1e3:.1f} k round trips/s",
                f"{r.rate(1) / 1e3:.1f} k round trips/s",
                fmt_ratio(r.ratio(0, 1)),
            ]
        ],
    )


def asyncio_feed():
    n = scaled(200_000)

    def ours():
        ch = Channel(1024)

        async def consume():
            got = 0
            async for _ in ch:
                got += 1
            return got

        def produce():
            ch.send_many(range(n))
            ch.close()

        t = threading.Thread(target=produce)
        start = time.perf_counter()
        t.start()
        assert asyncio.run(consume()) == n
        t.join()
        return time.perf_counter() - start

    def stdlib():
        async def main():
            loop = asyncio.get_running_loop()
            q = asyncio.Queue()
            done = object()

            def produce():
                put = q.put_nowait
                call = loop.call_soon_threadsafe
                for i in range(n):
                    call(put, i)
                call(put, done)

            t = threading.Thread(target=produce)
            t.start()
            got = 0
            while (await q.get()) is not done:
                got += 1
            t.join()
            return got

        start = time.perf_counter()
        assert asyncio.run(main()) == n
        return time.perf_counter() - start

    r = Rounds(n, [ours, stdlib])
    print_table(
        "asyncio: a producer thread feeding a consumer coroutine",
        ["Channel", "asyncio.Queue + call_soon_threadsafe", "ratio"],
        [[fmt_rate(r.rate(0)), fmt_rate(r.rate(1)), fmt_ratio(r.ratio(0, 1))]],
    )


def select_ready():
    """One select over k channels that all have items ready, against one recv_nowait.

    The cases are passed as users pass them, a list (held still by its own
    lock for the call) or a tuple (which cannot change, and needs nothing).
    The contenders take turns in short runs (CHUNK calls each), so that a
    change of the machine's speed, which on a shared machine comes and goes
    within a fraction of a second, lands on all of them alike; each round's
    ratio is the sum of a contender's runs against the sum of recv_nowait's,
    and the figures are the medians over the rounds.
    """
    n = scaled(500_000)
    chunk = 5_000
    containers = [list, tuple]

    def recv_nowait_run():
        ch = Channel(0)
        ch.send_many([1] * n)
        recv = ch.recv_nowait

        def run(calls):
            start = time.perf_counter()
            for _ in range(calls):
                recv()
            return time.perf_counter() - start

        return run

    def select_run(k, container):
        channels = [Channel(0) for _ in range(k)]
        for ch in channels:
            ch.send_many([1] * n)  # every channel stays ready throughout
        cases = container(channels)
        sel = select

        def run(calls):
            start = time.perf_counter()
            for _ in range(calls):
                sel(cases)
            return time.perf_counter() - start

        return run

    makers = [recv_nowait_run] + [lambda k=k, c=c: select_run(k, c) for c in containers for k in (2, 4)]
    rounds = []  # per round, each contender's seconds for n calls
    for _ in range(REPEATS):
        runs = [make() for make in makers]
        took = [0.0] * len(runs)
        for done in range(0, n, chunk):
            for i, run in enumerate(runs):
                took[i] += run(min(chunk, n - done))
        rounds.append(took)
        del runs  # the channels' leftovers go before the next round's are made

    def ns(i):
        return statistics.median(r[i] for r in rounds) / n * 1e9

    def ratio(i):
        return statistics.median(r[i] / r[0] for r in rounds)

    rows = []
    for i, container in enumerate(containers):
        two, four = 1 + 2 * i, 2 + 2 * i
        rows.append(
            [
                f"a {container.__name__}",
                f"{ns(0):.1f} ns",
                f"{ns(two):.1f} ns",
                f"{ns(four):.1f} ns",
                fmt_ratio(ratio(two)),
                fmt_ratio(ratio(four)),
            ]
        )
    print_table(
        "select over k channels with items ready, against one recv_nowait (goal: <= 2x its time)",
        ["cases in", "recv_nowait", "select, 2", "select, 4", "time ratio 2", "time ratio 4"],
        rows,
    )


def fan_in():
    """Fan-in: 4 producer threads, one consumer, the same items three ways.

    - select over 4 channels, one per producer (Channel(1024) each), until
      every one is closed and drained;
    - one Channel(1024) that the 4 producers share, received with recv;
    - the polling loops users write over 4 queue.Queue(1024)s, one per
      producer, each ended by a sentinel: (a) each open queue in turn with
      get(timeout=0.001); each open queue in turn with get_nowait(), and
      after a pass that found every one of them empty (b) time.sleep(0.001)
      or (c) time.sleep(0), which only yields the core. The goal's ratio is
      taken against the fastest of the three in each round.
    """
    producers = 4
    per = scaled(100_000)

    def channels_run(shared):
        def measure():
            channels = [Channel(1024)] if shared else [Channel(1024) for _ in range(producers)]
            left = [producers]
            lock = threading.Lock()

            def make(i):
                if i < producers:
                    ch = channels[0 if shared else i]

                    def produce():
                        send = ch.send
                        for n in range(per):
                            send(n)
                        if shared:
                            with lock:
                                left[0] -= 1
                                if left[0] == 0:
                                    ch.close()
                        else:
                            ch.close()

                    return produce

                def consume():
                    got = 0
                    if shared:
                        recv = channels[0].recv
                        try:
                            while True:
                                recv()
                                got += 1
                        except ChannelClosed:
                            pass
                    else:
                        sel = select
                        try:
                            while True:
                                sel(channels)
                                got += 1
                        except ChannelClosed:
                            pass
                    assert got == producers * per

                return consume

            return timed_threads(producers + 1, make)

        return measure

    def polling_run(pause):
        """`pause`: None for get(timeout=0.001), else the sleep after a pass of get_nowait() found nothing."""
        nowait = pause is not None

        def measure():
            queues = [queue.Queue(1024) for _ in range(producers)]
            done = object()

            def make(i):
                if i < producers:
                    q = queues[i]

                    def produce():
                        put = q.put
                        for n in range(per):
                            put(n)
                        put(done)

                    return produce

                def consume():
                    got, open_queues = 0, list(queues)
                    empty, sleep = queue.Empty, time.sleep
                    while open_queues:
                        found = False
                        for q in list(open_queues):
                            try:
                                item = q.get_nowait() if nowait else q.get(timeout=0.001)
                            except empty:
                                continue
                            found = True
                            if item is done:
                                open_queues.remove(q)
                            else:
                                got += 1
                        if nowait and not found:
                            sleep(pause)
                    assert got == producers * per

                return consume

            return timed_threads(producers + 1, make)

        return measure

    r = Rounds(
        producers * per,
        [channels_run(False), channels_run(True), polling_run(None), polling_run(0.001), polling_run(0)],
    )
    best_polling = statistics.median(s / max(p) for s, *p in zip(r.rates[0], *r.rates[2:]))
    print_table(
        "Fan-in: 4 producer threads, one consumer (goals: select >= 0.5x one shared Channel, >= 10x polling)",
        [
            "select, 4 channels",
            "one shared Channel",
            "polling, get(timeout)",
            "polling, get_nowait + sleep",
            "polling, get_nowait + yield",
            "vs shared",
            "vs fastest polling",
        ],
        [
            [
                fmt_rate(r.rate(0)),
                fmt_rate(r.rate(1)),
                fmt_rate(r.rate(2)),
                fmt_rate(r.rate(3)),
                fmt_rate(r.rate(4)),
                fmt_ratio(r.ratio(0, 1)),
                fmt_ratio(best_polling),
            ]
        ],
    )


def select_wake_up():
    """Round trips to a thread that waits in select over 4 channels, against one that waits in recv.

    A waiting thread spins for a few microseconds before it sleeps. In the
    first row the requests follow each other at once, so the echo thread is
    caught while it spins; in the second the requester waits 100 us (on the
    clock, busy) before each request, so the echo thread is asleep on its
    futex when the request comes, and the figure is the round trip less that
    wait.
    """
    rounds = scaled(30_000)
    gap = 100e-6

    def run(in_select, asleep, n):
        def measure():
            requests, replies = Channel(1), Channel(1)
            idle = [Channel(1) for _ in range(3)]  # never sent to: the select waits on all four

            def echo():
                send = replies.send
                if in_select:
                    cases = [*idle, requests]
                    for _ in range(n):
                        send(select(cases)[1])
                else:
                    recv = requests.recv
                    for _ in range(n):
                        send(recv())

            t = threading.Thread(target=echo)
            t.start()
            send, recv, clock = requests.send, replies.recv, time.perf_counter
            waited = 0.0
            start = clock()
            for _ in range(n):
                if asleep:
                    until = clock() + gap
                    while clock() < until:
                        pass
                    waited += gap
                send(1)
                recv()
            took = clock() - start - waited
            t.join()
            return took

        return measure

    rows = []
    for asleep in (False, True):
        n = rounds // 10 if asleep else rounds
        r = Rounds(n, [run(False, asleep, n), run(True, asleep, n)])
        rows.append(
            [
                "asleep (after 100 us)" if asleep else "at once",
                f"{1e6 / r.rate(0):.1f} us",
                f"{1e6 / r.rate(1):.1f} us",
                fmt_ratio(r.ratio(0, 1)),
            ]
        )
    print_table(
        "Wake-up: round trips to a thread waiting in select over 4 channels vs in recv (goal: <= 1.5x its time)",
        ["requests", "recv", "select", "time ratio"],
        rows,
    )


def main():
    single_thread()
    producers_consumers()
    memory()
    channel_nowait_pair()
    waiting_producers_consumers()
    ping_pong()
    asyncio_feed()
    select_ready()
    fan_in()
    select_wake_up()


if __name__ == "__main__":
    main()
