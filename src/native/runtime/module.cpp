// _morvata_runtime: the native pieces of the package layer that the queueing
// core does not have: an event (event.cpp), the idle set on which the
// executor's workers sleep (idle_set.cpp), the count of its workers that may
// take a call (capacity.cpp), a channel whose operations wait
// (channel.cpp), a wait group for threads (wait_group.cpp), hand_over
// (hand_over.cpp), the executor's task, a concurrent.futures.Future (task.cpp),
// a worker's counters and run step (worker.cpp), the submit path (intake.cpp), a map's calls
// (map_runner.cpp), a queued call's ticket (ticket.cpp), and the exceptions they raise
// (exceptions.cpp). Every wait
// parks on the base's parking protocol, detached from the interpreter and
// without any interpreter lock, so a wake-up costs one system call however
// busy the machine is; every call enters through the base's entry frame.
//
// Its state is per module object (module_state.hpp), so each interpreter
// that imports it has its own classes and exceptions, and the module can be
// loaded by subinterpreters with their own GIL.
#include <cstddef>

#include "base/exception_slot.hpp"
#include "base/frame.hpp"
#include "idle_set.hpp"
#include "module_state.hpp"

namespace morvata::runtime {
namespace {

ModuleState& module_state(PyObject* module) { return *static_cast<ModuleState*>(PyModule_GetState(module)); }

// The classes in the order the module lists them, with where each is kept.
struct ClassEntry {
  const char* name;
  PyType_Spec* spec;
  PyObject* ModuleState::* slot;
};
const ClassEntry classes[] = {
    {"Event", &event_spec, &ModuleState::event_type},
    {"IdleSet", &idle_set_spec, &ModuleState::idle_set_type},
    {"Channel", &channel_spec, &ModuleState::channel_type},
    {"WaitGroup", &wait_group_spec, &ModuleState::wait_group_type},
    {"Waiter", &waiter_spec, &ModuleState::waiter_type},
    {"Capacity", &capacity_spec, &ModuleState::capacity_type},
    {"Worker", &worker_spec, &ModuleState::worker_type},
    {"Intake", &intake_spec, &ModuleState::intake_type},
    {"MapCalls", &map_calls_spec, &ModuleState::map_calls_type},
    {"Ticket", &ticket_spec, &ModuleState::ticket_type},
};

Status add_classes(PyObject* module, ModuleState& state) {
  for (const ClassEntry& c : classes) {
    PyObject* type = PyType_FromModuleAndSpec(module, c.spec, nullptr);
    if (type == nullptr) return capture_pending();
    state.*c.slot = type;
    if (PyModule_AddObjectRef(module, c.name, type) < 0) return capture_pending();
  }
  return ok();
}

int exec_module(PyObject* module) noexcept {
  return enter<int>(-1, [&]() -> int {
    ModuleState& state = module_state(module);
    // Made now, while memory is plentiful: an internal failure must find it.
    internal_failure_class();
    Status step = add_exceptions(module, state);
    if (step.ok() && ((state.run_name = PyUnicode_InternFromString("run")) == nullptr ||
                      (state.children_name = PyUnicode_InternFromString("children")) == nullptr)) {
      step = capture_pending();
    }
    if (step.ok()) step = add_classes(module, state);
    if (step.ok()) step = add_task_classes(module, state);
    if (step.ok() && PyModule_AddFunctions(module, channel_functions) < 0) step = capture_pending();
    if (step.ok() && PyModule_AddIntConstant(module, "MAX_WORKERS", idle_set::kMaxWorkers) < 0) {
      step = capture_pending();
    }
    if (!step.ok()) {
      raise(std::move(step.error()));
      return -1;
    }
    return 0;
  });
}

// Visits, clears and frees the state's references with the module.
template <class F>
void for_each_reference(ModuleState& s, F&& f) {
  f(s.full);
  f(s.empty);
  f(s.channel_closed);
  f(s.run_name);
  f(s.children_name);
  for (const ClassEntry& c : classes) f(s.*c.slot);
  f(s.task_type);
  f(s.task_condition_type);
  f(s.task_waiters_type);
  f(s.blocking_event_type);
  f(s.future_class);
  f(s.cancelled_error);
  f(s.invalid_state_error);
  f(s.futures_logger);
  for (PyObject*& name : s.future_states) f(name);
}

int traverse_module(PyObject* module, visitproc visit, void* arg) {
  int result = 0;
  for_each_reference(module_state(module), [&](PyObject* obj) {
    if (result == 0 && obj != nullptr) result = visit(obj, arg);
  });
  return result;
}

int clear_module(PyObject* module) {
  for_each_reference(module_state(module), [](PyObject*& obj) { Py_CLEAR(obj); });
  return 0;
}

void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

}  // namespace

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "morvata._morvata_runtime",
    "Native pieces of the package layer: an event, the executor's idle set, a channel\n"
    "whose operations wait, a wait group for threads, the executor's task and hand_over.",
    sizeof(ModuleState),
    module_functions,
    module_slots,
    traverse_module,
    clear_module,
    free_module,
};

ModuleState& state_of(PyTypeObject* type) {
  PyObject* module = PyType_GetModuleByDef(type, &module_def);
  // Every class that reaches here was made by this module (or derives from
  // one that was), so the lookup cannot fail.
  if (module == nullptr) MORVATA_FAIL("a runtime class without its module");
  return module_state(module);
}

}  // namespace morvata::runtime

PyMODINIT_FUNC PyInit__morvata_runtime() { return PyModuleDef_Init(&morvata::runtime::module_def); }
