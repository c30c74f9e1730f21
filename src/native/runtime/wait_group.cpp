// WaitGroup: Go's sync.WaitGroup for threads. The counter is one atomic;
// waiters park (parking.hpp) until the counter is zero or has fallen to zero
// since they began, counted by `falls`, so that a fall followed at once by a
// new add() still releases every thread that was waiting for it.
//
// Coroutines (the Python layer's AsyncWaitGroup) register a wake-up callback
// instead. A fall to zero is made under the callbacks' lock and takes the
// whole list, and a registration reads the counter under that lock: a
// callback registered while the counter was not zero is called exactly once,
// by the call that brought it to zero, and one registered after that fall
// waits for the next one. add() and done() that do not reach zero take no lock.
#include "wait_group.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "base/frame.hpp"
#include "base/object_ref.hpp"
#include "base/parking.hpp"
#include "base/spin_lock.hpp"
#include "module_state.hpp"

namespace morvata::runtime {
namespace {

// The counter and the falls are atomics; lock_ guards the callbacks.
class WaitGroup {
 public:
  static Result<std::unique_ptr<WaitGroup>> create() { return std::make_unique<WaitGroup>(); }

  Status add(std::optional<std::int64_t> delta) {
    return adjust(delta.value_or(1), "WaitGroup counter went negative: add() with negative delta");
  }
  Status done() { return adjust(-1, "WaitGroup counter went negative: too many done() calls"); }

  // Whether the counter reached zero before the deadline.
  Result<bool> wait(QueueTimeout timeout) {
    std::uint32_t falls = falls_.load(std::memory_order_seq_cst);
    Waited how = park_until(spot_, timeout.deadline, [&] {
      return count_.load(std::memory_order_seq_cst) == 0 || falls_.load(std::memory_order_seq_cst) != falls;
    });
    if (how == Waited::Interrupted) return capture_pending();
    return how == Waited::Ready;
  }

  Result<std::uint64_t> count() { return count_.load(std::memory_order_seq_cst); }

  // Registers a coroutine's wake-up callback, to be called by the next fall
  // to zero; its token, or None (nothing kept) when the counter is zero.
  Result<std::optional<std::uint64_t>> register_callback(PyObject* callback) {
    ObjectRef ref = ObjectRef::new_ref(callback);  // released after the lock if not kept
    SpinGuard g(lock_);
    if (count_.load(std::memory_order_seq_cst) == 0) return std::optional<std::uint64_t>();
    std::uint64_t token = ++last_token_;
    callbacks_.emplace_back(token, std::move(ref));
    return std::optional<std::uint64_t>(token);
  }
  // Removes a registered callback; false if a fall to zero took it first.
  Result<bool> unregister_callback(std::uint64_t token) {
    ObjectRef dropped;  // released after the lock
    SpinGuard g(lock_);
    for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
      if (it->first == token) {
        dropped = std::move(it->second);
        callbacks_.erase(it);
        return true;
      }
    }
    return false;
  }

 private:
  // Adds `delta` unless the counter would leave its range; wakes the waiters
  // when it falls to zero.
  Status adjust(std::int64_t delta, const char* negative_message) {
    std::uint64_t old = count_.load(std::memory_order_relaxed);
    for (;;) {
      std::uint64_t now;
      if (delta < 0) {
        std::uint64_t m = static_cast<std::uint64_t>(-(delta + 1)) + 1;  // no overflow for the most negative delta
        if (old < m) return Error::fixed(ErrorClass::Runtime, negative_message);
        now = old - m;
      } else {
        // The counter stays within a signed 64-bit int, as Go's does.
        if (kMost - old < static_cast<std::uint64_t>(delta)) {
          return Error::of_class(PyExc_OverflowError, "WaitGroup counter overflowed: add() with positive delta");
        }
        now = old + static_cast<std::uint64_t>(delta);
      }
      if (now != 0 || old == 0) {
        if (count_.compare_exchange_weak(old, now, std::memory_order_seq_cst, std::memory_order_relaxed)) return ok();
        continue;
      }
      Callbacks woken;
      {
        SpinGuard g(lock_);
        if (!count_.compare_exchange_strong(old, 0, std::memory_order_seq_cst, std::memory_order_relaxed)) continue;
        woken.swap(callbacks_);
      }
      falls_.fetch_add(1, std::memory_order_seq_cst);
      spot_.wake_all();
      call_all(woken);
      return ok();
    }
  }

