// Exception classes made once per module copy, under a one-time guard that
// waiting threads sit out detached from the interpreter.
#include "exception_slot.hpp"

#include <cstdio>
#include <cstdlib>

#include "errors.hpp"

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

ExceptionSlot failure_slot;

}  // namespace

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
        std::fprintf(stderr, "morvata: could not create the internal-failure exception class: %s\n", why.c_str());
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

PyObject* internal_failure_class() {
  return get_or_create(failure_slot, "native_runtime.InternalFailure", kInternalFailureDoc, PyExc_BaseException, false);
}

}  // namespace morvata
