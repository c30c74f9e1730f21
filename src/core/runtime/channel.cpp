// Channel: a first-in first-out channel on the core's lock-free MPMC channel,
// whose send and receive can wait (threads, detached on a futex; coroutines,
// through wake-up callbacks registered by the Python layer), with a close()
// that is ordered with every send.
//
// close() marks the channel closed, then waits out every channel operation
// still in progress (the reclamation domain's readers): each send either saw
// the mark and was refused, or had landed by then. Only after that is the
// channel sealed, and only a sealed, empty channel answers ChannelClosed to
// a receiver, so no item of a send that returned normally is left behind.
#include <atomic>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "../channel.hpp"
#include "../reclaim.hpp"
#include "notifier.hpp"
#include "wait.hpp"

namespace morvata::runtime {
namespace {

// queue.Full, queue.Empty and ChannelClosed (a queue.ShutDown), set when the
// module is executed; kept for the life of the process.
PyObject* full_error = nullptr;
PyObject* empty_error = nullptr;
PyObject* closed_error = nullptr;

// What the object owns. The channel's ends synchronise themselves; the
// flags are atomics; the notifiers guard their own lists.
struct ChannelState {
  ChannelState(std::pair<Sender, Receiver> ends, std::uint64_t capacity)
      : sender(std::move(ends.first)), receiver(std::move(ends.second)), maxsize(capacity) {}

  Sender sender;
  Receiver receiver;
  const std::uint64_t maxsize;  // 0: unbounded
  alignas(64) std::atomic<bool> closed{false};  // set first by close(), never cleared
  std::atomic<bool> sealed{false};              // set once no send can land any more
  Notifier items;                               // receivers waiting for an item
  Notifier room;                                // senders waiting for room (bounded channels)
};

struct ChannelObject {
  PyObject_HEAD
  ChannelState* state;  // owned
};

ChannelState& state_of(PyObject* self) { return *reinterpret_cast<ChannelObject*>(self)->state; }

PyObject* raise_closed() {
  PyErr_SetString(closed_error, "Channel is closed");
  return nullptr;
}

// ---- the steps every operation is made of ------------------------------------

enum class Got : unsigned char { Item, Empty, Closed };

// One receive that never waits: an item (into `out`), empty, or closed once
// the channel is sealed and empty.
Got take(ChannelState& s, ObjectRef& out) {
  RecvResult r = s.receiver.try_recv();
  if (r.status == RecvStatus::Item) [[likely]] {
    if (s.maxsize != 0) s.room.notify_one();
    out = std::move(r.item);
    return Got::Item;
  }
  if (!s.closed.load(std::memory_order_acquire)) return Got::Empty;
  // Closed: a close() in progress is waiting out the last sends, a few
  // steps each; after it, everything that was sent is visible.
  while (!s.sealed.load(std::memory_order_acquire)) sched_yield();
  r = s.receiver.try_recv();
  if (r.status == RecvStatus::Item) {
    out = std::move(r.item);
    return Got::Item;
  }
  return Got::Closed;
}

enum class Put : unsigned char { Sent, Full, Closed };

// One send that never waits; a refused item stays in `item`.
Put put(ChannelState& s, ObjectRef& item) {
  SendResult r = s.sender.try_send(std::move(item));
  if (r.status == SendStatus::Sent) [[likely]] {
    s.items.notify_one();
    return Put::Sent;
  }
  item = std::move(r.item);
  return r.status == SendStatus::Full ? Put::Full : Put::Closed;
}

// Whether the channel is full right now (a hint for a sender about to sleep).
bool looks_full(ChannelState& s) { return s.maxsize != 0 && s.receiver.len() >= s.maxsize; }

// ---- methods -------------------------------------------------------------------

PyObject* channel_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"maxsize", nullptr};
  long long maxsize = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|L:Channel", const_cast<char**>(kwlist), &maxsize)) {
    return nullptr;
  }
  ChannelState* state;
  try {
    // As in queue.Queue, a maxsize of 0 or less means unbounded.
    std::uint64_t capacity = maxsize > 0 ? static_cast<std::uint64_t>(maxsize) : 0;
    state = new ChannelState(make_channel(capacity), capacity);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  auto* self = reinterpret_cast<ChannelObject*>(type->tp_alloc(type, 0));
  if (self == nullptr) {
    delete state;
    return nullptr;
  }
  self->state = state;
  return reinterpret_cast<PyObject*>(self);
}

