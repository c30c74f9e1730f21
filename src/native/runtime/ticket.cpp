// Ticket: the place of one call in the executor's shared queue, emptied by
// whoever takes the call first.
//
// A call that a call running on one of the executor's workers submits can be
// taken from two places: the shared queue, first in first out, and the
// hand-off of its submitter's next wait (_nested_waits), which a stand-in
// worker runs first so that a recursion goes depth first. Both hold the same
// ticket, and the ticket holds the task: the first thread to take it (one
// atomic exchange) runs the task, and the other finds the ticket empty. So
// the queue's copy of a call that was run through its hand-off keeps only
// the ticket's few bytes alive until a worker reaches it, not the task and
// its result (during a recursion the queue is read only once the hand-offs
// run out, which can be the recursion's end).
//
// Calls submitted from any other thread are queued as tasks, with no ticket:
// they are never handed over, so they have one place only.
//
// Invariants: `task_` is the ticket's one reference to its task, or null once
// taken; only take() and the collector's clear move it from a task to null,
// each by an exchange, so exactly one of them drops that reference, never
// with a lock held.
#include "ticket.hpp"

#include <atomic>
#include <new>

#include "base/frame.hpp"
#include "module_state.hpp"
#include "task.hpp"

namespace morvata::runtime {
namespace {

class Ticket {
 public:
  static constexpr bool kEmbedded = true;

  explicit Ticket(ObjectRef task) noexcept : task_(task.release()) {}
  ~Ticket() { take().reset(); }
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;

  ObjectRef take() noexcept { return ObjectRef::steal(task_.exchange(nullptr, std::memory_order_acq_rel)); }

  // Python's view (no thread but a taker may touch the task itself: once
  // taken, the taker may drop it at any moment). Whether no thread has taken
  // the task yet: a worker may take it (it may still have been cancelled,
  // which its taker tells).
  Result<bool> claimable() { return task_.load(std::memory_order_acquire) != nullptr; }
  // Whether the ticket still holds `task` (a comparison of addresses only).
  Result<bool> holds(PyObject* task) { return task_.load(std::memory_order_acquire) == task; }

  // A queue's drop and fail (shutdown, a broken executor), on the task if it
  // is still here; an empty ticket's call was taken by a worker, which ends it.
  Result<bool> drop() {
    ObjectRef t = take();
    return t && task::drop(t.get());
  }
  Result<Pair> fail(PyObject* exception) {
    ObjectRef t = take();
    task::Ended ended = t ? task::fail(t.get(), exception) : task::Ended::Nothing;
    return Pair{checked(PyLong_FromLong(ended == task::Ended::Cancelled)),
                checked(PyLong_FromLong(ended == task::Ended::Failed))};
  }

  int traverse(visitproc visit, void* arg) const {
    // The collector runs with every other thread stopped: a plain read.
    PyObject* t = task_.load(std::memory_order_relaxed);
    return t ? visit(t, arg) : 0;
  }

 private:
  std::atomic<PyObject*> task_;
};

const CallSignature fail_sig{"Ticket", "fail", 1, {"exception"}, 1, 1};
const CallSignature holds_sig{"Ticket", "holds", 1, {"task"}, 1, 1};

int ticket_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  Py_VISIT(Py_TYPE(self));
  return record_of<Ticket>(self).traverse(visit, arg);
}

int ticket_clear(PyObject* self) noexcept {
  record_of<Ticket>(self).take().reset();
  return 0;
}

void ticket_dealloc(PyObject* self) noexcept {
  PyObject_GC_UnTrack(self);
  PyTypeObject* type = Py_TYPE(self);
  PyObject* in_flight = PyErr_GetRaisedException();
  record_of<Ticket>(self).~Ticket();
  PyErr_SetRaisedException(in_flight);
  PyObject_GC_Del(self);
  Py_DECREF(type);
}

PyMethodDef methods[] = {
    noargs_method<&Ticket::claimable>("claimable",
                                      "claimable($self, /)\n--\n\n"
                                      "Whether no thread has taken the ticket's task yet."),
    onearg_method<&Ticket::holds, holds_sig>("holds($self, task, /)\n--\n\n"
                                             "Whether the ticket still holds `task` (not taken yet)."),
    noargs_method<&Ticket::drop>("drop",
                                 "drop($self, /)\n--\n\n"
                                 "Task.drop() on the task if no thread took it yet (it is taken out); else False."),
    onearg_method<&Ticket::fail, fail_sig>(
        "fail($self, exception, /)\n--\n\n"
        "Task.fail(exception) on the task if no thread took it yet (it is taken out); else (0, 0)."),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("The place of a call in an executor's shared queue: it holds the call's\n"
                                  "task until the first worker takes it (from the queue, or from a hand-off\n"
                                  "of the same ticket). Made by the executor's submit only.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(ticket_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(ticket_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(ticket_clear)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

}  // namespace

PyType_Spec ticket_spec = {
    "morvata._morvata_runtime.Ticket", sizeof(Embedded<Ticket>), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};

namespace ticket {
bool is_ticket(const ModuleState& state, PyObject* obj) noexcept {
  return reinterpret_cast<PyObject*>(Py_TYPE(obj)) == state.ticket_type;
}

ObjectRef create(const ModuleState& state, PyObject* task) {
  auto* type = reinterpret_cast<PyTypeObject*>(state.ticket_type);
  PyObject* obj = reinterpret_cast<PyObject*>(_PyObject_GC_NewVar(type, 0));
  if (obj == nullptr) throw std::bad_alloc();
  new (&record_of<Ticket>(obj)) Ticket(ObjectRef::new_shared_ref(task));
  PyObject_GC_Track(obj);
  return ObjectRef::steal(obj);
}

ObjectRef take(PyObject* ticket) noexcept { return record_of<Ticket>(ticket).take(); }
}  // namespace ticket

}  // namespace morvata::runtime
