// Intake: the executor's submit in native code, and the executor's native
// base class. Executor.submit(fn, /, *args, **kwargs) is Intake.submit: it
// makes the call's Task from the vectorcall arguments (no tuple, no dict
// unless keywords were given), queues it on the executor's shared queue,
// counts it accepted, and wakes one announced worker; only when none is
// announced and fewer workers than the executor's size may take a call does
// it call back into Python (the scheduler's grow_for_queued, which starts or
// wakes one). A call submitted by a call running on one of the executor's
// workers is queued through a Ticket (ticket.cpp), and the ticket is also
// handed to `note_child` (the scheduler keeps it, to hand it over if that
// call blocks): whichever of the two a worker takes first runs the call, and
// the other keeps nothing of it alive. A queue that refuses the task (closed: shut
// down, broken, or the interpreter exiting) makes submit raise what
// self._refused() returns, the stdlib's error for that state.
//
// The order is the scheduler's no-lost-wake-up order: the task is visible in
// the queue before the idle set is read (the send's seq-cst claim), so either
// an announced worker is woken, or the worker's look after its announcement
// finds the task; a worker found counted a looker is not woken at all: its
// look after it stops looking finds the task (idle_set.cpp); and a queue
// that every worker is busy on needs nobody woken: each of them looks again
// once its call ends.
//
// Invariants: an Intake record's fields are set when it is made and never
// change; its objects are the scheduler's, kept alive by the record (the
// scheduler does not hold the executor: the only cycles are through what the
// collector sees, and the record's references are visited). The object's
// record pointer is set by _attach before the executor is shared with other
// threads, and replaced only in the child of a fork (one thread); the old
// record is dropped there, outside any lock. `refusing` only goes from false
// to true.
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "base/frame.hpp"
#include "capacity.hpp"
#include "channel.hpp"
#include "idle_set.hpp"
#include "module_state.hpp"
#include "task.hpp"
#include "ticket.hpp"
#include "wait_group.hpp"
#include "worker.hpp"

namespace morvata::runtime {
namespace {

class Intake {
 public:
  static Result<std::unique_ptr<Intake>> create(const ModuleState& state, PyObject* shared, PyObject* note_child) {
    auto intake = std::make_unique<Intake>(state);
    Status filled = intake->fill(shared, note_child);
    if (!filled.ok()) return std::move(filled.error());
    return intake;
  }

  explicit Intake(const ModuleState& state) : state_(state) {}

  // fn(*args[:nargs], **kwargs) queued as a Task: the task, or empty if the
  // queue is closed (the task is dropped unseen: it was never accepted).
  Result<ObjectRef> submit(PyObject* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwargs) {
    ObjectRef task = task::create(state_, fn, args, nargs, kwargs, shared_.get());
    // Submitted by a call on one of this executor's workers: queued through
    // a ticket, which its hand-off shares (ticket.cpp).
    const bool nested = note_child_ && worker::running_for() == idle_.get();
    ObjectRef ticket = nested ? ticket::create(state_, task.get()) : ObjectRef();
    // Counted first, and given back if the queue refuses it: the count's
    // read-modify-write would otherwise wait for the send's write of its
    // slot, a line a worker polling the queue's head holds.
    Status counted = wait_group::add(submitted_.get(), 1);
    if (!counted.ok()) return std::move(counted.error());
    // The queue is unbounded: a send is refused only once it is closed.
    if (channel::try_send(queue_.get(), nested ? ticket.get() : task.get()) != channel::Sent::Sent) {
      Status uncounted = wait_group::add(submitted_.get(), -1);
      if (!uncounted.ok()) return std::move(uncounted.error());
      return ObjectRef();
    }
    // Nobody announced and fewer than `size` workers may take a call:
    // start or wake one, unless the call has been taken already. The
    // send's claim of its position (seq-cst) is what orders the task
    // before the idle set's reads. A worker woken from its sleep starts the
    // call late: a wait on it sleeps at once.
    const idle_set::Woke woke = idle_set::wake_one_after_claim(idle_.get());
    task::set_late_start(task.get(), woke == idle_set::Woke::Sleeper);
    if (woke == idle_set::Woke::Nobody && may_grow() && !call(grow_.get(), nullptr)) return capture_pending();
    // Noted, to be handed over if that call blocks on its executor.
    if (nested && !call(note_child_.get(), ticket.get())) return capture_pending();
    return task;
  }

  int traverse(visitproc visit, void* arg) const {
    for (const ObjectRef* ref : {&shared_, &idle_, &queue_, &submitted_, &free_, &starting_, &grow_, &note_child_}) {
      if (*ref) {
        if (int r = visit(ref->get(), arg)) return r;
      }
    }
    return 0;
  }

