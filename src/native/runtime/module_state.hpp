// The runtime module's state: one per module object, so one per interpreter
// that imports it. Every class and exception the module defines or raises
// lives here, and an operation reaches it from its object's class
// (PyType_GetModuleByDef), never through a process-wide global.
#pragma once

#include "base/errors.hpp"
#include "base/python.hpp"

namespace morvata::runtime {

// Strong references, set by the module's execution and released with the
// module; an object of one of its classes keeps the module, and so these,
// alive.
struct ModuleState {
  PyObject* full = nullptr;            // queue.Full of this interpreter
  PyObject* empty = nullptr;           // queue.Empty of this interpreter
  PyObject* channel_closed = nullptr;  // ChannelClosed: queue.ShutDown and asyncio.QueueShutDown
  PyObject* event_type = nullptr;
  PyObject* idle_set_type = nullptr;
  PyObject* channel_type = nullptr;
  PyObject* wait_group_type = nullptr;
  PyObject* waiter_type = nullptr;
  PyObject* capacity_type = nullptr;
  PyObject* worker_type = nullptr;
  PyObject* intake_type = nullptr;
  PyObject* map_calls_type = nullptr;
  PyObject* ticket_type = nullptr;
  PyObject* run_name = nullptr;       // "run", interned: the method a worker calls on an item that is not a Task
  PyObject* children_name = nullptr;  // "children", interned: the calls a worker's call submitted
  // The task (task.cpp) and what it takes from concurrent.futures._base.
  PyObject* task_type = nullptr;
  PyObject* task_condition_type = nullptr;
  PyObject* task_waiters_type = nullptr;
  PyObject* blocking_event_type = nullptr;
  PyObject* future_class = nullptr;         // concurrent.futures.Future, the task's base
  PyObject* cancelled_error = nullptr;      // concurrent.futures.CancelledError
  PyObject* invalid_state_error = nullptr;  // concurrent.futures.InvalidStateError
  PyObject* futures_logger = nullptr;       // concurrent.futures' LOGGER
  PyObject* future_states[5] = {};          // PENDING, RUNNING, CANCELLED, CANCELLED_AND_NOTIFIED, FINISHED
};

extern PyModuleDef module_def;

// The state of the module that defined `type` (or a base of it).
ModuleState& state_of(PyTypeObject* type);

// Makes the exceptions into `state` and adds ChannelClosed to `module`.
Status add_exceptions(PyObject* module, ModuleState& state);

// Makes the Task class and its helpers into `state` and adds Task to `module`.
Status add_task_classes(PyObject* module, ModuleState& state);

// The class specifications, one per class file.
extern PyType_Spec event_spec;
extern PyType_Spec idle_set_spec;
extern PyType_Spec channel_spec;
extern PyType_Spec wait_group_spec;
extern PyType_Spec waiter_spec;
extern PyType_Spec capacity_spec;
extern PyType_Spec worker_spec;
extern PyType_Spec intake_spec;
extern PyType_Spec map_calls_spec;
extern PyType_Spec ticket_spec;
// The module's functions (hand_over.cpp) and select's (channel.cpp).
extern PyMethodDef module_functions[];
extern PyMethodDef channel_functions[];

}  // namespace morvata::runtime