  using Callbacks = std::deque<std::pair<std::uint64_t, ObjectRef>>;

  // Calls the callbacks a fall took, oldest first. A callback that raises
  // is reported as unraisable; the others still run.
  static void call_all(Callbacks& woken) {
    for (auto& [token, callback] : woken) {
      PyObject* result = PyObject_CallNoArgs(callback.get());
      if (result != nullptr) {
        Py_DECREF(result);
      } else {
        PyErr_WriteUnraisable(callback.get());
      }
    }
  }

  static constexpr std::uint64_t kMost = std::numeric_limits<std::int64_t>::max();

  std::atomic<std::uint64_t> count_{0};  // outstanding work, at most kMost
  std::atomic<std::uint32_t> falls_{0};  // bumped each time the counter reaches zero
  ParkingSpot spot_;                     // threads inside wait()
  SpinLock lock_;                        // guards the two fields below, and makes each fall to zero
  std::uint64_t last_token_ = 0;
  Callbacks callbacks_;  // coroutines waiting for the next fall, oldest first
};

const CallSignature new_sig{"WaitGroup", "__new__", 0, {}};
const CallSignature add_sig{"WaitGroup", "add", 1, {"delta"}, 0};
const CallSignature wait_sig{"WaitGroup", "wait", 1, {"timeout"}, 0};
const CallSignature register_sig{"WaitGroup", "_register", 1, {"callback"}, kAllRequired, 1};
const CallSignature unregister_sig{"WaitGroup", "_unregister", 1, {"token"}, kAllRequired, 1};

PyMethodDef methods[] = {
    fastcall_method<&WaitGroup::add, add_sig>("add($self, /, delta=1)\n--\n\n"
                                              "Adds `delta` to the counter (Go's WaitGroup.Add rules): a counter that\n"
                                              "would go below zero raises RuntimeError and stays as it was."),
    noargs_method<&WaitGroup::done>("done", "done($self, /)\n--\n\nLowers the counter by one."),
    fastcall_method<&WaitGroup::wait, wait_sig>("wait($self, /, timeout=None)\n--\n\n"
                                                "Waits, detached, until the counter is zero or `timeout` seconds have\n"
                                                "passed; returns whether it reached zero."),
    // The asyncio layer's hooks (AsyncWaitGroup).
    onearg_method<&WaitGroup::register_callback, register_sig>(nullptr),
    onearg_method<&WaitGroup::unregister_callback, unregister_sig>(nullptr),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    getter<&WaitGroup::count>("count", "The counter's value."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  return 0;
}

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("WaitGroup()\n--\n\nA counter of outstanding work that threads wait on.")},
    {Py_tp_new, reinterpret_cast<void*>(constructor_entry<WaitGroup, new_sig>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_entry<WaitGroup>)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

}  // namespace

PyType_Spec wait_group_spec = {"morvata._morvata_runtime.WaitGroup", sizeof(Boxed<WaitGroup>), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};

namespace wait_group {
bool is_wait_group(const ModuleState& state, PyObject* obj) noexcept {
  return reinterpret_cast<PyObject*>(Py_TYPE(obj)) == state.wait_group_type;
}
std::uint64_t count(PyObject* obj) noexcept { return record_of<WaitGroup>(obj).count().value(); }
Status add(PyObject* obj, std::int64_t delta) { return record_of<WaitGroup>(obj).add(delta); }
}  // namespace wait_group

}  // namespace morvata::runtime
