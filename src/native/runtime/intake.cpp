// Intake: the executor's submit in native code. submit(fn, args, kwargs)
// makes the call's Task, queues it on the executor's shared queue, counts it
// accepted, and wakes one announced worker; only when none is announced and
// fewer workers than the executor's size may take a call does it call back
// into Python (the scheduler's grow_for_queued, which starts or wakes one).
//
// The order is the scheduler's no-lost-wake-up order: the task is visible in
// the queue before the idle set is read (wake_one's seq-cst fence), so either
// an announced worker is woken, or the worker's look after its announcement
// finds the task; and a queue that every worker is busy on needs nobody
// woken: each of them looks again once its call ends.
//
// Invariants: every field is set at construction and never changes; the
// objects are the scheduler's, kept alive by this intake (the scheduler does
// not hold it: no cycle).
#include <cstdint>
#include <memory>

#include "base/frame.hpp"
#include "idle_set.hpp"
#include "module_state.hpp"
#include "task.hpp"
#include "worker.hpp"

namespace morvata::runtime {
namespace {

class Intake {
 public:
  static Result<std::unique_ptr<Intake>> create(CreatingType type, PyObject* shared) {
    auto intake = std::make_unique<Intake>(state_of(type.type));
    Status filled = intake->fill(shared);
    if (!filled.ok()) return std::move(filled.error());
    return intake;
  }

  explicit Intake(const ModuleState& state) : state_(state) {}

  // Whether this thread is one of this executor's workers, running a call.
  Result<bool> from_worker() { return worker::running_for() == idle_.get(); }

  // submit(fn, args, kwargs): the queued Task. ChannelClosed once the queue is closed.
  Result<ObjectRef> submit(PyObject* fn, PyObject* args, PyObject* kwargs) {
    if (!PyTuple_Check(args)) {
      set_wrong_type(args, &PyTuple_Type);
      note_argument("args");
      return capture_pending();
    }
    if (kwargs != Py_None && !PyDict_Check(kwargs)) {
      set_wrong_type(kwargs, &PyDict_Type);
      note_argument("kwargs");
      return capture_pending();
    }
    ObjectRef task = task::create(state_, fn, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args),
                                  kwargs == Py_None ? nullptr : kwargs, shared_.get());
    if (!call(send_.get(), task.get())) return capture_pending();
    if (!call(count_.get(), one_.get())) return capture_pending();
    if (!idle_set::wake_one(idle_.get())) {
      Result<bool> short_of_workers = may_grow();
      if (!short_of_workers.ok()) return std::move(short_of_workers.error());
      // Nobody announced and fewer than `size` workers may take a call:
      // start or wake one, unless the call has been taken already.
      if (short_of_workers.value() && !call(grow_.get(), nullptr)) return capture_pending();
    }
    return task;
  }

 private:
  Status fill(PyObject* shared) {
    shared_ = ObjectRef::new_ref(shared);
    auto attr = [&](PyObject* of, const char* name, ObjectRef& out) {
      out = ObjectRef::steal(PyObject_GetAttrString(of, name));
      return static_cast<bool>(out);
    };
    ObjectRef queue, submitted, size;
    if (!attr(shared, "queue", queue) || !attr(shared, "idle", idle_) || !attr(shared, "submitted", submitted) ||
        !attr(shared, "free", free_) || !attr(shared, "starting", starting_) || !attr(shared, "size", size) ||
        !attr(shared, "grow_for_queued", grow_) || !attr(queue.get(), "send_nowait", send_) ||
        !attr(submitted.get(), "add", count_)) {
      return capture_pending();
    }
    if (!idle_set::is_idle_set(state_, idle_.get())) {
      set_wrong_type(idle_.get(), reinterpret_cast<PyTypeObject*>(state_.idle_set_type));
      note_argument("shared.idle");
      return capture_pending();
    }
    size_ = PyLong_AsLongLong(size.get());
    if (size_ == -1 && PyErr_Occurred()) return capture_pending();
    one_ = checked(PyLong_FromLong(1));
    count_name_ = checked(PyUnicode_InternFromString("count"));
    return ok();
  }

  // Whether fewer than `size` workers may take a call, or a thread is being started.
  Result<bool> may_grow() {
    Result<long long> free = count_of(free_.get());
    if (!free.ok()) return std::move(free.error());
    if (free.value() < size_) return true;
    Result<long long> starting = count_of(starting_.get());
    if (!starting.ok()) return std::move(starting.error());
    return starting.value() != 0;
  }

  Result<long long> count_of(PyObject* counter) {
    ObjectRef n = ObjectRef::steal(PyObject_GetAttr(counter, count_name_.get()));
    if (!n) return capture_pending();
    long long v = PyLong_AsLongLong(n.get());
    if (v == -1 && PyErr_Occurred()) return capture_pending();
    return v;
  }

  // Calls `fn` with one argument (or none); whether it returned.
  static bool call(PyObject* fn, PyObject* arg) {
    PyObject* args[] = {nullptr, arg};
    ObjectRef r =
        ObjectRef::steal(PyObject_Vectorcall(fn, args + 1, (arg ? 1 : 0) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    return static_cast<bool>(r);
  }

  const ModuleState& state_;
  ObjectRef shared_;    // the scheduler's shared state: every task's owner
  ObjectRef idle_;      // its IdleSet
  ObjectRef send_;      // its queue's send_nowait
  ObjectRef count_;     // its accepted-calls counter's add
  ObjectRef free_;      // its Capacity: workers that may take a call now
  ObjectRef starting_;  // its WaitGroup of threads being started
  ObjectRef grow_;      // its grow_for_queued
  ObjectRef one_;
  ObjectRef count_name_;
  long long size_ = 0;  // its size: the workers it keeps running
};

const CallSignature new_sig{"Intake", "__new__", 1, {"shared"}};

PyObject* submit_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return enter<PyObject*>(nullptr, [&]() -> PyObject* {
    if (nargs != 3) {
      PyErr_Format(PyExc_TypeError, "Intake.submit() takes exactly 3 arguments (%zd given)", nargs);
      return nullptr;
    }
    return finish(record_of<Intake>(self).submit(args[0], args[1], args[2]));
  });
}

PyMethodDef methods[] = {
    {"submit", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(submit_entry)), METH_FASTCALL,
     "submit($self, fn, args, kwargs, /)\n--\n\n"
     "Queues the call fn(*args, **kwargs) as a Task and wakes a worker for it (or\n"
     "has one added); returns the Task. kwargs: a dict or None. Raises\n"
     "ChannelClosed once the queue is closed."},
    noargs_method<&Intake::from_worker>("from_worker",
                                        "from_worker($self, /)\n--\n\n"
                                        "Whether the calling thread is one of this executor's workers, running a\n"
                                        "call."),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("Intake(shared)\n--\n\n"
                                  "The submit path of an executor's scheduler `shared` (its queue, idle set,\n"
                                  "counters and grow_for_queued), in native code.")},
    {Py_tp_new, reinterpret_cast<void*>(constructor_entry<Intake, new_sig>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_entry<Intake>)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

}  // namespace

PyType_Spec intake_spec = {"morvata._morvata_runtime.Intake", sizeof(Boxed<Intake>), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};

}  // namespace morvata::runtime
