// The module's exception classes, each created once per process under a
// one-time guard that waiting threads sit out detached from the interpreter.
#include "errors.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "frame.hpp"

namespace morvata {
namespace {

const char kInternalFailureDoc[] =
    "\n"
    "Raised when native code called from Python fails in a way it cannot report\n"
    "as an ordinary exception.\n"
    "\n"
    "Like SystemExit, this exception is derived from BaseException so that\n"
    "it will typically propagate all the way through the stack and cause the\n"
    "Python interpreter to exit.\n";

// One process-wide exception class. `cls` is written once, inside `once`, and
// read lock-free afterwards (acquire pairs with the release store).
struct ExceptionSlot {
  std::once_flag once;
  std::atomic<PyObject*> cls{nullptr};
};

ExceptionSlot closed_slot;
ExceptionSlot failure_slot;

// Returns the slot's class, creating it on first use (borrowed).
PyObject* get_or_create(ExceptionSlot& slot, const char* qualname, const char* doc, PyObject* base,
                        bool creation_failure_is_internal) {
  if (PyObject* cls = slot.cls.load(std::memory_order_acquire)) return cls;

  // Nobody waits on the guard while attached: a thread blocked here would
  // otherwise stall a stop-the-world pause that the creating thread needs.
  PyThreadState* tstate = PyEval_SaveThread();
  bool attached = false;
  try {
    std::call_once(slot.once, [&] {
      PyEval_RestoreThread(tstate);
      attached = true;
      ObjectRef base_ref = ObjectRef::new_ref(base);
      PyObject* cls = PyErr_NewExceptionWithDoc(qualname, doc, base_ref.get(), nullptr);
      if (cls == nullptr) {
        std::string why = describe_pending_exception();
        if (creation_failure_is_internal) MORVATA_FAIL("Failed to initialize new exception type.: " + why);
        // The internal-failure class itself cannot be made: nothing is left to raise.
        std::fprintf(stderr, "morvata: could not create the internal-failure exception class: %s\n",
                     why.c_str());
        std::abort();
      }
      slot.cls.store(cls, std::memory_order_release);
    });
  } catch (...) {
    if (!attached) PyEval_RestoreThread(tstate);
    throw;
  }
  if (!attached) PyEval_RestoreThread(tstate);
  return slot.cls.load(std::memory_order_acquire);
}

}  // namespace

PyObject* thread_pool_closed_error() {
  return get_or_create(closed_slot, "_morvata_core.ThreadPoolClosedError", nullptr, PyExc_Exception, true);
}

PyObject* internal_failure_class() {
  return get_or_create(failure_slot, "native_runtime.InternalFailure", kInternalFailureDoc, PyExc_BaseException,
                       false);
}

}  // namespace morvata
