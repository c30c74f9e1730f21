// FastChannel: a non-blocking FIFO channel of Python objects with a close flag.
#include <atomic>
#include <memory>

#include "base/channel.hpp"
#include "base/frame.hpp"
#include "classes.hpp"

namespace morvata {
namespace {

Error channel_closed() { return Error::fixed(ErrorClass::Runtime, "Channel is closed"); }

// The record of a FastChannel. It holds the only two ends of its channel, so
// the channel is never disconnected while the object lives. `closed` is
// published with release and read with acquire: a receiver that finds the
// channel empty and then sees the flag also sees every send that landed
// before close().
class FastChannel {
 public:
  static Result<std::unique_ptr<FastChannel>> create(std::uint64_t maxsize) {
    auto [sender, receiver] = make_channel(maxsize);
    return std::unique_ptr<FastChannel>(new FastChannel(std::move(sender), std::move(receiver)));
  }

  Status close() {
    closed_.store(true, std::memory_order_release);
    return ok();
  }

  Result<bool> is_closed() { return closed_.load(std::memory_order_acquire); }

  // True when queued, false when full; a refused item is not kept.
  Result<bool> try_send(PyObject* item) {
    ObjectRef ref = ObjectRef::new_shared_ref(item);
    if (closed_.load(std::memory_order_relaxed)) return channel_closed();
    return sender_.try_send(std::move(ref)).status == SendStatus::Sent;
  }

  // A new (has_item, item) tuple. The tuple is made before anything is taken,
  // so a failed allocation can never lose a received item.
  Result<ObjectRef> try_recv() {
    ObjectRef result = checked(PyTuple_New(2));
    RecvResult got = receiver_.try_recv();
    if (got.status != RecvStatus::Item) {
      if (closed_.load(std::memory_order_acquire)) {
        // Sends and the close may both have landed after the empty answer
        // above; the flag's acquire makes them visible to a second look.
        got = receiver_.try_recv();
        if (got.status != RecvStatus::Item) return channel_closed();
      }
    }
    const bool has_item = got.status == RecvStatus::Item;
    ObjectRef item = has_item ? std::move(got.item) : ObjectRef::new_ref(Py_None);
    PyTuple_SET_ITEM(result.get(), 0, to_python(has_item).release());
    PyTuple_SET_ITEM(result.get(), 1, item.release());
    return result;
  }

  Result<std::uint64_t> qsize() { return receiver_.len(); }

 private:
  FastChannel(Sender sender, Receiver receiver) : sender_(std::move(sender)), receiver_(std::move(receiver)) {}

  Sender sender_;
  Receiver receiver_;
  std::atomic<bool> closed_{false};
};

const CallSignature new_sig{"FastChannel", "__new__", 1, {"maxsize"}};
const CallSignature try_send_sig{"FastChannel", "try_send", 1, {"item"}};

PyMethodDef methods[] = {
    noargs_method<&FastChannel::close>("close", "close($self)\n--\n\n"),
    noargs_method<&FastChannel::is_closed>("is_closed", "is_closed($self)\n--\n\n"),
    fastcall_method<&FastChannel::try_send, try_send_sig>("try_send($self, item)\n--\n\n"),
    noargs_method<&FastChannel::try_recv>("try_recv",
                                          "try_recv($self)\n--\n\n"
                                          "Non-blocking receive.\n\n"
                                          "Returns `(has_item, item)`: `has_item` is what tells an empty channel\n"
                                          "from a received `None`, which a bare optional result could not do."),
    noargs_method<&FastChannel::qsize>("qsize", "qsize($self)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

const CallSignature* const signatures[] = {&new_sig, &try_send_sig, nullptr};

}  // namespace

const ClassDef fast_channel_class = {
    "FastChannel",
    "FastChannel(maxsize)\n--\n\n",
    methods,
    sizeof(Boxed<FastChannel>),
    constructor_entry<FastChannel, new_sig>,
    dealloc_entry<FastChannel>,
    signatures,
};

}  // namespace morvata