 private:
  Status fill(PyObject* shared, PyObject* note_child) {
    shared_ = ObjectRef::new_ref(shared);
    if (note_child != Py_None) note_child_ = ObjectRef::new_ref(note_child);
    auto attr = [&](PyObject* of, const char* name, ObjectRef& out) {
      out = ObjectRef::steal(PyObject_GetAttrString(of, name));
      return static_cast<bool>(out);
    };
    ObjectRef size;
    if (!attr(shared, "queue", queue_) || !attr(shared, "idle", idle_) || !attr(shared, "submitted", submitted_) ||
        !attr(shared, "free", free_) || !attr(shared, "starting", starting_) || !attr(shared, "size", size) ||
        !attr(shared, "grow_for_queued", grow_)) {
      return capture_pending();
    }
    // The native calls below read these without checking: each must be of its kind.
    struct Kind {
      const ObjectRef& held;
      bool (*is)(const ModuleState&, PyObject*) noexcept;
      PyObject* type;
      const char* name;
    };
    const Kind kinds[] = {
        {queue_, channel::is_exact_channel, state_.channel_type, "shared.queue"},
        {submitted_, wait_group::is_wait_group, state_.wait_group_type, "shared.submitted"},
        {idle_, idle_set::is_idle_set, state_.idle_set_type, "shared.idle"},
        {free_, capacity::is_capacity, state_.capacity_type, "shared.free"},
        {starting_, wait_group::is_wait_group, state_.wait_group_type, "shared.starting"},
    };
    for (const Kind& kind : kinds) {
      if (!kind.is(state_, kind.held.get())) {
        set_wrong_type(kind.held.get(), reinterpret_cast<PyTypeObject*>(kind.type));
        note_argument(kind.name);
        return capture_pending();
      }
    }
    size_ = PyLong_AsUnsignedLongLong(size.get());
    if (size_ == static_cast<std::uint64_t>(-1) && PyErr_Occurred()) return capture_pending();
    return ok();
  }

  // Whether fewer than `size` workers may take a call, or a thread is being started.
  bool may_grow() const { return capacity::count(free_.get()) < size_ || wait_group::count(starting_.get()) != 0; }

  // Calls `fn` with one argument (or none); whether it returned.
  static bool call(PyObject* fn, PyObject* arg) {
    PyObject* args[] = {nullptr, arg};
    ObjectRef r =
        ObjectRef::steal(PyObject_Vectorcall(fn, args + 1, (arg ? 1 : 0) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    return static_cast<bool>(r);
  }

  const ModuleState& state_;
  ObjectRef shared_;        // the scheduler's shared state: every task's owner
  ObjectRef idle_;          // its IdleSet
  ObjectRef queue_;         // its queue, a Channel (unbounded)
  ObjectRef submitted_;     // its accepted-calls counter, a WaitGroup
  ObjectRef free_;          // its Capacity: workers that may take a call now
  ObjectRef starting_;      // its WaitGroup of threads being started
  ObjectRef grow_;          // its grow_for_queued
  ObjectRef note_child_;    // note_child(task), for a call submitted on a worker; empty if none
  std::uint64_t size_ = 0;  // its size: the workers it keeps running
};

// The Python object: the executor's base. A subclass adds its own dict.
struct IntakeObject {
  PyObject_HEAD
  Intake* intake;              // owned; null until _attach (see the invariants)
  std::atomic<bool> refusing;  // set by _refuse (a shutdown begun): submit raises self._refused()
};

Intake* intake_of(PyObject* self) { return reinterpret_cast<IntakeObject*>(self)->intake; }

// Replaces the record (the old one is dropped after the pointer no longer shows it).
void replace(PyObject* self, Intake* intake) {
  std::unique_ptr<Intake> old(std::exchange(reinterpret_cast<IntakeObject*>(self)->intake, intake));
}

// Intake(*args, **kwargs): unattached. A subclass's __init__ takes the arguments.
PyObject* intake_new(PyTypeObject* type, PyObject*, PyObject*) noexcept {
  PyObject* self = type->tp_alloc(type, 0);
  if (self != nullptr) {
    auto* obj = reinterpret_cast<IntakeObject*>(self);
    obj->intake = nullptr;
    new (&obj->refusing) std::atomic<bool>(false);
  }
  return self;
}

int intake_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  Py_VISIT(Py_TYPE(self));
  Intake* intake = intake_of(self);
  return intake ? intake->traverse(visit, arg) : 0;
}

int intake_clear(PyObject* self) noexcept {
  bool failed = enter<bool>(true, [&] {
    replace(self, nullptr);
    return false;
  });
  if (failed) PyErr_WriteUnraisable(nullptr);
  return 0;
}

void intake_dealloc(PyObject* self) noexcept {
  PyObject_GC_UnTrack(self);
  PyObject* in_flight = PyErr_GetRaisedException();
  intake_clear(self);
  PyErr_SetRaisedException(in_flight);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

const CallSignature attach_sig{"Intake", "_attach", 2, {"shared", "note_child"}, 2, 2};

PyObject* attach_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return enter<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* bound[2];
    if (!bind_vector<2>(attach_sig, args, nargs, kwnames, bound)) return nullptr;
    Result<std::unique_ptr<Intake>> made = Intake::create(state_of(Py_TYPE(self)), bound[0], bound[1]);
    if (!made.ok()) return raise(std::move(made.error()));
    replace(self, made.value().release());
    Py_RETURN_NONE;
  });
}

// The error for a closed queue: self._refused(), raised as a raise statement would.
PyObject* raise_refused(PyObject* self) {
  ObjectRef name = checked(PyUnicode_InternFromString("_refused"));
  ObjectRef error = ObjectRef::steal(PyObject_CallMethodNoArgs(self, name.get()));
  if (!error) return nullptr;
  if (!PyExceptionInstance_Check(error.get())) {
    PyErr_Format(PyExc_TypeError, "_refused() must return an exception, not %.200s", Py_TYPE(error.get())->tp_name);
    return nullptr;
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
  return nullptr;
}

PyObject* submit_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
  return enter<PyObject*>(nullptr, [&]() -> PyObject* {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs < 1)
      return raise(Error::fixed(ErrorClass::Type, "Executor.submit() missing 1 required positional argument: 'fn'"));
    // A shutdown under way refuses at once, as the stdlib's (whose submit
    // waits for the shutdown's lock), even before the queue is closed.
    if (reinterpret_cast<IntakeObject*>(self)->refusing.load(std::memory_order_acquire)) return raise_refused(self);
    Intake* intake = intake_of(self);
    if (intake == nullptr) {
      return raise(
          Error::fixed(ErrorClass::Runtime, "cannot schedule new futures on an executor that was not initialized"));
    }
    // Keywords, when given, make the call's dict: the stdlib's **kwargs.
    ObjectRef kwargs;
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0) {
      kwargs = checked(PyDict_New());
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
        if (PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) {
          return raise(capture_pending());
        }
      }
    }
    Result<ObjectRef> task = intake->submit(args[0], args + 1, nargs - 1, kwargs.get());
    if (!task.ok()) return raise(std::move(task.error()));
    if (!task.value()) return raise_refused(self);
    return task.value().release();
  });
}

