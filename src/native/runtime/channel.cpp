// Channel: a first-in first-out channel on the base's lock-free MPMC channel,
// whose send and receive can wait (threads, parked on the notifiers' spots;
// coroutines, through wake-up callbacks registered by the Python layer), with
// a close() that is ordered with every send.
//
// close() marks the channel closed, then waits out every channel operation
// still in progress (the reclamation domain's readers): each send either saw
// the mark and was refused, or had landed by then. Only after that is the
// channel sealed, and only a sealed, empty channel answers ChannelClosed to
// a receiver, so no item of a send that returned normally is left behind.
#include "base/channel.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/frame.hpp"
#include "base/parking.hpp"
#include "base/reclaim.hpp"
#include "module_state.hpp"
#include "notifier.hpp"

namespace morvata::runtime {
namespace {

enum class Got : unsigned char { Item, Empty, Closed };
enum class Put : unsigned char { Sent, Full, Closed };

// The channel's ends synchronise themselves; the flags are atomics; the
// notifiers guard their own lists. `errors` belongs to the module that made
// the channel's class and outlives the channel.
class Channel {
 public:
  Channel(const ModuleState& errors, std::pair<Sender, Receiver> ends, std::uint64_t capacity)
      : errors_(errors), sender_(std::move(ends.first)), receiver_(std::move(ends.second)), maxsize_(capacity) {}

  static Result<std::unique_ptr<Channel>> create(CreatingType type, std::optional<std::int64_t> maxsize) {
    // As in queue.Queue, a maxsize of 0 or less means unbounded.
    std::uint64_t capacity = maxsize.value_or(0) > 0 ? static_cast<std::uint64_t>(*maxsize) : 0;
    return std::make_unique<Channel>(state_of(type.type), make_channel(capacity), capacity);
  }

  Status send_nowait(PyObject* arg) {
    ObjectRef item = ObjectRef::new_shared_ref(arg);
    switch (put(item)) {
      case Put::Sent:
        return ok();
      case Put::Full:
        return full();
      case Put::Closed:
        break;
    }
    return closed();
  }

  Result<ObjectRef> recv_nowait() {
    ObjectRef item;
    switch (take(item)) {
      case Got::Item:
        return item;
      case Got::Empty:
        return empty();
      case Got::Closed:
        break;
    }
    return closed();
  }

  Status send(PyObject* arg, QueueTimeout timeout) {
    ObjectRef item = ObjectRef::new_shared_ref(arg);
    Put p = Put::Full;
    Waited how = park_until(room_.spot(), timeout.deadline, [&] { return (p = put(item)) != Put::Full; });
    if (how != Waited::Ready) {
      // A wake-up meant for this sender goes on to the next one.
      if (!looks_full()) room_.notify_one();
      if (how == Waited::Interrupted) return capture_pending();
      return full();
    }
    if (p == Put::Closed) return closed();
    return ok();
  }

  Result<ObjectRef> recv(QueueTimeout timeout) {
    ObjectRef item;
    Status got = wait_item(timeout.deadline, item);
    if (!got.ok()) return std::move(got.error());
    return item;
  }

  // One item as recv() takes it, then up to `max_items` in all, in order, in
  // one claim.
  Result<ObjectRef> recv_many(std::int64_t max_items, QueueTimeout timeout) {
    if (max_items < 1) return Error::fixed(ErrorClass::Value, "max_items must be at least 1");
    // The list is grown before anything is taken, to the most one call can
    // give, so that no received item can be lost to a failed allocation;
    // the slots that stay unused are cut off at the end.
    const Py_ssize_t room = static_cast<Py_ssize_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(max_items), 1 + channel_detail::Core::kMaxMany));
    ObjectRef list = ObjectRef::steal(PyList_New(0));
    if (!list) return capture_pending();
    for (Py_ssize_t i = 0; i < room; ++i) {
      if (PyList_Append(list.get(), Py_None) < 0) return capture_pending();
    }
    ObjectRef first;
    Status got = wait_item(timeout.deadline, first);
    if (!got.ok()) return std::move(got.error());
    Py_ssize_t count = 0;
    // Each replaces an immortal None, so nothing is released.
    PyList_SET_ITEM(list.get(), count++, first.release());
    std::uint64_t more = receiver_.try_recv_many(
        [&](std::uint64_t queued) { return std::min<std::uint64_t>(queued, static_cast<std::uint64_t>(room - 1)); },
        [&](ObjectRef item) { PyList_SET_ITEM(list.get(), count++, item.release()); });
    if (maxsize_ != 0) {
      for (std::uint64_t i = 0; i < more; ++i) room_.notify_one();
    }
    // The unused slots are cut off by lowering the size alone, which cannot
    // fail (shrinking through the list's own operations may reallocate, and
    // fail with the items already taken): the list keeps the capacity it grew
    // to, and the slots past its size hold the immortal None, which needs no
    // release.
    Py_SET_SIZE(list.get(), count);
    return list;
  }

