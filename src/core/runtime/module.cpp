// _morvata_runtime: the native pieces of the package layer that the queueing
// core does not have: a futex-based event, the idle set on which the
// executor's workers sleep, a channel whose operations wait (channel.cpp) and
// a wait group for threads (wait_group.cpp). Every wait here detaches its thread from the
// interpreter and sleeps on a futex, without any interpreter lock, so a
// wake-up costs one system call however busy the machine is.
//
// Each entry point is noexcept: argument errors are raised by the
// interpreter's own parsing, and a failed wait is reported by its result.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>

#include "../object_ref.hpp"
#include "wait.hpp"

namespace morvata::runtime {
namespace {

// ---- Event ------------------------------------------------------------------

// A flag that threads wait for. `state` is 0 (clear) or 1 (set); `waiters`
// counts threads inside wait(), so that set() makes no system call when
// nobody sleeps. Both are atomics: the object has no lock.
struct EventObject {
  PyObject_HEAD
  std::atomic<std::uint32_t> state;
  std::atomic<std::uint32_t> waiters;
};

PyObject* event_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if (PyTuple_GET_SIZE(args) != 0 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
    PyErr_SetString(PyExc_TypeError, "Event() takes no arguments");
    return nullptr;
  }
  auto* self = reinterpret_cast<EventObject*>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  new (&self->state) std::atomic<std::uint32_t>(0);
  new (&self->waiters) std::atomic<std::uint32_t>(0);
  return reinterpret_cast<PyObject*>(self);
}

void event_dealloc(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  type->tp_free(obj);
  Py_DECREF(type);
}

PyObject* event_set(PyObject* obj, PyObject*) {
  auto* self = reinterpret_cast<EventObject*>(obj);
  self->state.store(1, std::memory_order_seq_cst);
  // Seq-cst on both sides: a waiter counts itself before it reads the state,
  // so either it sees the flag or this load sees the waiter.
  if (self->waiters.load(std::memory_order_seq_cst) != 0) futex::wake(self->state, INT32_MAX);
  Py_RETURN_NONE;
}

PyObject* event_clear(PyObject* obj, PyObject*) {
  reinterpret_cast<EventObject*>(obj)->state.store(0, std::memory_order_seq_cst);
  Py_RETURN_NONE;
}

PyObject* event_is_set(PyObject* obj, PyObject*) {
  return PyBool_FromLong(reinterpret_cast<EventObject*>(obj)->state.load(std::memory_order_acquire));
}

PyObject* event_wait(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto* self = reinterpret_cast<EventObject*>(obj);
  PyObject* timeout_arg;
  if (!bind_optional("wait", "timeout", args, nargs, kwnames, 0, timeout_arg)) return nullptr;
  if (self->state.load(std::memory_order_acquire)) Py_RETURN_TRUE;
  bool limited;
  timespec deadline;
  if (!parse_timeout(timeout_arg, limited, deadline)) return nullptr;
  self->waiters.fetch_add(1, std::memory_order_seq_cst);
  bool set = false;
  for (;;) {
    if (self->state.load(std::memory_order_seq_cst)) {
      set = true;
      break;
    }
    futex::Wake how = sleep_detached(self->state, 0, limited ? &deadline : nullptr);
    if (how == futex::Wake::TimedOut) {
      set = self->state.load(std::memory_order_seq_cst) != 0;
      break;
    }
    if (how == futex::Wake::Interrupted && PyErr_CheckSignals() < 0) {
      self->waiters.fetch_sub(1, std::memory_order_seq_cst);
      return nullptr;
    }
  }
  self->waiters.fetch_sub(1, std::memory_order_seq_cst);
  return PyBool_FromLong(set);
}

PyMethodDef event_methods[] = {
    {"set", event_set, METH_NOARGS, "set($self, /)\n--\n\nSets the flag and wakes every thread waiting for it."},
    {"clear", event_clear, METH_NOARGS, "clear($self, /)\n--\n\nClears the flag."},
    {"is_set", event_is_set, METH_NOARGS, "is_set($self, /)\n--\n\nWhether the flag is set."},
    {"wait", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(event_wait)), METH_FASTCALL | METH_KEYWORDS,
     "wait($self, /, timeout=None)\n--\n\n"
     "Waits until the flag is set or `timeout` seconds have passed, detached\n"
     "from the interpreter. Returns whether the flag is set."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot event_slots[] = {
    {Py_tp_doc, const_cast<char*>("Event()\n--\n\n"
                                  "A flag that threads wait for on a futex, with no interpreter lock:\n"
                                  "set() wakes every waiter with one system call.")},
    {Py_tp_new, reinterpret_cast<void*>(event_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(event_dealloc)},
    {Py_tp_methods, event_methods},
    {0, nullptr},
};

PyType_Spec event_spec = {"morvata._morvata_runtime.Event", sizeof(EventObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, event_slots};

// ---- IdleSet -------------------------------------------------------------------

// One worker's sleeping word, on a line of its own: 0 running, 1 about to
// sleep or sleeping, 2 woken.
struct alignas(64) Slot {
  std::atomic<std::uint32_t> word{0};
};

// The workers of one executor that have nothing to do. A worker announces
// itself (prepare), looks for work once more, then parks; a producer that
// has made work visible wakes one announced worker. Seq-cst on both sides
// (the announcement before the worker's last look, the work before the
// producer's read of `sleepers`) means that either the worker's last look
// finds the work or the producer finds the worker: no wake-up is lost.
// Every field is atomic; there is no lock.
struct IdleSetObject {
  PyObject_HEAD
  std::size_t count;
  Slot* slots;                          // `count` entries, owned
  std::atomic<std::uint32_t> sleepers;  // workers announced and not yet running again
  std::atomic<std::uint32_t> next;      // where the next wake_one starts its search
};

PyObject* idle_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"workers", nullptr};
  Py_ssize_t workers;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "n:IdleSet", const_cast<char**>(kwlist), &workers)) return nullptr;
  if (workers < 1 || workers > 1 << 20) {
    PyErr_SetString(PyExc_ValueError, "workers must be between 1 and 2**20");
    return nullptr;
  }
  auto* slots = new (std::nothrow) Slot[static_cast<std::size_t>(workers)];
  if (slots == nullptr) return PyErr_NoMemory();
  auto* self = reinterpret_cast<IdleSetObject*>(type->tp_alloc(type, 0));
  if (self == nullptr) {
    delete[] slots;
    return nullptr;
  }
  self->count = static_cast<std::size_t>(workers);
  self->slots = slots;
  new (&self->sleepers) std::atomic<std::uint32_t>(0);
  new (&self->next) std::atomic<std::uint32_t>(0);
  return reinterpret_cast<PyObject*>(self);
}