PyObject* refuse_entry(PyObject* self, PyObject*) noexcept {
  reinterpret_cast<IntakeObject*>(self)->refusing.store(true, std::memory_order_release);
  Py_RETURN_NONE;
}

// What the base says when the queue is closed; the executor says more.
PyObject* refused_entry(PyObject* self, PyObject*) noexcept {
  return enter<PyObject*>(nullptr, [&]() -> PyObject* {
    ObjectRef message = checked(PyUnicode_FromString("cannot schedule new futures after shutdown"));
    return PyObject_CallOneArg(state_of(Py_TYPE(self)).channel_closed, message.get());
  });
}

// Executor.submit's documentation is the stdlib's, word for word.
PyMethodDef methods[] = {
    {"submit", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(submit_entry)), METH_FASTCALL | METH_KEYWORDS,
     "submit($self, fn, /, *args, **kwargs)\n--\n\n"
     "Submits a callable to be executed with the given arguments.\n\n"
     "Schedules the callable to be executed as fn(*args, **kwargs) and\n"
     "returns a Future instance representing the execution of the\n"
     "callable.\n\n"
     "Returns:\n"
     "    A Future representing the given call.\n"},
    {"_attach", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(attach_entry)),
     METH_FASTCALL | METH_KEYWORDS,
     "_attach($self, shared, note_child, /)\n--\n\n"
     "Binds submit to the scheduler's shared state `shared` (its queue, idle set,\n"
     "counters and grow_for_queued); note_child(task), unless None, is called for\n"
     "each call submitted by a call running on one of its workers. Only before\n"
     "the object is shared with other threads, or in the child of a fork."},
    {"_refuse", reinterpret_cast<PyCFunction>(refuse_entry), METH_NOARGS,
     "_refuse($self, /)\n--\n\n"
     "Makes every later submit raise self._refused() (a shutdown has begun)."},
    {"_refused", reinterpret_cast<PyCFunction>(refused_entry), METH_NOARGS,
     "_refused($self, /)\n--\n\n"
     "The exception submit raises when the queue refuses a call (closed)."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("Intake(*args, **kwargs)\n--\n\n"
                                  "The submit path of an executor, in native code: the executor's base class\n"
                                  "(unattached until _attach; the arguments are its subclass's).")},
    {Py_tp_new, reinterpret_cast<void*>(intake_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(intake_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(intake_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(intake_clear)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

}  // namespace

PyType_Spec intake_spec = {"morvata._morvata_runtime.Intake", sizeof(IntakeObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
                           slots};

}  // namespace morvata::runtime