  Status close() {
    if (!closed_.exchange(true, std::memory_order_seq_cst)) {
      sender_.disconnect();
      reclaim::wait_for_readers();  // every send in progress lands or is refused
      sealed_.store(true, std::memory_order_release);
    } else {
      while (!sealed_.load(std::memory_order_acquire)) sched_yield();
    }
    items_.notify_all();
    room_.notify_all();
    return ok();
  }

  Result<std::uint64_t> qsize() { return receiver_.len(); }
  Result<std::uint64_t> maxsize() { return maxsize_; }
  Result<bool> is_closed() { return closed_.load(std::memory_order_acquire); }

  // The asyncio layer's hooks: register a wake-up callback for an item (or
  // room), remove it, pass a wake-up on.
  template <bool Items>
  Result<std::uint64_t> register_callback(PyObject* callback) {
    return notifier<Items>().add_callback(ObjectRef::new_ref(callback));
  }
  template <bool Items>
  Result<bool> unregister_callback(std::uint64_t token) {
    return notifier<Items>().remove_callback(token);
  }
  template <bool Items>
  Status notify() {
    notifier<Items>().notify_one();
    return ok();
  }

 private:
  template <bool Items>
  Notifier& notifier() {
    return Items ? items_ : room_;
  }

  Error full() const { return Error::of_class(errors_.full, nullptr); }
  Error empty() const { return Error::of_class(errors_.empty, nullptr); }
  Error closed() const { return Error::of_class(errors_.channel_closed, "Channel is closed"); }

  // One receive that never waits: an item (into `out`), empty, or closed
  // once the channel is sealed and empty.
  Got take(ObjectRef& out) {
    RecvResult r = receiver_.try_recv();
    if (r.status == RecvStatus::Item) [[likely]] {
      if (maxsize_ != 0) room_.notify_one();
      out = std::move(r.item);
      return Got::Item;
    }
    if (!closed_.load(std::memory_order_acquire)) return Got::Empty;
    // Closed: a close() in progress is waiting out the last sends, a few
    // steps each; after it, everything that was sent is visible.
    while (!sealed_.load(std::memory_order_acquire)) sched_yield();
    r = receiver_.try_recv();
    if (r.status == RecvStatus::Item) {
      out = std::move(r.item);
      return Got::Item;
    }
    return Got::Closed;
  }

  // One send that never waits; a refused item stays in `item`.
  Put put(ObjectRef& item) {
    SendResult r = sender_.try_send(std::move(item));
    if (r.status == SendStatus::Sent) [[likely]] {
      items_.notify_one();
      return Put::Sent;
    }
    item = std::move(r.item);
    return r.status == SendStatus::Full ? Put::Full : Put::Closed;
  }

  // Whether the channel is full right now (a hint for a sender giving up).
  bool looks_full() { return maxsize_ != 0 && receiver_.len() >= maxsize_; }

  // Waits for one item, as recv() does.
  Status wait_item(const Deadline& deadline, ObjectRef& out) {
    Got g = Got::Empty;
    Waited how = park_until(items_.spot(), deadline, [&] { return (g = take(out)) != Got::Empty; });
    if (how != Waited::Ready) {
      if (receiver_.len() != 0) items_.notify_one();  // the wake-up goes on to the next receiver
      if (how == Waited::Interrupted) return capture_pending();
      return empty();
    }
    if (g == Got::Closed) return closed();
    return ok();
  }

  const ModuleState& errors_;
  Sender sender_;
  Receiver receiver_;
  const std::uint64_t maxsize_;                  // 0: unbounded
  alignas(64) std::atomic<bool> closed_{false};  // set first by close(), never cleared
  std::atomic<bool> sealed_{false};              // set once no send can land any more
  Notifier items_;                               // receivers waiting for an item
  Notifier room_;                                // senders waiting for room (bounded channels)
};