void channel_dealloc(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  PyObject_GC_UnTrack(obj);
  delete reinterpret_cast<ChannelObject*>(obj)->state;  // releases the queued items
  type->tp_free(obj);
  Py_DECREF(type);
}

PyObject* channel_send_nowait(PyObject* self, PyObject* arg) {
  ChannelState& s = state_of(self);
  ObjectRef item = ObjectRef::new_shared_ref(arg);
  try {
    switch (put(s, item)) {
      case Put::Sent:
        Py_RETURN_NONE;
      case Put::Full:
        PyErr_SetNone(full_error);
        return nullptr;
      case Put::Closed:
        return raise_closed();
    }
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  return nullptr;
}

PyObject* channel_recv_nowait(PyObject* self, PyObject*) {
  ChannelState& s = state_of(self);
  ObjectRef item;
  switch (take(s, item)) {
    case Got::Item:
      return item.release();
    case Got::Empty:
      PyErr_SetNone(empty_error);
      return nullptr;
    case Got::Closed:
      return raise_closed();
  }
  return nullptr;
}

// Repeats `attempt` until it reports done (true: succeeded or failed for
// good, the outcome kept by the caller), sleeping on `waiters` while
// `blocked()` holds, until the deadline; one last attempt comes after it.
// False when the deadline passed (`timed_out`) or a signal handler raised:
// a wake-up this thread may have taken then goes on to the next waiter.
template <class Attempt, class Blocked>
bool wait_until(Notifier& waiters, bool limited, const timespec& deadline, Attempt&& attempt, Blocked&& blocked,
                bool& timed_out) {
  timed_out = false;
  for (;;) {
    if (attempt()) return true;
    if (limited && expired(deadline)) break;
    std::uint32_t key = waiters.prepare();
    if (!blocked()) {  // changed since the attempt: try again
      waiters.cancel();
      continue;
    }
    futex::Wake how = waiters.wait(key, limited ? &deadline : nullptr);
    if (how == futex::Wake::Interrupted && PyErr_CheckSignals() < 0) {
      waiters.notify_one();
      return false;
    }
  }
  // What came with the deadline is still taken.
  if (attempt()) return true;
  if (!blocked()) waiters.notify_one();
  timed_out = true;
  return false;
}

PyObject* channel_send(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* timeout;
  if (!bind_optional("send", "timeout", args, nargs, kwnames, 1, timeout)) return nullptr;
  bool limited;
  timespec deadline;
  if (!parse_timeout(timeout, limited, deadline)) return nullptr;  // before anything, in every state
  ChannelState& s = state_of(self);
  ObjectRef item = ObjectRef::new_shared_ref(args[0]);
  Put p = Put::Full;
  bool timed_out;
  try {
    if (!wait_until(
            s.room, limited, deadline, [&] { return (p = put(s, item)) != Put::Full; },
            [&] { return looks_full(s) && !s.closed.load(std::memory_order_acquire); }, timed_out)) {
      if (timed_out) PyErr_SetNone(full_error);
      return nullptr;
    }
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  if (p == Put::Closed) return raise_closed();
  Py_RETURN_NONE;
}

// Waits for one item, as recv() does; false with an exception set otherwise.
bool wait_item(ChannelState& s, bool limited, const timespec& deadline, ObjectRef& out) {
  Got g = Got::Empty;
  bool timed_out;
  if (!wait_until(
          s.items, limited, deadline, [&] { return (g = take(s, out)) != Got::Empty; },
          [&] { return s.receiver.len() == 0 && !s.closed.load(std::memory_order_acquire); }, timed_out)) {
    if (timed_out) PyErr_SetNone(empty_error);
    return false;
  }
  if (g == Got::Closed) {
    raise_closed();
    return false;
  }
  return true;
}

PyObject* channel_recv(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* timeout;
  if (!bind_optional("recv", "timeout", args, nargs, kwnames, 0, timeout)) return nullptr;
  bool limited;
  timespec deadline;
  if (!parse_timeout(timeout, limited, deadline)) return nullptr;
  ObjectRef item;
  if (!wait_item(state_of(self), limited, deadline, item)) return nullptr;
  return item.release();
}

PyObject* channel_recv_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* timeout;
  if (!bind_optional("recv_many", "timeout", args, nargs, kwnames, 1, timeout)) return nullptr;
  Py_ssize_t max_items = PyLong_AsSsize_t(args[0]);
  if (max_items == -1 && PyErr_Occurred()) return nullptr;
  if (max_items < 1) {
    PyErr_SetString(PyExc_ValueError, "max_items must be at least 1");
    return nullptr;
  }
  bool limited;
  timespec deadline;
  if (!parse_timeout(timeout, limited, deadline)) return nullptr;
  ChannelState& s = state_of(self);
  // The list is made before anything is taken, with room for the most one
  // claim can give, so that no received item can be lost to a failed
  // allocation; it is cut to what came.
  const Py_ssize_t room = std::min<Py_ssize_t>(max_items, static_cast<Py_ssize_t>(1 + channel_detail::Core::kMaxMany));
  ObjectRef list = ObjectRef::steal(PyList_New(room));
  if (!list) return nullptr;
  for (Py_ssize_t i = 0; i < room; ++i) PyList_SET_ITEM(list.get(), i, Py_NewRef(Py_None));
  ObjectRef first;
  if (!wait_item(s, limited, deadline, first)) return nullptr;
  Py_ssize_t count = 0;
  PyList_SET_ITEM(list.get(), count++, first.release());  // replaces an immortal None
  std::uint64_t more = s.receiver.try_recv_many(
      [&](std::uint64_t queued) { return std::min<std::uint64_t>(queued, static_cast<std::uint64_t>(room - 1)); },
      [&](ObjectRef item) { PyList_SET_ITEM(list.get(), count++, item.release()); });
  if (s.maxsize != 0) {
    for (std::uint64_t i = 0; i < more; ++i) s.room.notify_one();
  }
  Py_SET_SIZE(list.get(), count);  // the cut-off slots hold the immortal None
  return list.release();
}

PyObject* channel_close(PyObject* self, PyObject*) {
  ChannelState& s = state_of(self);
  if (!s.closed.exchange(true, std::memory_order_seq_cst)) {
    s.sender.disconnect();
    reclaim::wait_for_readers();  // every send in progress lands or is refused
    s.sealed.store(true, std::memory_order_release);
  } else {
    while (!s.sealed.load(std::memory_order_acquire)) sched_yield();
  }
  s.items.notify_all();
  s.room.notify_all();
  Py_RETURN_NONE;
}

PyObject* channel_qsize(PyObject* self, PyObject*) { return PyLong_FromUnsignedLongLong(state_of(self).receiver.len()); }

Py_ssize_t channel_len(PyObject* self) { return static_cast<Py_ssize_t>(state_of(self).receiver.len()); }

PyObject* channel_get_maxsize(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(state_of(self).maxsize);
}

PyObject* channel_get_closed(PyObject* self, void*) {
  return PyBool_FromLong(state_of(self).closed.load(std::memory_order_acquire));
}

// The asyncio layer's hooks: register a wake-up callback for an item (or
// room), remove it, pass a wake-up on.
Notifier& notifier(PyObject* self, bool items) { return items ? state_of(self).items : state_of(self).room; }

template <bool Items>
PyObject* channel_register(PyObject* self, PyObject* callback) {
  try {
    return PyLong_FromUnsignedLongLong(notifier(self, Items).add_callback(ObjectRef::new_ref(callback)));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

template <bool Items>
PyObject* channel_unregister(PyObject* self, PyObject* token) {
  unsigned long long t = PyLong_AsUnsignedLongLong(token);
  if (t == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
  return PyBool_FromLong(notifier(self, Items).remove_callback(t));
}

template <bool Items>
PyObject* channel_notify(PyObject* self, PyObject*) {
  notifier(self, Items).notify_one();
  Py_RETURN_NONE;
}

#define FASTCALL_KW(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(f)), METH_FASTCALL | METH_KEYWORDS

PyMethodDef channel_methods[] = {
    {"send_nowait", channel_send_nowait, METH_O,
     "send_nowait($self, item, /)\n--\n\nSends `item` without waiting: queue.Full if the channel is full."},
    {"recv_nowait", channel_recv_nowait, METH_NOARGS,
     "recv_nowait($self, /)\n--\n\nReceives an item without waiting: queue.Empty if there is none."},
    {"send", FASTCALL_KW(channel_send),
     "send($self, item, /, timeout=None)\n--\n\n"
     "Sends `item`, waiting while the channel is full, at most `timeout`\n"
     "seconds (then queue.Full). ChannelClosed once the channel is closed."},
    {"recv", FASTCALL_KW(channel_recv),
     "recv($self, /, timeout=None)\n--\n\n"
     "Receives the oldest item, waiting while the channel is empty, at most\n"
     "`timeout` seconds (then queue.Empty). ChannelClosed once it is closed\n"
     "and drained."},
    {"recv_many", FASTCALL_KW(channel_recv_many),
     "recv_many($self, max_items, /, timeout=None)\n--\n\n"
     "Waits for one item as recv() does, then takes up to `max_items` queued\n"
     "items in all, in order, in one claim; returns them as a list."},
    {"close", channel_close, METH_NOARGS,
     "close($self, /)\n--\n\n"
     "Closes the channel: later sends raise ChannelClosed, receivers get every\n"
     "queued item, then ChannelClosed. Waiting senders and receivers are woken."},
    {"qsize", channel_qsize, METH_NOARGS, "qsize($self, /)\n--\n\nThe number of items queued."},
    {"_register_recv", channel_register<true>, METH_O, nullptr},
    {"_unregister_recv", channel_unregister<true>, METH_O, nullptr},
    {"_notify_recv", channel_notify<true>, METH_NOARGS, nullptr},
    {"_register_send", channel_register<false>, METH_O, nullptr},
    {"_unregister_send", channel_unregister<false>, METH_O, nullptr},
    {"_notify_send", channel_notify<false>, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef channel_getset[] = {
    {"maxsize", channel_get_maxsize, nullptr, "The bound on queued items; 0 for unbounded.", nullptr},
    {"closed", channel_get_closed, nullptr, "Whether close() has been called.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Queued items are not visited: like the core's classes, a channel does not
// take part in the cycle collector. The GC flag is only what lets Python
// subclasses (the package's Channel) have instance dictionaries.
int channel_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  return 0;
}

PyType_Slot channel_slots[] = {
    {Py_tp_doc, const_cast<char*>("Channel(maxsize=0)\n--\n\n"
                                  "A FIFO channel for threads and coroutines whose send and receive can wait.")},
    {Py_tp_new, reinterpret_cast<void*>(channel_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(channel_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(channel_traverse)},
    {Py_tp_methods, channel_methods},
    {Py_tp_getset, channel_getset},
    {Py_sq_length, reinterpret_cast<void*>(channel_len)},
    {0, nullptr},
};

PyType_Spec channel_spec = {"morvata._morvata_runtime.Channel", sizeof(ChannelObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, channel_slots};

}  // namespace

PyObject* make_channel_type(PyObject* module) {
  ObjectRef queue = ObjectRef::steal(PyImport_ImportModule("queue"));
  if (!queue) return nullptr;
  full_error = PyObject_GetAttrString(queue.get(), "Full");
  empty_error = PyObject_GetAttrString(queue.get(), "Empty");
  ObjectRef shut_down = ObjectRef::steal(PyObject_GetAttrString(queue.get(), "ShutDown"));
  if (full_error == nullptr || empty_error == nullptr || !shut_down) return nullptr;
  if (closed_error == nullptr) {
    closed_error = PyErr_NewExceptionWithDoc("morvata.ChannelClosed",
                                             "Raised by a send to a closed channel, and by a receive from a\n"
                                             "closed channel once it is drained.",
                                             shut_down.get(), nullptr);
    if (closed_error == nullptr) return nullptr;
  }
  if (PyModule_AddObjectRef(module, "ChannelClosed", closed_error) < 0) return nullptr;
  return PyType_FromModuleAndSpec(module, &channel_spec, nullptr);
}

}  // namespace morvata::runtime
