// Event: a flag that threads wait for, as threading.Event, parked on a futex
// with no interpreter lock, so set() wakes every waiter with one system call
// however busy the machine is.
#include "event.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/frame.hpp"
#include "base/parking.hpp"
#include "module_state.hpp"

namespace morvata::runtime {
namespace {

// The flag is the parking condition; both fields are atomics and the event
// has no lock.
class Event {
 public:
  static Result<std::unique_ptr<Event>> create() { return std::make_unique<Event>(); }

  Status set() {
    flag_.store(true, std::memory_order_seq_cst);
    spot_.wake_all();
    return ok();
  }
  Status clear() {
    flag_.store(false, std::memory_order_seq_cst);
    return ok();
  }
  Result<bool> is_set() { return flag_.load(std::memory_order_acquire); }

  // As threading.Event.wait: whether the flag is set at the end; a timeout
  // of zero or less only looks.
  Result<bool> wait(LockTimeout timeout) {
    Waited how = park_until(spot_, timeout.deadline, [&] { return flag_.load(std::memory_order_seq_cst); });
    if (how == Waited::Interrupted) return capture_pending();
    return how == Waited::Ready;
  }

 private:
  std::atomic<bool> flag_{false};
  ParkingSpot spot_;  // threads inside wait()
};

const CallSignature new_sig{"Event", "__new__", 0, {}};
const CallSignature wait_sig{"Event", "wait", 1, {"timeout"}, 0};

PyMethodDef methods[] = {
    noargs_method<&Event::set>("set", "set($self, /)\n--\n\nSets the flag and wakes every thread waiting for it."),
    noargs_method<&Event::clear>("clear", "clear($self, /)\n--\n\nClears the flag."),
    noargs_method<&Event::is_set>("is_set", "is_set($self, /)\n--\n\nWhether the flag is set."),
    fastcall_method<&Event::wait, wait_sig>("wait($self, /, timeout=None)\n--\n\n"
                                            "Waits until the flag is set or `timeout` seconds have passed, detached\n"
                                            "from the interpreter. Returns whether the flag is set."),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("Event()\n--\n\n"
                                  "A flag that threads wait for on a futex, with no interpreter lock:\n"
                                  "set() wakes every waiter with one system call.")},
    {Py_tp_new, reinterpret_cast<void*>(constructor_entry<Event, new_sig>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_entry<Event>)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

}  // namespace

PyType_Spec event_spec = {"morvata._morvata_runtime.Event", sizeof(Boxed<Event>), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};

namespace event {

bool is_event(const ModuleState& state, PyObject* obj) noexcept {
  return reinterpret_cast<PyObject*>(Py_TYPE(obj)) == state.event_type;
}
bool is_set(PyObject* obj) noexcept { return record_of<Event>(obj).is_set().value(); }

}  // namespace event

}  // namespace morvata::runtime