const CallSignature new_sig{"Channel", "__new__", 1, {"maxsize"}, 0};
const CallSignature send_nowait_sig{"Channel", "send_nowait", 1, {"item"}, kAllRequired, 1};
const CallSignature send_sig{"Channel", "send", 2, {"item", "timeout"}, 1, 1};
const CallSignature recv_sig{"Channel", "recv", 1, {"timeout"}, 0};
const CallSignature recv_many_sig{"Channel", "recv_many", 2, {"max_items", "timeout"}, 1, 1};
const CallSignature register_recv_sig{"Channel", "_register_recv", 1, {"callback"}, kAllRequired, 1};
const CallSignature unregister_recv_sig{"Channel", "_unregister_recv", 1, {"token"}, kAllRequired, 1};
const CallSignature register_send_sig{"Channel", "_register_send", 1, {"callback"}, kAllRequired, 1};
const CallSignature unregister_send_sig{"Channel", "_unregister_send", 1, {"token"}, kAllRequired, 1};

PyMethodDef methods[] = {
    onearg_method<&Channel::send_nowait, send_nowait_sig>(
        "send_nowait($self, item, /)\n--\n\nSends `item` without waiting: queue.Full if the channel is full."),
    noargs_method<&Channel::recv_nowait>(
        "recv_nowait", "recv_nowait($self, /)\n--\n\nReceives an item without waiting: queue.Empty if there is none."),
    fastcall_method<&Channel::send, send_sig>("send($self, item, /, timeout=None)\n--\n\n"
                                              "Sends `item`, waiting while the channel is full, at most `timeout`\n"
                                              "seconds (then queue.Full). ChannelClosed once the channel is closed."),
    fastcall_method<&Channel::recv, recv_sig>("recv($self, /, timeout=None)\n--\n\n"
                                              "Receives the oldest item, waiting while the channel is empty, at most\n"
                                              "`timeout` seconds (then queue.Empty). ChannelClosed once it is closed\n"
                                              "and drained."),
    fastcall_method<&Channel::recv_many, recv_many_sig>(
        "recv_many($self, max_items, /, timeout=None)\n--\n\n"
        "Waits for one item as recv() does, then takes up to `max_items` queued\n"
        "items in all, in order, in one claim; returns them as a list."),
    noargs_method<&Channel::close>("close",
                                   "close($self, /)\n--\n\n"
                                   "Closes the channel: later sends raise ChannelClosed, receivers get every\n"
                                   "queued item, then ChannelClosed. Waiting senders and receivers are woken."),
    noargs_method<&Channel::qsize>("qsize", "qsize($self, /)\n--\n\nThe number of items queued."),
    onearg_method<&Channel::register_callback<true>, register_recv_sig>(nullptr),
    onearg_method<&Channel::unregister_callback<true>, unregister_recv_sig>(nullptr),
    noargs_method<&Channel::notify<true>>("_notify_recv", nullptr),
    onearg_method<&Channel::register_callback<false>, register_send_sig>(nullptr),
    onearg_method<&Channel::unregister_callback<false>, unregister_send_sig>(nullptr),
    noargs_method<&Channel::notify<false>>("_notify_send", nullptr),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    getter<&Channel::maxsize>("maxsize", "The bound on queued items; 0 for unbounded."),
    getter<&Channel::is_closed>("closed", "Whether close() has been called."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// len(channel): the number queued. Cannot fail.
Py_ssize_t length(PyObject* self) noexcept { return static_cast<Py_ssize_t>(record_of<Channel>(self).qsize().value()); }

// Queued items are not visited: like the core's classes, a channel does not
// take part in the cycle collector. The GC flag is only what lets Python
// subclasses (the package's Channel) have instance dictionaries, and what
// weak references to a channel need.
int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  return 0;
}

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("Channel(maxsize=0)\n--\n\n"
                                  "A FIFO channel for threads and coroutines whose send and receive can wait.")},
    {Py_tp_new, reinterpret_cast<void*>(constructor_entry<Channel, new_sig>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_entry<Channel>)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_sq_length, reinterpret_cast<void*>(length)},
    {0, nullptr},
};

}  // namespace

PyType_Spec channel_spec = {"morvata._morvata_runtime.Channel", sizeof(Boxed<Channel>), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_MANAGED_WEAKREF,
                            slots};

}  // namespace morvata::runtime
