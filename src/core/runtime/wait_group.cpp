// WaitGroup: Go's sync.WaitGroup for threads. The counter is one atomic;
// waiters sleep on a futex word that every fall to zero bumps, so a waiter
// that read the word before it saw a non-zero count cannot miss the fall.
#include <atomic>
#include <cstdint>
#include <limits>

#include "wait.hpp"

namespace morvata::runtime {
namespace {

struct WaitGroupObject {
  PyObject_HEAD
  std::atomic<std::uint64_t> count;     // outstanding work
  std::atomic<std::uint32_t> falls;     // bumped each time the count reaches zero
  std::atomic<std::uint32_t> waiters;   // threads inside wait(), so a fall makes no system call without them
};

WaitGroupObject& wg(PyObject* self) { return *reinterpret_cast<WaitGroupObject*>(self); }

PyObject* wait_group_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if (PyTuple_GET_SIZE(args) != 0 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
    PyErr_SetString(PyExc_TypeError, "WaitGroup() takes no arguments");
    return nullptr;
  }
  auto* self = reinterpret_cast<WaitGroupObject*>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  new (&self->count) std::atomic<std::uint64_t>(0);
  new (&self->falls) std::atomic<std::uint32_t>(0);
  new (&self->waiters) std::atomic<std::uint32_t>(0);
  return reinterpret_cast<PyObject*>(self);
}

void wait_group_dealloc(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  PyObject_GC_UnTrack(obj);
  type->tp_free(obj);
  Py_DECREF(type);
}

// Adds `delta` unless the count would leave its range; wakes the waiters if
// it falls to zero. False with the RuntimeError set otherwise.
bool adjust(WaitGroupObject& self, long long delta, const char* negative_message) {
  std::uint64_t old = self.count.load(std::memory_order_relaxed);
  std::uint64_t now;
  do {
    if (delta < 0) {
      std::uint64_t m = static_cast<std::uint64_t>(-(delta + 1)) + 1;  // no overflow for the most negative delta
      if (old < m) {
        PyErr_SetString(PyExc_RuntimeError, negative_message);
        return false;
      }
      now = old - m;
    } else {
      if (std::numeric_limits<std::uint64_t>::max() - old < static_cast<std::uint64_t>(delta)) {
        PyErr_SetString(PyExc_RuntimeError, "WaitGroup counter overflowed: add() with positive delta");
        return false;
      }
      now = old + static_cast<std::uint64_t>(delta);
    }
  } while (!self.count.compare_exchange_weak(old, now, std::memory_order_seq_cst, std::memory_order_relaxed));
  if (now == 0 && old != 0) {
    self.falls.fetch_add(1, std::memory_order_seq_cst);
    if (self.waiters.load(std::memory_order_seq_cst) != 0) futex::wake(self.falls, INT32_MAX);
  }
  return true;
}

PyObject* wait_group_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  long long delta = 1;
  PyObject* arg;
  if (!bind_optional("add", "delta", args, nargs, kwnames, 0, arg)) return nullptr;
  if (arg != nullptr) {
    delta = PyLong_AsLongLong(arg);
    if (delta == -1 && PyErr_Occurred()) return nullptr;
  }
  if (!adjust(wg(self), delta, "WaitGroup counter went negative: add() with negative delta")) return nullptr;
  Py_RETURN_NONE;
}

PyObject* wait_group_done(PyObject* self, PyObject*) {
  if (!adjust(wg(self), -1, "WaitGroup counter went negative: too many done() calls")) return nullptr;
  Py_RETURN_NONE;
}

PyObject* wait_group_wait(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  WaitGroupObject& w = wg(self);
  PyObject* timeout;
  if (!bind_optional("wait", "timeout", args, nargs, kwnames, 0, timeout)) return nullptr;
  bool limited;
  timespec deadline;
  if (!parse_timeout(timeout, limited, deadline)) return nullptr;
  if (w.count.load(std::memory_order_seq_cst) == 0) Py_RETURN_TRUE;
  w.waiters.fetch_add(1, std::memory_order_seq_cst);
  bool zero = false;
  for (;;) {
    // The word first: a fall after this read changes it, and the sleep
    // below returns at once.
    std::uint32_t seen = w.falls.load(std::memory_order_seq_cst);
    if (w.count.load(std::memory_order_seq_cst) == 0) {
      zero = true;
      break;
    }
    futex::Wake how = sleep_detached(w.falls, seen, limited ? &deadline : nullptr);
    if (w.falls.load(std::memory_order_seq_cst) != seen) {  // it reached zero, if only for a moment
      zero = true;
      break;
    }
    if (how == futex::Wake::TimedOut) break;
    if (how == futex::Wake::Interrupted && PyErr_CheckSignals() < 0) {
      w.waiters.fetch_sub(1, std::memory_order_seq_cst);
      return nullptr;
    }
  }
  w.waiters.fetch_sub(1, std::memory_order_seq_cst);
  return PyBool_FromLong(zero || w.count.load(std::memory_order_seq_cst) == 0);
}

PyObject* wait_group_count(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(wg(self).count.load(std::memory_order_seq_cst));
}

int wait_group_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  return 0;
}

#define FASTCALL_KW(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(f)), METH_FASTCALL | METH_KEYWORDS

PyMethodDef wait_group_methods[] = {
    {"add", FASTCALL_KW(wait_group_add),
     "add($self, /, delta=1)\n--\n\n"
     "Adds `delta` to the counter (Go's WaitGroup.Add rules): a counter that\n"
     "would go below zero raises RuntimeError and stays as it was."},
    {"done", wait_group_done, METH_NOARGS, "done($self, /)\n--\n\nLowers the counter by one."},
    {"wait", FASTCALL_KW(wait_group_wait),
     "wait($self, /, timeout=None)\n--\n\n"
     "Waits, detached, until the counter is zero or `timeout` seconds have\n"
     "passed; returns whether it reached zero."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef wait_group_getset[] = {
    {"count", wait_group_count, nullptr, "The counter's value.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot wait_group_slots[] = {
    {Py_tp_doc, const_cast<char*>("WaitGroup()\n--\n\nA counter of outstanding work that threads wait on.")},
    {Py_tp_new, reinterpret_cast<void*>(wait_group_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(wait_group_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(wait_group_traverse)},
    {Py_tp_methods, wait_group_methods},
    {Py_tp_getset, wait_group_getset},
    {0, nullptr},
};

PyType_Spec wait_group_spec = {"morvata._morvata_runtime.WaitGroup", sizeof(WaitGroupObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, wait_group_slots};

}  // namespace

PyObject* make_wait_group_type(PyObject* module) { return PyType_FromModuleAndSpec(module, &wait_group_spec, nullptr); }

}  // namespace morvata::runtime
