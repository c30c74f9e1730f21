"""Items and tasks handed from one thread to another are freed where they are dropped."""

import threading
import time
import weakref

import pytest

from morvata import FastChannel, NativeWorkerPool


class Item:
    pass


def _channel():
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


@pytest.mark.parametrize("make", [_channel, _global_queue, _inbox], ids=["channel", "global-queue", "inbox"])
def test_dropped_by_the_receiver_while_the_sender_is_blocked(make):
    # The sending thread makes the object and then blocks (detached from the
    # interpreter). The receiving thread's drop must free it then and there,
    # not leave it waiting for the sender to come back and settle its count.
    put, take = make()
    sent, finish = threading.Event(), threading.Event()
    refs = []

    def sender():
        item = Item()
        refs.append(weakref.ref(item))
        put(item)
        del item
        sent.set()
        finish.wait(30)

    t = threading.Thread(target=sender)
    t.start()
    try:
        assert sent.wait(30)
        time.sleep(0.1)  # lets the sender get into its wait; on the way it would still settle counts
        item = take()
        assert type(item) is Item
        del item
        assert refs[0]() is None
    finally:
        finish.set()
        t.join(30)