void idle_dealloc(PyObject* obj) {
  auto* self = reinterpret_cast<IdleSetObject*>(obj);
  delete[] self->slots;
  PyTypeObject* type = Py_TYPE(obj);
  type->tp_free(obj);
  Py_DECREF(type);
}

// The worker index argument, checked against the set's size.
bool worker_index(IdleSetObject* self, PyObject* arg, std::size_t& out) {
  Py_ssize_t i = PyLong_AsSsize_t(arg);
  if (i == -1 && PyErr_Occurred()) return false;
  if (i < 0 || static_cast<std::size_t>(i) >= self->count) {
    PyErr_SetString(PyExc_IndexError, "worker index out of range");
    return false;
  }
  out = static_cast<std::size_t>(i);
  return true;
}

PyObject* idle_prepare(PyObject* obj, PyObject* arg) {
  auto* self = reinterpret_cast<IdleSetObject*>(obj);
  std::size_t i;
  if (!worker_index(self, arg, i)) return nullptr;
  self->slots[i].word.store(1, std::memory_order_seq_cst);
  self->sleepers.fetch_add(1, std::memory_order_seq_cst);
  Py_RETURN_NONE;
}

PyObject* idle_cancel(PyObject* obj, PyObject* arg) {
  auto* self = reinterpret_cast<IdleSetObject*>(obj);
  std::size_t i;
  if (!worker_index(self, arg, i)) return nullptr;
  self->slots[i].word.store(0, std::memory_order_seq_cst);
  self->sleepers.fetch_sub(1, std::memory_order_seq_cst);
  Py_RETURN_NONE;
}

PyObject* idle_park(PyObject* obj, PyObject* const* args, Py_ssize_t nargs) {
  auto* self = reinterpret_cast<IdleSetObject*>(obj);
  if (nargs < 1 || nargs > 2) {
    PyErr_SetString(PyExc_TypeError, "park() takes a worker index and an optional timeout");
    return nullptr;
  }
  std::size_t i;
  if (!worker_index(self, args[0], i)) return nullptr;
  bool limited;
  timespec deadline;
  if (!parse_timeout(nargs == 2 ? args[1] : nullptr, limited, deadline)) return nullptr;
  std::atomic<std::uint32_t>& word = self->slots[i].word;
  bool woken = true;
  while (word.load(std::memory_order_acquire) == 1) {
    if (sleep_detached(word, 1, limited ? &deadline : nullptr) == futex::Wake::TimedOut) {
      woken = word.load(std::memory_order_acquire) != 1;
      break;
    }
  }
  word.store(0, std::memory_order_seq_cst);
  self->sleepers.fetch_sub(1, std::memory_order_seq_cst);
  return PyBool_FromLong(woken);
}

// Moves worker i from announced to woken and wakes it; false if it was not
// announced.
bool wake_slot(IdleSetObject* self, std::size_t i) {
  std::atomic<std::uint32_t>& word = self->slots[i].word;
  std::uint32_t announced = 1;
  if (!word.compare_exchange_strong(announced, 2, std::memory_order_seq_cst)) return false;
  futex::wake(word, 1);
  return true;
}

PyObject* idle_wake_one(PyObject* obj, PyObject*) {
  auto* self = reinterpret_cast<IdleSetObject*>(obj);
  // Orders the caller's publication of work before the read of `sleepers`.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (self->sleepers.load(std::memory_order_seq_cst) == 0) [[likely]] Py_RETURN_FALSE;
  std::size_t start = self->next.fetch_add(1, std::memory_order_relaxed) % self->count;
  for (std::size_t k = 0; k < self->count; ++k) {
    if (wake_slot(self, (start + k) % self->count)) Py_RETURN_TRUE;
  }
  Py_RETURN_FALSE;
}

