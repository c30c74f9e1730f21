// run_calls: the per-call loop of a map's chunk, in native code.
//
// run_calls(fn, calls, stop) calls fn(*args) for each argument tuple of the
// list `calls`, in order, through vectorcall, and stops before the next call
// once the Event `stop` is set (the map was cancelled, or its executor
// broke). It returns (values, errors): values[i] the result of call i, or
// None if it raised; errors None, or {i: the exception call i raised} (any
// BaseException, as the stdlib's work item catches). len(values) is the
// number of calls made.
//
// A result is made by the runner's thread and dropped by the thread that
// reads the map: each is handed over with its count in the shared field (as
// ObjectRef::new_shared_ref does), so that the reader's drop frees it at
// once instead of queueing it back to the runner's thread.
//
// Invariants: `calls` is the chunk's own list, which nobody changes while it
// runs (its items are read without the list's lock); `values` is made here
// and seen by nobody else until it is returned.
#include <cstdint>

#include "base/frame.hpp"
#include "event.hpp"
#include "module_state.hpp"

namespace morvata::runtime {
namespace {

// A reference owned by this thread, made droppable by any other thread
// cheaply: its count moves to the shared field.
ObjectRef handed_over(PyObject* made) {
  ObjectRef shared = ObjectRef::new_shared_ref(made);
  Py_DECREF(made);
  return shared;
}

Result<ObjectRef> run_calls(PyObject* module, PyObject* fn, PyObject* calls, PyObject* stop) {
  const ModuleState& state = *static_cast<ModuleState*>(PyModule_GetState(module));
  if (!PyList_CheckExact(calls)) {
    set_wrong_type(calls, &PyList_Type);
    note_argument("calls");
    return capture_pending();
  }
  if (!event::is_event(state, stop)) {
    set_wrong_type(stop, reinterpret_cast<PyTypeObject*>(state.event_type));
    note_argument("stop");
    return capture_pending();
  }
  const Py_ssize_t n = PyList_GET_SIZE(calls);
  ObjectRef values = checked(PyList_New(n));
  ObjectRef errors;
  Py_ssize_t ran = 0;
  for (; ran < n; ++ran) {
    if (event::is_set(stop)) break;
    PyObject* args = PyList_GET_ITEM(calls, ran);
    if (!PyTuple_Check(args)) {
      set_wrong_type(args, &PyTuple_Type);
      note_argument("calls");
      return capture_pending();  // the list's unset items are nulls, which its deallocation skips
    }
    PyObject* r = PyObject_Vectorcall(fn, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), nullptr);
    if (r != nullptr) {
      PyList_SET_ITEM(values.get(), ran, handed_over(r).release());
      continue;
    }
    ObjectRef raised = ObjectRef::steal(PyErr_GetRaisedException());
    PyList_SET_ITEM(values.get(), ran, Py_NewRef(Py_None));
    if (!errors) errors = checked(PyDict_New());
    ObjectRef position = checked(PyLong_FromSsize_t(ran));
    if (PyDict_SetItem(errors.get(), position.get(), raised.get()) < 0) return capture_pending();
  }
  // Stopped: the list keeps the calls made.
  if (ran < n && PyList_SetSlice(values.get(), ran, n, nullptr) < 0) return capture_pending();
  ObjectRef pair = checked(PyTuple_New(2));
  PyTuple_SET_ITEM(pair.get(), 0, values.release());
  PyTuple_SET_ITEM(pair.get(), 1, errors ? errors.release() : Py_NewRef(Py_None));
  return pair;
}

const CallSignature run_calls_sig{nullptr, "run_calls", 3, {"fn", "calls", "stop"}, kAllRequired, 3};

}  // namespace

PyMethodDef map_functions[] = {
    function_def<&run_calls, run_calls_sig>(
        "run_calls(fn, calls, stop, /)\n--\n\n"
        "Calls fn(*args) for each tuple of the list `calls`, in order, until the Event\n"
        "`stop` is set; returns (values, errors): each call's result (None if it\n"
        "raised) and None or {position: exception}."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace morvata::runtime
