// Task: a concurrent.futures.Future that carries its own call, for the
// executor's workers. Its API for native code (a worker loop in this module):
// make a task, run it, fail it, drop it. Every function here needs a thread
// attached to the interpreter and never leaves an exception pending: what a
// waiter's add_result or a done callback raises is logged or written as
// unraisable (see task.cpp).
#pragma once

#include <type_traits>

#include "base/object_ref.hpp"
#include "base/python.hpp"
#include "module_state.hpp"

namespace morvata::runtime::task {

// What run() did with the call.
enum class Ran : unsigned char {
  Returned,   // the call ran and returned: its result is the task's
  Raised,     // the call ran and raised: its exception (any BaseException) is the task's
  Cancelled,  // not run: the user had cancelled it; told to its waiters now (count it cancelled)
  NotRun,     // not run: claimed or ended already (nothing to count)
};

// What fail() did.
enum class Ended : unsigned char {
  Nothing,    // the call had started or ended, or was told cancelled already
  Cancelled,  // the user had cancelled it: told to its waiters now (count it cancelled)
  Failed,     // it was pending: finished with the exception (count it failed)
};

// Whether `obj` is a Task of this module.
bool is_task(const ModuleState& state, PyObject* obj) noexcept;

// A new pending task for fn(*args[:nargs], **kwargs): the arguments are kept
// in the task itself (no tuple), with references any thread can drop cheaply.
// `kwargs` (a dict) and `owner` may be null; an empty dict counts as none.
// Throws std::bad_alloc when memory runs out.
ObjectRef create(const ModuleState& state, PyObject* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwargs,
                 PyObject* owner);

// What run() needs between the call and the publication of its outcome:
// hook(context, raised), `raised` whether the call raised.
struct BeforePublish {
  void (*hook)(void* context, bool raised) noexcept = nullptr;
  void* context = nullptr;
};

// Claims the task (pending to running), runs its call through vectorcall,
// drops the call's references, calls `before_publish` (for a worker that
// announces itself idle before anybody can see the outcome and submit more),
// then publishes the outcome and runs the done callbacks. A task that was
// cancelled is moved to cancelled-and-notified instead, and its waiters told.
Ran run(PyObject* task, BeforePublish before_publish = {});

// As run() with a callable as the hook, called with `raised`.
template <class F>
Ran run(PyObject* task, F&& before_publish) {
  using Hook = std::remove_reference_t<F>;
  return run(task,
             BeforePublish{[](void* f, bool raised) noexcept { (*static_cast<Hook*>(f))(raised); }, &before_publish});
}

// Whether done callbacks were added to the task (they run on the thread
// that ends it, after the outcome is published).
bool has_callbacks(PyObject* task);

// Ends a call that will never run with `exception` (the executor is broken):
// a pending task is finished with it, a cancelled one is notified.
Ended fail(PyObject* task, PyObject* exception);

// Cancels a call that will never run (a shutdown that cancels what is queued)
// and tells its waiters at once. True if it ended the call, or the user had
// cancelled it and it is told now (count it cancelled once, here); False if
// it had started, ended or been told already.
bool drop(PyObject* task);

// Called by every submit on its thread with the task it queued: whether it
// had to wake a worker from its sleep to run it. A wait on that task by this
// thread, before its next submit, sleeps at once while the call is pending,
// instead of first looking at it a while (the call cannot start within the
// look). Needs no attached thread.
void set_late_start(PyObject* task, bool late) noexcept;

// Marks a task queued for one worker (its inbox): claimable() is then false.
void pin(PyObject* task);

// Whether a spare worker may take the task at once: pending and not pinned.
bool claimable(PyObject* task);

}  // namespace morvata::runtime::task
