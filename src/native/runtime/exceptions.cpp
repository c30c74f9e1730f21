// The exceptions the runtime module raises: the importing interpreter's
// queue.Full and queue.Empty, and ChannelClosed, made per module object.
#include "base/frame.hpp"
#include "module_state.hpp"

namespace morvata::runtime {
namespace {

const char kChannelClosedDoc[] =
    "Raised by a send to a closed channel, and by a receive from a\n"
    "closed channel once it is drained.";

// A new reference to `module_name.attribute`.
Result<ObjectRef> import_attribute(const char* module_name, const char* attribute) {
  ObjectRef module = ObjectRef::steal(PyImport_ImportModule(module_name));
  if (!module) return capture_pending();
  ObjectRef value = ObjectRef::steal(PyObject_GetAttrString(module.get(), attribute));
  if (!value) return capture_pending();
  return value;
}

}  // namespace

Status add_exceptions(PyObject* module, ModuleState& state) {
  Result<ObjectRef> full = import_attribute("queue", "Full");
  if (!full.ok()) return std::move(full.error());
  Result<ObjectRef> empty = import_attribute("queue", "Empty");
  if (!empty.ok()) return std::move(empty.error());
  Result<ObjectRef> shut_down = import_attribute("queue", "ShutDown");
  if (!shut_down.ok()) return std::move(shut_down.error());
  Result<ObjectRef> queue_shut_down = import_attribute("asyncio", "QueueShutDown");
  if (!queue_shut_down.ok()) return std::move(queue_shut_down.error());
  // Caught by `except queue.ShutDown` in threads and by `except
  // asyncio.QueueShutDown` in coroutines, as the two stdlib queues raise.
  ObjectRef bases = ObjectRef::steal(PyTuple_Pack(2, shut_down.value().get(), queue_shut_down.value().get()));
  if (!bases) return capture_pending();
  PyObject* closed = PyErr_NewExceptionWithDoc("morvata.ChannelClosed", kChannelClosedDoc, bases.get(), nullptr);
  if (closed == nullptr) return capture_pending();
  state.full = full.value().release();
  state.empty = empty.value().release();
  state.channel_closed = closed;
  if (PyModule_AddObjectRef(module, "ChannelClosed", closed) < 0) return capture_pending();
  return ok();
}

}  // namespace morvata::runtime