PyObject* idle_wake(PyObject* obj, PyObject* arg) {
  auto* self = reinterpret_cast<IdleSetObject*>(obj);
  std::size_t i;
  if (!worker_index(self, arg, i)) return nullptr;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return PyBool_FromLong(wake_slot(self, i));
}

PyObject* idle_wake_all(PyObject* obj, PyObject*) {
  auto* self = reinterpret_cast<IdleSetObject*>(obj);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  std::size_t woken = 0;
  for (std::size_t i = 0; i < self->count; ++i) woken += wake_slot(self, i);
  return PyLong_FromSize_t(woken);
}

PyObject* idle_sleepers(PyObject* obj, PyObject*) {
  return PyLong_FromUnsignedLong(reinterpret_cast<IdleSetObject*>(obj)->sleepers.load(std::memory_order_seq_cst));
}

PyMethodDef idle_methods[] = {
    {"prepare", idle_prepare, METH_O,
     "prepare($self, worker, /)\n--\n\n"
     "Announces that `worker` is about to sleep; it must look for work once\n"
     "more, then call park() or cancel()."},
    {"cancel", idle_cancel, METH_O, "cancel($self, worker, /)\n--\n\nWithdraws the announcement of prepare()."},
    {"park", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(idle_park)), METH_FASTCALL,
     "park($self, worker, timeout=None, /)\n--\n\n"
     "Sleeps, detached, until woken or until `timeout` seconds have passed;\n"
     "returns whether it was woken. Ends the announcement of prepare()."},
    {"wake_one", idle_wake_one, METH_NOARGS,
     "wake_one($self, /)\n--\n\nWakes one announced worker, if any; returns whether it woke one."},
    {"wake", idle_wake, METH_O,
     "wake($self, worker, /)\n--\n\nWakes `worker` if it is announced; returns whether it did."},
    {"wake_all", idle_wake_all, METH_NOARGS,
     "wake_all($self, /)\n--\n\nWakes every announced worker; returns how many."},
    {"sleepers", idle_sleepers, METH_NOARGS,
     "sleepers($self, /)\n--\n\nThe number of workers announced or asleep right now."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot idle_slots[] = {
    {Py_tp_doc, const_cast<char*>("IdleSet(workers)\n--\n\n"
                                  "The idle workers of one executor, each sleeping on a futex of its own.")},
    {Py_tp_new, reinterpret_cast<void*>(idle_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(idle_dealloc)},
    {Py_tp_methods, idle_methods},
    {0, nullptr},
};

PyType_Spec idle_spec = {"morvata._morvata_runtime.IdleSet", sizeof(IdleSetObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, idle_slots};

// ---- hand_over -------------------------------------------------------------------

// hand_over(obj): the same object, returned as a reference counted in its
// shared field. On this build a reference taken by the thread that made an
// object lives in that thread's local count, and a drop by any other thread
// is handed back to the maker (a lock on its queue, the maker interrupted):
// with many workers dropping what one thread made, they queue on that lock.
// A reference counted in the shared field is dropped anywhere at the cost of
// one atomic operation, and the object is freed by whoever drops it last.
PyObject* hand_over(PyObject*, PyObject* obj) { return ObjectRef::new_shared_ref(obj).release(); }

PyMethodDef module_methods[] = {
    {"hand_over", hand_over, METH_O,
     "hand_over(obj, /)\n--\n\n"
     "Returns `obj` as a reference that any thread can drop cheaply: for\n"
     "objects made on one thread and released on another."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- module ------------------------------------------------------------------

int exec_module(PyObject* module) {
  PyObject* event = PyType_FromModuleAndSpec(module, &event_spec, nullptr);
  if (event == nullptr || PyModule_AddObjectRef(module, "Event", event) < 0) {
    Py_XDECREF(event);
    return -1;
  }
  Py_DECREF(event);
  PyObject* idle = PyType_FromModuleAndSpec(module, &idle_spec, nullptr);
  if (idle == nullptr || PyModule_AddObjectRef(module, "IdleSet", idle) < 0) {
    Py_XDECREF(idle);
    return -1;
  }
  Py_DECREF(idle);
  struct Made {
    const char* name;
    PyObject* (*make)(PyObject*);
  };
  for (Made m : {Made{"Channel", make_channel_type}, Made{"WaitGroup", make_wait_group_type}}) {
    PyObject* type = m.make(module);
    if (type == nullptr || PyModule_AddObjectRef(module, m.name, type) < 0) {
      Py_XDECREF(type);
      return -1;
    }
    Py_DECREF(type);
  }
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "morvata._morvata_runtime",
    "Native pieces of the package layer: a futex-based event and the executor's idle set.",
    0,
    module_methods,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace morvata::runtime

PyMODINIT_FUNC PyInit__morvata_runtime() { return PyModuleDef_Init(&morvata::runtime::module_def); }
