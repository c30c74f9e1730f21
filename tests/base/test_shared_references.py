"""References counted in an object's shared field: what one thread makes and
another drops is freed by the thread that drops it last, there and then.

The core's queues and the runtime's channel hold their items by such a
reference, and the runtime's hand_over() returns one. On this build a
reference taken by the thread that made an object would otherwise live in that
thread's local count, and the last drop by another thread would be queued for
the maker to settle when it next runs.
"""

import threading
import time
import weakref

import pytest

from morvata import FastChannel, NativeWorkerPool
from morvata import _morvata_runtime as rt

WAIT = 30.0  # a wait that should end long before this


class Item:
    pass


def _fast_channel():
    ch = FastChannel(0)

    def take():
        has_item, item = ch.try_recv()
        assert has_item
        return item

    return ch.try_send, take


def _global_queue():
    pool = NativeWorkerPool(1)
    return pool.push_global, lambda: pool.pop_work(0)


def _inbox():
    pool = NativeWorkerPool(1)
    return (lambda item: pool.push_local(0, item)), lambda: pool.pop_work(0)


def _channel():
    ch = rt.Channel(0)
    return ch.send_nowait, ch.recv_nowait


def _hand_over():
    box = []
    return (lambda item: box.append(rt.hand_over(item))), box.pop


# (put, take): how the object passes from its maker to another thread.
PASSAGES = [
    pytest.param(_fast_channel, id="FastChannel"),
    pytest.param(_global_queue, id="NativeWorkerPool-global-queue"),
    pytest.param(_inbox, id="NativeWorkerPool-inbox"),
    pytest.param(_channel, id="Channel"),
    pytest.param(_hand_over, id="hand_over"),
]


@pytest.mark.thread_unsafe(reason="starts its own thread")
@pytest.mark.parametrize("make", PASSAGES)
def test_dropped_by_the_receiver_while_the_maker_is_blocked(make):
    # The making thread passes the object on, drops its own reference and
    # blocks (detached from the interpreter). The receiving thread's drop is
    # then the last, and must free it then and there, not leave it waiting for
    # the maker to come back and settle its count.
    put, take = make()
    sent, finish = threading.Event(), threading.Event()
    refs = []

    def maker():
        item = Item()
        refs.append(weakref.ref(item))
        put(item)
        del item
        sent.set()
        finish.wait(WAIT)

    t = threading.Thread(target=maker)
    t.start()
    try:
        assert sent.wait(WAIT)
        time.sleep(0.1)  # lets the maker get into its wait; on the way it would still settle counts
        item = take()
        assert type(item) is Item
        del item
        assert refs[0]() is None
    finally:
        finish.set()
        t.join(WAIT)
    assert not t.is_alive()
