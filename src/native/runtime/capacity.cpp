// Capacity: how many of an executor's workers may take a call now, against
// the number it should keep running (its size). Workers that start or come
// back from a wait add one, workers that block on a call or park as surplus
// take one away; claim() and shed() make the decision and the change one
// atomic step, so that of two threads that both find one worker missing (or
// one too many) exactly one adds (or parks) it. Nobody waits on it: it has
// no lock and no parking spot.
#include "capacity.hpp"

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>

#include "base/frame.hpp"
#include "module_state.hpp"

namespace morvata::runtime {
namespace {

// Both fields are atomic or constant; every change is seq-cst, so that a
// change and the caller's next look at other shared state (a queue, an idle
// set) are ordered as the caller wrote them.
class Capacity {
 public:
  explicit Capacity(std::uint64_t size) : size_(size) {}

  static Result<std::unique_ptr<Capacity>> create(std::int64_t size) {
    if (size < 1 || size > kMost) return Error::fixed(ErrorClass::Value, "size must be between 1 and 2**62");
    return std::make_unique<Capacity>(static_cast<std::uint64_t>(size));
  }

  Status add() {
    std::uint64_t old = count_.load(std::memory_order_relaxed);
    do {
      if (old >= kMost) return Error::of_class(PyExc_OverflowError, "Capacity count overflowed");
    } while (!count_.compare_exchange_weak(old, old + 1, std::memory_order_seq_cst, std::memory_order_relaxed));
    return ok();
  }

  Status done() {
    std::uint64_t old = count_.load(std::memory_order_relaxed);
    do {
      if (old == 0) return Error::fixed(ErrorClass::Runtime, "Capacity count went negative: too many done() calls");
    } while (!count_.compare_exchange_weak(old, old - 1, std::memory_order_seq_cst, std::memory_order_relaxed));
    return ok();
  }

  // Adds one if the count is below the size; whether it did.
  Result<bool> claim() {
    std::uint64_t old = count_.load(std::memory_order_seq_cst);
    while (old < size_) {
      if (count_.compare_exchange_weak(old, old + 1, std::memory_order_seq_cst, std::memory_order_seq_cst)) {
        return true;
      }
    }
    return false;
  }

  // Takes one away if the count is above the size; whether it did.
  Result<bool> shed() {
    std::uint64_t old = count_.load(std::memory_order_seq_cst);
    while (old > size_) {
      if (count_.compare_exchange_weak(old, old - 1, std::memory_order_seq_cst, std::memory_order_seq_cst)) {
        return true;
      }
    }
    return false;
  }

  Result<std::uint64_t> count() { return count_.load(std::memory_order_seq_cst); }
  bool above_size() const { return count_.load(std::memory_order_seq_cst) > size_; }
  bool below_size() const { return count_.load(std::memory_order_seq_cst) < size_; }
  Result<std::uint64_t> size() { return size_; }

 private:
  static constexpr std::int64_t kMost = std::int64_t{1} << 62;

  const std::uint64_t size_;
  std::atomic<std::uint64_t> count_{0};
};

const CallSignature new_sig{"Capacity", "__new__", 1, {"size"}};

PyMethodDef methods[] = {
    noargs_method<&Capacity::add>("add", "add($self, /)\n--\n\nAdds one to the count."),
    noargs_method<&Capacity::done>("done", "done($self, /)\n--\n\nTakes one from the count; RuntimeError at zero."),
    noargs_method<&Capacity::claim>("claim",
                                    "claim($self, /)\n--\n\nAdds one if the count is below the size; whether it did."),
    noargs_method<&Capacity::shed>(
        "shed", "shed($self, /)\n--\n\nTakes one away if the count is above the size; whether it did."),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    getter<&Capacity::count>("count", "The count's value."),
    getter<&Capacity::size>("size", "The size the count is held to by claim() and shed()."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("Capacity(size)\n--\n\n"
                                  "An atomic count held to `size` by claim() and shed(): the workers of an\n"
                                  "executor that may take a call now.")},
    {Py_tp_new, reinterpret_cast<void*>(constructor_entry<Capacity, new_sig>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_entry<Capacity>)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

}  // namespace

PyType_Spec capacity_spec = {"morvata._morvata_runtime.Capacity", sizeof(Boxed<Capacity>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};

namespace capacity {
bool is_capacity(const ModuleState& state, PyObject* obj) noexcept {
  return reinterpret_cast<PyObject*>(Py_TYPE(obj)) == state.capacity_type;
}
bool above_size(PyObject* obj) noexcept { return record_of<Capacity>(obj).above_size(); }
bool below_size(PyObject* obj) noexcept { return record_of<Capacity>(obj).below_size(); }
std::uint64_t count(PyObject* obj) noexcept { return record_of<Capacity>(obj).count().value(); }
}  // namespace capacity

}  // namespace morvata::runtime
