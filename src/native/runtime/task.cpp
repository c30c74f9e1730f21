// Task: a concurrent.futures.Future that carries its call.
//
// A subclass of concurrent.futures.Future (isinstance, asyncio.wrap_future,
// concurrent.futures.wait and as_completed all work through the stdlib's own
// code) whose every method is native, with the stdlib's messages, repr and
// exception types. The call is kept in the object itself: its arguments are
// the object's items (no tuple), run through vectorcall and released as soon
// as the call has returned, so a task never outlives its call through a
// reference cycle (a call's traceback does not reach the task, and the
// waiters' lists do not point back at it).
//
// The state word
// --------------
// One 32-bit atomic holds the state (pending, running, cancelled,
// cancelled-and-notified, finished), whether the outcome is an exception, and
// three flags:
//   kLocked    the task's lock: whoever holds it is the only one to change the
//              state and the fields it guards. `_condition` is this lock,
//              reentrant (concurrent.futures.wait calls the task's methods
//              while it holds it), so wait()'s check-then-append cannot miss
//              a completion: a completion takes the same lock.
//   kSleepers  some thread sleeps on the word (a futex): for the lock, or for
//              the task to be done. Whoever clears kLocked or makes the task
//              done clears it and wakes every sleeper; a sleeper sets it
//              (compare-and-swap) before it sleeps on the value it set, so a
//              change in between makes the kernel return at once.
//   kWatched   waiters or done callbacks exist (in the extras): a change of
//              state must tell them.
// A change of state is a compare-and-swap that takes kLocked, then one that
// publishes the new state and clears kLocked (claiming a pending task, which
// touches no other field, is one compare-and-swap). The outcome is written
// under the lock, before the state says finished; a thread that reads
// "finished" (acquire) reads the outcome without the lock, since it never
// changes again.
//
// The extras
// ----------
// The lock's holder and depth, the waiters of concurrent.futures.wait and the
// done callbacks live in a block made on first use (compare-and-swap of its
// pointer), so a task nobody watches is one object. Code that calls Python
// while holding the lock makes the extras first, so that a reentrant use of
// the lock by the same thread finds itself recorded as the holder.
//
// Waiting
// -------
// A thread waiting for a task sleeps on the state word itself (no event
// object, nothing allocated). When the task has an owner, the waiter calls
// owner.block(timeout, awaited, only) before it sleeps and owner.unblock()
// once awake, so that the owner (an executor) can make up for a worker that
// waits: `timeout` is the sleep's (seconds, or None), `awaited` the first
// of the owner's awaited tasks still pending (or None), `only` whether the
// thread waits for that task alone (result, exception). Waits through
// concurrent.futures.wait and as_completed sleep on their waiter's event:
// appending a waiter to the task's `_waiters` replaces that event, while
// every awaited future's lock is still held (so before any could set it),
// with a BlockingEvent that calls the same hooks around its sleep. A thread
// that is not running a call on a worker (worker::running_for() is null: the
// main thread, any thread of the user's) calls no hook at all, so its wait
// runs no Python code: the owner's block() counts only its own workers'
// waits, and returns at once for any other thread.
//
// Invariants:
// - the call runs at most once: only the thread that moves the state from
//   pending to running (run's claim) calls it; the call's references are
//   dropped only by the one thread that moved the state out of pending (the
//   claimer once the call has run; cancel, fail, drop, or set_result and
//   set_exception on a pending task), or by the deallocator, and never under
//   the lock;
// - the state changes only while the lock is held (or in the one
//   compare-and-swap that claims a pending task, which requires the lock to
//   be free), and only forward: pending -> running -> finished,
//   pending -> cancelled -> cancelled-and-notified, pending -> finished;
// - no Python object is dropped while the lock is held (what a change takes
//   out, such as the done callbacks, is dropped after it is released).
#include "task.hpp"

#include <atomic>
#include <cstdint>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/cpu_relax.hpp"
#include "base/frame.hpp"
#include "base/futex.hpp"
#include "base/parking.hpp"
#include "module_state.hpp"
#include "worker.hpp"

namespace morvata::runtime {
namespace {

constexpr std::uint32_t kPending = 0;
constexpr std::uint32_t kRunning = 1;
constexpr std::uint32_t kCancelled = 2;
constexpr std::uint32_t kNotified = 3;  // cancelled, and its waiters told
constexpr std::uint32_t kFinished = 4;
constexpr std::uint32_t kStateMask = 7;
constexpr std::uint32_t kRaised = 1u << 3;  // finished with an exception
constexpr std::uint32_t kOutcomeMask = kStateMask | kRaised;
constexpr std::uint32_t kLocked = 1u << 4;
constexpr std::uint32_t kSleepers = 1u << 5;
constexpr std::uint32_t kWatched = 1u << 6;
constexpr std::uint32_t kPinned = 1u << 7;     // queued for one worker (its inbox): no spare may take it
constexpr std::uint32_t kCallbacks = 1u << 8;  // done callbacks were added (kWatched is set too)

constexpr std::uint32_t state_of_word(std::uint32_t w) { return w & kStateMask; }
constexpr bool is_done(std::uint32_t w) { return state_of_word(w) >= kCancelled; }
constexpr bool is_cancelled(std::uint32_t w) { return state_of_word(w) == kCancelled || state_of_word(w) == kNotified; }

// How many times a thread looks at a held lock before it sleeps: holds are a
// few steps, unless the holder runs Python code (a waiter's add_result).
constexpr int kLockSpins = 64;

// How long result() and exception() look at a task not done before they
// sleep (seconds): a call of a few microseconds ends within it, and then
// neither the waiter nor the worker makes a system call, and the waiter does
// not wait for the kernel to wake it. Short enough that a long wait costs
// next to nothing more. A wait by the thread that just submitted the task,
// whose submit had to wake a worker from its sleep (late_start), sleeps at
// once while the call is pending: it cannot start before the kernel has run
// that worker again, tens of microseconds later, and the kernel often puts
// the worker on the waiter's core, where it runs only once the waiter sleeps.
constexpr double kDoneSpin = 5e-6;

// The task this thread submitted last, if that submit woke a worker from its
// sleep (set_late_start), else null: only compared, never used as an object.
thread_local const void* late_start = nullptr;

ModuleState& task_state(PyObject* task) { return *static_cast<ModuleState*>(PyType_GetModuleState(Py_TYPE(task))); }

// What a task's watchers need, made on first use. Guarded by the task's lock,
// except `holder`, which is written by the holder only and read by anyone
// (a thread finds itself there only if it wrote it).
struct Extras {
  std::atomic<unsigned long> holder{0};  // thread holding the lock through a recorded hold, 0 if none
  unsigned long depth = 0;               // the recorded holder's nesting
  std::vector<ObjectRef> waiters;        // concurrent.futures' waiters (_waiters)
  std::vector<ObjectRef> callbacks;      // done callbacks not run yet
};

// The timeout a sleep is about to use, as owner.block() takes it: None for
// none, else the seconds (zero or more).
Result<ObjectRef> sleep_timeout(PyObject* timeout) {
  if (timeout == nullptr || timeout == Py_None) return ObjectRef::new_ref(Py_None);
  double seconds = PyFloat_AsDouble(timeout);
  if (seconds == -1.0 && PyErr_Occurred()) return capture_pending();
  return checked(PyFloat_FromDouble(seconds > 0 ? seconds : 0.0));
}

// One owner a sleeping thread tells, with the tasks of that owner it waits
// for (in the order they were installed); `started` counts the leading ones
// seen not pending, which never are again.
struct Awaiting {
  ObjectRef owner;
  std::vector<ObjectRef> tasks;
  std::size_t started = 0;
};

bool task_pending(PyObject* task);

// Calls every owner's block(timeout, awaited, only) in order: `awaited` is
// the first of its tasks still pending (or None), `only` whether the thread
// waits for that task alone. Counts in `blocked` those that returned, which
// the caller unblocks whatever happens.
Status block_owners(std::vector<Awaiting>& owners, std::size_t& blocked, PyObject* timeout, bool only) {
  blocked = 0;
  if (owners.empty() || worker::running_for() == nullptr) return ok();
  Result<ObjectRef> seconds = sleep_timeout(timeout);
  if (!seconds.ok()) return std::move(seconds.error());
  for (blocked = 0; blocked < owners.size(); ++blocked) {
    Awaiting& a = owners[blocked];
    while (a.started < a.tasks.size() && !task_pending(a.tasks[a.started].get())) ++a.started;
    PyObject* awaited = a.started < a.tasks.size() ? a.tasks[a.started].get() : Py_None;
    ObjectRef r = ObjectRef::steal(
        PyObject_CallMethod(a.owner.get(), "block", "OOO", seconds.value().get(), awaited, only ? Py_True : Py_False));
    if (!r) return capture_pending();
  }
  return ok();
}

// Calls unblock() on the first `blocked` owners, in reverse order; the first
// error is returned, later ones are dropped.
Status unblock_owners(std::vector<Awaiting>& owners, std::size_t blocked) {
  Status status = ok();
  while (blocked > 0) {
    ObjectRef r = ObjectRef::steal(PyObject_CallMethod(owners[--blocked].owner.get(), "unblock", nullptr));
    if (!r && status.ok()) {
      status = capture_pending();
    } else if (!r) {
      PyErr_Clear();
    }
  }
  return status;
}

class Task {
 public:
  static constexpr bool kEmbedded = true;

  Task(ObjectRef fn, ObjectRef kwargs, ObjectRef owner) noexcept
      : fn_(std::move(fn)), kwargs_(std::move(kwargs)), owner_(std::move(owner)) {}
  ~Task() {
    release_call();
    delete extras_.load(std::memory_order_relaxed);
  }

  PyObject* self() { return object_of(*this); }
  PyObject** items() { return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self()) + sizeof(Embedded<Task>)); }
  Py_ssize_t nargs() { return Py_SIZE(self()); }

  // ---- the Python methods ------------------------------------------------

  Result<ObjectRef> result(PyObject* timeout) {
    std::uint32_t w = word_.load(std::memory_order_acquire);
    if (!is_done(w)) {
      Result<std::uint32_t> waited = wait_done(timeout);
      if (!waited.ok()) return std::move(waited.error());
      w = waited.value();
    }
    if (is_cancelled(w)) return Error::of_class(task_state(self()).cancelled_error, nullptr);
    if (state_of_word(w) != kFinished) return Error::of_class(PyExc_TimeoutError, nullptr);
    // As the stdlib: set_exception(None) finishes the future with no exception, and result() returns None.
    if ((w & kRaised) && outcome_ && outcome_.get() != Py_None)
      return Error::thrown(ObjectRef::new_ref(outcome_.get()));
    return (w & kRaised) ? ObjectRef() : ObjectRef::new_ref(outcome_.get());
  }

  Result<ObjectRef> exception(PyObject* timeout) {
    std::uint32_t w = word_.load(std::memory_order_acquire);
    if (!is_done(w)) {
      Result<std::uint32_t> waited = wait_done(timeout);
      if (!waited.ok()) return std::move(waited.error());
      w = waited.value();
    }
    if (is_cancelled(w)) return Error::of_class(task_state(self()).cancelled_error, nullptr);
    if (state_of_word(w) != kFinished) return Error::of_class(PyExc_TimeoutError, nullptr);
    return (w & kRaised) ? ObjectRef::new_ref(outcome_.get()) : ObjectRef();
  }

  bool pending() { return state_of_word(word_.load(std::memory_order_acquire)) == kPending; }
  bool has_callbacks() { return word_.load(std::memory_order_acquire) & kCallbacks; }

  // The scheduler's marks: a task pinned to one worker is not claimable by another.
  Status pin() {
    word_.fetch_or(kPinned, std::memory_order_relaxed);
    return ok();
  }
  Result<bool> claimable() {
    std::uint32_t w = word_.load(std::memory_order_acquire);
    return state_of_word(w) == kPending && !(w & kPinned);
  }

  // One read of the state each, as a lock-free look.
  Result<bool> cancelled() { return is_cancelled(word_.load(std::memory_order_acquire)); }
  Result<bool> running() { return state_of_word(word_.load(std::memory_order_acquire)) == kRunning; }
  Result<bool> done() { return is_done(word_.load(std::memory_order_acquire)); }

  Result<bool> cancel() {
    std::vector<ObjectRef> callbacks;
    {
      Hold hold(*this);
      std::uint32_t s = state_of_word(hold.word());
      if (s == kRunning || s == kFinished) return false;
      if (s == kCancelled || s == kNotified) return true;
      hold.set_state(kCancelled);
      take_callbacks(callbacks);
    }
    release_call();  // it will never run
    Status ran = invoke_callbacks(callbacks, true);
    if (!ran.ok()) return std::move(ran.error());
    return true;
  }

  Status add_done_callback(PyObject* fn) {
    if (!is_done(word_.load(std::memory_order_acquire))) {
      Extras& extras = ensure_extras();
      Hold hold(*this);
      if (!is_done(hold.word())) {
        extras.callbacks.push_back(ObjectRef::new_ref(fn));
        hold.set_watched(kCallbacks);
        return ok();
      }
    }
    return call_callback(fn, true);
  }

  Result<bool> set_running_or_notify_cancel() {
    Extras& extras = ensure_extras();  // waiters may be told, in Python, under the lock
    (void)extras;
    Hold hold(*this);
    std::uint32_t s = state_of_word(hold.word());
    if (s == kCancelled) {
      hold.set_state(kNotified);
      Status told = tell_waiters("add_cancelled", true);
      if (!told.ok()) return std::move(told.error());
      return false;
    }
    if (s == kPending) {
      hold.set_state(kRunning);
      return true;
    }
    ModuleState& state = task_state(self());
    ObjectRef logged = ObjectRef::steal(PyObject_CallMethod(state.futures_logger, "critical", "sNO",
                                                            "Future %s in unexpected state: %s",
                                                            PyLong_FromVoidPtr(self()), state_name(hold.word())));
    if (!logged) return capture_pending();
    return Error::fixed(ErrorClass::Runtime, "Future in unexpected state");
  }

  Status set_result(PyObject* result) { return set_outcome(ObjectRef::new_ref(result), false); }
  Status set_exception(PyObject* exception) { return set_outcome(ObjectRef::new_ref(exception), true); }

  // The scheduler's entries (see task.hpp).
  // run(): one of the class's RETURNED, RAISED, CANCELLED, NOT_RUN (the Ran values).
  Result<std::uint64_t> run_method() { return static_cast<std::uint64_t>(run({})); }
  // fail(): (cancelled, failed), what the scheduler counts.
  Result<Pair> fail_method(PyObject* exception) {
    task::Ended ended = fail(exception);
    return Pair{checked(PyLong_FromLong(ended == task::Ended::Cancelled)),
                checked(PyLong_FromLong(ended == task::Ended::Failed))};
  }
  Result<bool> drop_method() { return drop(); }

  Result<ObjectRef> owner() { return ObjectRef::new_ref(owner_.get()); }
  Result<ObjectRef> state_attr() { return ObjectRef::new_ref(state_name(word_.load(std::memory_order_acquire))); }
  Result<ObjectRef> result_attr() {
    std::uint32_t w = word_.load(std::memory_order_acquire);
    return (state_of_word(w) == kFinished && !(w & kRaised)) ? ObjectRef::new_ref(outcome_.get()) : ObjectRef();
  }
  Result<ObjectRef> exception_attr() {
    std::uint32_t w = word_.load(std::memory_order_acquire);
    return (state_of_word(w) == kFinished && (w & kRaised)) ? ObjectRef::new_ref(outcome_.get()) : ObjectRef();
  }
  Result<ObjectRef> condition_attr();
  Result<ObjectRef> waiters_attr();

  Result<ObjectRef> repr() {
    std::uint32_t w = word_.load(std::memory_order_acquire);
    static const char* const descriptions[] = {"pending", "running", "cancelled", "cancelled", "finished"};
    const char* description = descriptions[state_of_word(w)];
    if (state_of_word(w) == kFinished) {
      // As the stdlib: an exception that is false counts as none, and the
      // "result" of a future finished with an exception is None.
      PyObject* exc = (w & kRaised) ? outcome_.get() : nullptr;
      int truth = exc ? PyObject_IsTrue(exc) : 0;
      if (truth < 0) return capture_pending();
      PyObject* shown = truth ? exc : ((w & kRaised) || !outcome_ ? Py_None : outcome_.get());
      ObjectRef name = ObjectRef::steal(PyType_GetName(Py_TYPE(shown)));
      if (!name) return capture_pending();
      return checked(PyUnicode_FromFormat("<Future at %p state=%s %s %U>", self(), description,
                                          truth ? "raised" : "returned", name.get()));
    }
    return checked(PyUnicode_FromFormat("<Future at %p state=%s>", self(), description));
  }

  // ---- the native API ----------------------------------------------------

  task::Ran run(task::BeforePublish before_publish) {
    std::uint32_t w = word_.load(std::memory_order_relaxed);
    for (;;) {
      if (state_of_word(w) != kPending) return notify_if_cancelled();
      if (w & kLocked) {
        // Held (a waiter is installing itself): claim under the lock.
        Hold hold(*this);
        if (state_of_word(hold.word()) != kPending) {
          w = hold.word();
          continue;
        }
        hold.set_state(kRunning);
        break;
      }
      if (word_.compare_exchange_weak(w, (w & ~kStateMask) | kRunning, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
        break;
      }
    }
    PyObject* made = kwargs_ ? PyObject_VectorcallDict(fn_.get(), items(), nargs(), kwargs_.get())
                             : PyObject_Vectorcall(fn_.get(), items(), nargs(), nullptr);
    ObjectRef outcome;
    bool raised = made == nullptr;
    if (raised) {
      outcome = ObjectRef::steal(PyErr_GetRaisedException());
    } else {
      // Held in the shared count: the thread that drops the task drops it
      // without handing it back to this one.
      outcome = ObjectRef::new_shared_ref(made);
      Py_DECREF(made);
    }
    release_call();
    if (before_publish.hook != nullptr) before_publish.hook(before_publish.context, raised);
    finish(std::move(outcome), raised);
    return raised ? task::Ran::Raised : task::Ran::Returned;
  }

  task::Ended fail(PyObject* exception) {
    std::vector<ObjectRef> callbacks;
    {
      if (word_.load(std::memory_order_relaxed) & kWatched) ensure_extras();
      Hold hold(*this);
      std::uint32_t s = state_of_word(hold.word());
      if (s == kCancelled) {
        hold.set_state(kNotified);
        write_unraisable(tell_waiters("add_cancelled", true));
        return task::Ended::Cancelled;
      }
      if (s != kPending) return task::Ended::Nothing;
      outcome_ = ObjectRef::new_ref(exception);
      hold.set_state(kFinished | kRaised);
      write_unraisable(tell_waiters("add_exception", true));
      take_callbacks(callbacks);
    }
    release_call();
    write_unraisable(invoke_callbacks(callbacks, false));
    return task::Ended::Failed;
  }

  bool drop() {
    std::vector<ObjectRef> callbacks;
    bool counted = false;       // ended here, or a user's cancel seen here first
    bool from_pending = false;  // this thread moved it out of pending
    {
      if (word_.load(std::memory_order_relaxed) & kWatched) ensure_extras();
      Hold hold(*this);
      std::uint32_t s = state_of_word(hold.word());
      if (s == kPending || s == kCancelled) {
        counted = true;
        hold.set_state(kNotified);
        write_unraisable(tell_waiters("add_cancelled", true));
        if (s == kPending) {
          from_pending = true;
          take_callbacks(callbacks);
        }
      }
    }
    if (from_pending) release_call();
    write_unraisable(invoke_callbacks(callbacks, false));
    return counted;
  }

  // ---- the lock, for _condition --------------------------------------------

  Result<bool> acquire(bool blocking, const Deadline& deadline) {
    Extras& extras = ensure_extras();
    unsigned long me = PyThread_get_thread_ident();
    if (extras.holder.load(std::memory_order_relaxed) == me) {
      ++extras.depth;
      return true;
    }
    if (!lock(blocking ? deadline : Deadline::after(0))) return false;
    extras.holder.store(me, std::memory_order_relaxed);
    extras.depth = 1;
    return true;
  }

  Status release_hold() {
    Extras* extras = extras_.load(std::memory_order_acquire);
    if (extras == nullptr || extras->holder.load(std::memory_order_relaxed) != PyThread_get_thread_ident()) {
      return Error::fixed(ErrorClass::Runtime, "cannot release un-acquired lock");
    }
    if (--extras->depth == 0) {
      extras->holder.store(0, std::memory_order_relaxed);
      unlock(0, false);
    }
    return ok();
  }

  // ---- _waiters --------------------------------------------------------------

  Status append_waiter(PyObject* waiter);
  Status remove_waiter(PyObject* waiter) {
    ObjectRef removed;
    {
      Extras& extras = ensure_extras();
      Hold hold(*this);
      for (std::size_t i = 0; i < extras.waiters.size(); ++i) {
        int equal = PyObject_RichCompareBool(extras.waiters[i].get(), waiter, Py_EQ);
        if (equal < 0) return capture_pending();
        if (equal) {
          removed = std::move(extras.waiters[i]);
          extras.waiters.erase(extras.waiters.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
      }
    }
    if (!removed) return Error::fixed(ErrorClass::Value, "list.remove(x): x not in list");
    return ok();
  }
  Result<ObjectRef> waiters_list() {
    Extras& extras = ensure_extras();
    Hold hold(*this);
    ObjectRef list = checked(PyList_New(static_cast<Py_ssize_t>(extras.waiters.size())));
    for (std::size_t i = 0; i < extras.waiters.size(); ++i) {
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Py_NewRef(extras.waiters[i].get()));
    }
    return list;
  }
  Py_ssize_t waiter_count() {
    Extras& extras = ensure_extras();
    Hold hold(*this);
    return static_cast<Py_ssize_t>(extras.waiters.size());
  }

  // ---- the collector ---------------------------------------------------------

  int traverse(visitproc visit, void* arg) {
    Py_VISIT(fn_.get());
    Py_VISIT(kwargs_.get());
    Py_VISIT(owner_.get());
    Py_VISIT(outcome_.get());
    PyObject** args = items();
    for (Py_ssize_t i = 0, n = nargs(); i < n; ++i) Py_VISIT(args[i]);
    if (Extras* extras = extras_.load(std::memory_order_acquire)) {
      for (ObjectRef& w : extras->waiters) Py_VISIT(w.get());
      for (ObjectRef& c : extras->callbacks) Py_VISIT(c.get());
    }
    return 0;
  }

  // Only for an unreachable task: nobody else can reach its fields.
  void clear_references() {
    release_call();
    ObjectRef owner = std::move(owner_);
    ObjectRef outcome = std::move(outcome_);
    if (Extras* extras = extras_.load(std::memory_order_acquire)) {
      std::vector<ObjectRef> waiters = std::move(extras->waiters);
      std::vector<ObjectRef> callbacks = std::move(extras->callbacks);
    }
  }

  // Fills the arguments of a task being made (before anyone else sees it).
  void set_args(PyObject* const* args, Py_ssize_t n) {
    PyObject** dst = items();
    for (Py_ssize_t i = 0; i < n; ++i) dst[i] = ObjectRef::new_shared_ref(args[i]).release();
  }

 private:
  // A hold of the lock for one change, reentrant: a thread that holds the
  // lock through _condition changes the state in place (its release wakes
  // the sleepers); otherwise the change is published by the release.
  class Hold {
   public:
    explicit Hold(Task& task) : task_(task) {
      Extras* extras = task.extras_.load(std::memory_order_acquire);
      if (extras != nullptr && (task.word_.load(std::memory_order_relaxed) & kLocked) &&
          extras->holder.load(std::memory_order_relaxed) == PyThread_get_thread_ident()) {
        nested_ = extras;
        ++extras->depth;
        return;
      }
      task.lock(Deadline::never());
      // Recorded when the extras exist, so that Python code run under this
      // hold can take the lock again (they exist whenever it runs any).
      recorded_ = task.extras_.load(std::memory_order_acquire);
      if (recorded_ != nullptr) {
        recorded_->holder.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
        recorded_->depth = 1;
      }
    }
    ~Hold() { release(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // The word, whose state is stable while the hold lasts.
    std::uint32_t word() const { return task_.word_.load(std::memory_order_acquire); }
    void set_state(std::uint32_t state) {
      state_ = state;
      changed_ = true;
      if (nested_ != nullptr) task_.store_state_held(state);
    }
    void set_watched(std::uint32_t also = 0) { task_.word_.fetch_or(kWatched | also, std::memory_order_relaxed); }
    void release() {
      if (released_) return;
      released_ = true;
      if (nested_ != nullptr) {
        --nested_->depth;
        return;
      }
      if (recorded_ != nullptr) recorded_->holder.store(0, std::memory_order_relaxed);
      task_.unlock(state_, changed_);
    }

   private:
    Task& task_;
    Extras* nested_ = nullptr;    // the extras of an outer hold by this thread, or null
    Extras* recorded_ = nullptr;  // where this hold recorded its holder, or null
    bool changed_ = false;
    bool released_ = false;
    std::uint32_t state_ = 0;
  };

  Extras& ensure_extras() {
    Extras* extras = extras_.load(std::memory_order_acquire);
    if (extras != nullptr) return *extras;
    auto* made = new Extras();
    if (extras_.compare_exchange_strong(extras, made, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return *made;
    }
    delete made;
    return *extras;
  }

  // Takes kLocked: at once if free, else after a few looks, sleeping on the
  // word (detached). False if the deadline passed first. A hold taken here is
  // recorded in the extras (if they exist) by the caller that needs it.
  bool lock(const Deadline& deadline) {
    std::uint32_t w = word_.load(std::memory_order_relaxed);
    if (!(w & kLocked) &&
        word_.compare_exchange_strong(w, w | kLocked, std::memory_order_acquire, std::memory_order_relaxed)) {
      [[likely]] return true;
    }
    for (int spins = 0;; ++spins) {
      w = word_.load(std::memory_order_relaxed);
      if (!(w & kLocked)) {
        if (word_.compare_exchange_weak(w, w | kLocked, std::memory_order_acquire, std::memory_order_relaxed)) {
          return true;
        }
        continue;
      }
      if (spins < kLockSpins) {
        cpu_relax();
        continue;
      }
      if (deadline.passed()) return false;
      sleep_on(w, deadline);
    }
  }

  // Publishes `state` (if `changed`), clears kLocked and kSleepers, and wakes
  // every sleeper if there were any.
  void unlock(std::uint32_t state, bool changed) {
    std::uint32_t w = word_.load(std::memory_order_relaxed);
    std::uint32_t next;
    do {
      next = w & ~(kLocked | kSleepers);
      if (changed) next = (next & ~kOutcomeMask) | state;
    } while (!word_.compare_exchange_weak(w, next, std::memory_order_release, std::memory_order_relaxed));
    if (w & kSleepers) futex::wake(word_, INT32_MAX);
  }

  // Changes the state while the lock stays held (a nested hold).
  void store_state_held(std::uint32_t state) {
    std::uint32_t w = word_.load(std::memory_order_relaxed);
    while (!word_.compare_exchange_weak(w, (w & ~kOutcomeMask) | state, std::memory_order_release,
                                        std::memory_order_relaxed)) {
    }
  }

  // Sleeps while the word is `seen`, with kSleepers set first; detached from
  // the interpreter. Returns how the sleep ended (the caller looks again).
  futex::Wake sleep_on(std::uint32_t seen, const Deadline& deadline) {
    if (!(seen & kSleepers)) {
      if (!word_.compare_exchange_strong(seen, seen | kSleepers, std::memory_order_relaxed)) {
        return futex::Wake::Woken;
      }
      seen |= kSleepers;
    }
    futex::Wake how;
    Py_BEGIN_ALLOW_THREADS
      how = futex::wait(word_, seen, deadline.futex_deadline());
    Py_END_ALLOW_THREADS
    return how;
  }

  // Looks at the word for at most kDoneSpin (or until `deadline`), attached:
  // the word once done, or the last one seen.
  std::uint32_t spin_until_done(const Deadline& deadline) {
    const Deadline spin = Deadline::after(kDoneSpin);
    for (;;) {
      for (int k = 0; k < 16; ++k) {
        std::uint32_t w = word_.load(std::memory_order_acquire);
        if (is_done(w)) return w;
        cpu_relax();
      }
      if (spin.passed() || deadline.passed()) return word_.load(std::memory_order_acquire);
    }
  }

  // The slow path of result() and exception(): waits until done or the
  // timeout (threading's form: None, or zero or less to only look) has
  // passed, calling the owner's hooks around the sleep. The word at the end.
  Result<std::uint32_t> wait_done(PyObject* timeout) {
    if (timeout == nullptr) timeout = Py_None;  // not given
    Deadline deadline;
    if (!convert_lock_timeout(timeout, deadline)) return capture_pending();
    std::uint32_t w = word_.load(std::memory_order_acquire);
    if (is_done(w) || deadline.passed()) return w;
    if (late_start != self() || state_of_word(w) != kPending) w = spin_until_done(deadline);
    if (is_done(w) || deadline.passed()) return w;
    std::vector<Awaiting> owners;
    if (owner_ && worker::running_for() != nullptr) {
      owners.emplace_back();
      owners.back().owner = ObjectRef::new_ref(owner_.get());
      owners.back().tasks.push_back(ObjectRef::new_ref(self()));
    }
    std::size_t blocked = 0;
    Status hooked = block_owners(owners, blocked, timeout, true);
    if (!hooked.ok()) {
      write_unraisable(unblock_owners(owners, blocked));
      return std::move(hooked.error());
    }
    Status interrupted = ok();
    w = word_.load(std::memory_order_acquire);
    while (!is_done(w) && !deadline.passed()) {
      sleep_on(w, deadline);
      // Woken: the word first, then the signals' handlers if it is not done
      // (as park_until): the word changes as the call starts, which wakes
      // this thread for nothing.
      w = word_.load(std::memory_order_acquire);
      if (is_done(w)) break;
      if (PyErr_CheckSignals() < 0) {
        interrupted = capture_pending();
        break;
      }
    }
    Status unhooked = unblock_owners(owners, blocked);
    if (!interrupted.ok()) {
      write_unraisable(std::move(unhooked));
      return std::move(interrupted.error());
    }
    if (!unhooked.ok()) return std::move(unhooked.error());
    return word_.load(std::memory_order_acquire);
  }

  // The claim found the task not pending: a cancelled one is notified (and
  // counted, by the one thread that notifies it).
  task::Ran notify_if_cancelled() {
    if (state_of_word(word_.load(std::memory_order_acquire)) != kCancelled) return task::Ran::NotRun;
    task::Ran ran = task::Ran::NotRun;
    if (word_.load(std::memory_order_relaxed) & kWatched) ensure_extras();
    Hold hold(*this);
    if (state_of_word(hold.word()) == kCancelled) {
      hold.set_state(kNotified);
      write_unraisable(tell_waiters("add_cancelled", true));
      ran = task::Ran::Cancelled;
    }
    return ran;
  }

  // The end of run(): the outcome published, the waiters told, the callbacks run.
  void finish(ObjectRef outcome, bool raised) {
    std::vector<ObjectRef> callbacks;
    {
      if (word_.load(std::memory_order_relaxed) & kWatched) ensure_extras();
      Hold hold(*this);
      if (state_of_word(hold.word()) != kRunning) {
        // Ended meanwhile by set_result or set_exception: that outcome stays.
        hold.release();
        return;
      }
      outcome_ = std::move(outcome);
      hold.set_state(kFinished | (raised ? kRaised : 0));
      if (hold.word() & kWatched) {
        write_unraisable(tell_waiters(raised ? "add_exception" : "add_result", true));
        take_callbacks(callbacks);
      }
    }
    // As on the stdlib's worker: a callback's Exception is logged, anything
    // else ends the callbacks and is logged as an exception in the worker.
    log_in_worker(invoke_callbacks(callbacks, true));
  }

  void log_in_worker(Status status) {
    if (status.ok()) return;
    raise(std::move(status.error()));
    ObjectRef exc = ObjectRef::steal(PyErr_GetRaisedException());
    PyErr_SetHandledException(exc.get());
    ObjectRef kwargs = ObjectRef::steal(Py_BuildValue("{s:O}", "exc_info", Py_True));
    ObjectRef critical = ObjectRef::steal(PyObject_GetAttrString(task_state(self()).futures_logger, "critical"));
    ObjectRef message = ObjectRef::steal(PyUnicode_FromString("Exception in worker"));
    ObjectRef args = message ? ObjectRef::steal(PyTuple_Pack(1, message.get())) : ObjectRef();
    ObjectRef logged = kwargs && critical && args
                           ? ObjectRef::steal(PyObject_Call(critical.get(), args.get(), kwargs.get()))
                           : ObjectRef();
    if (!logged) PyErr_WriteUnraisable(exc.get());
    PyErr_SetHandledException(nullptr);
  }

  Status set_outcome(ObjectRef outcome, bool raised) {
    std::vector<ObjectRef> callbacks;
    bool never_run = false;  // ended from pending: this thread releases the call
    {
      ensure_extras();  // the message and the waiters call Python under the lock
      Hold hold(*this);
      std::uint32_t w = hold.word();
      if (is_done(w)) {
        Result<ObjectRef> text = repr();
        if (!text.ok()) return std::move(text.error());
        ObjectRef message = checked(PyUnicode_FromFormat("%U: %U", state_name(w), text.value().get()));
        ObjectRef exc = ObjectRef::steal(PyObject_CallOneArg(task_state(self()).invalid_state_error, message.get()));
        hold.release();
        if (!exc) return capture_pending();
        outcome.reset();
        return Error::raised(std::move(exc));
      }
      never_run = state_of_word(w) == kPending;
      std::swap(outcome_, outcome);  // the old value (None) is dropped after the release
      hold.set_state(kFinished | (raised ? kRaised : 0));
      Status told = tell_waiters(raised ? "add_exception" : "add_result", false);
      if (!told.ok()) {
        hold.release();
        if (never_run) release_call();
        return told;
      }
      take_callbacks(callbacks);
    }
    if (never_run) release_call();
    return invoke_callbacks(callbacks, true);
  }

  // Calls `method(self)` on every waiter; with the lock held. Stops at the
  // first error unless `all` (the worker's paths, which must tell everyone).
  Status tell_waiters(const char* method, bool all) {
    Extras* extras = extras_.load(std::memory_order_acquire);
    if (extras == nullptr) return ok();
    Status first = ok();
    // By index: a waiter's method may add or remove waiters (reentrantly).
    for (std::size_t i = 0; i < extras->waiters.size(); ++i) {
      ObjectRef waiter = ObjectRef::new_ref(extras->waiters[i].get());
      ObjectRef r = ObjectRef::steal(PyObject_CallMethod(waiter.get(), method, "O", self()));
      if (!r) {
        if (!all) return capture_pending();
        if (first.ok()) {
          first = capture_pending();
        } else {
          PyErr_WriteUnraisable(waiter.get());
        }
      }
      // `waiter` is still held by the list (unless a method removed it):
      // this drop does not free it under the lock, except in that case.
    }
    return first;
  }

  void take_callbacks(std::vector<ObjectRef>& out) {
    if (Extras* extras = extras_.load(std::memory_order_acquire)) out = std::move(extras->callbacks);
  }

  // Runs the callbacks as the stdlib does: an Exception is logged through
  // concurrent.futures' logger; anything else ends the run (propagates) when
  // `propagate`, else it is written as unraisable and the rest still run.
  Status invoke_callbacks(std::vector<ObjectRef>& callbacks, bool propagate) {
    for (ObjectRef& fn : callbacks) {
      Status called = call_callback(fn.get(), propagate);
      if (!called.ok()) return called;
    }
    return ok();
  }

  Status call_callback(PyObject* fn, bool propagate) {
    ObjectRef r = ObjectRef::steal(PyObject_CallOneArg(fn, self()));
    if (r) return ok();
    if (PyErr_ExceptionMatches(PyExc_Exception)) {
      // LOGGER.exception reads the exception being handled.
      ObjectRef exc = ObjectRef::steal(PyErr_GetRaisedException());
      PyErr_SetHandledException(exc.get());
      ObjectRef logged = ObjectRef::steal(PyObject_CallMethod(task_state(self()).futures_logger, "exception", "sO",
                                                              "exception calling callback for %r", self()));
      PyErr_SetHandledException(nullptr);
      if (logged) return ok();
    }
    if (propagate) return capture_pending();
    PyErr_WriteUnraisable(fn);
    return ok();
  }

  static void write_unraisable(Status status) {
    if (status.ok()) return;
    raise(std::move(status.error()));
    PyErr_WriteUnraisable(nullptr);
  }

  PyObject* state_name(std::uint32_t w) { return task_state(self()).future_states[state_of_word(w)]; }

  // Drops the call's references; never with the lock held, and only by the
  // thread that moved the state out of pending (the claimer once the call
  // has run; cancel, fail, drop or set_result/set_exception on a pending
  // task), or by the deallocator and the collector's clear.
  void release_call() {
    ObjectRef fn = std::move(fn_);
    ObjectRef kwargs = std::move(kwargs_);
    PyObject** args = items();
    for (Py_ssize_t i = 0, n = nargs(); i < n; ++i) ObjectRef::steal(std::exchange(args[i], nullptr)).reset();
  }

  std::atomic<std::uint32_t> word_{kPending};
  // The call: set by the creator before the task is published, then read by
  // the claimer only and dropped by it (or by fail, drop, the deallocator).
  // Its positional arguments are the object's items, after the record.
  ObjectRef fn_;
  ObjectRef kwargs_;  // a non-empty dict, or empty
  ObjectRef owner_;   // immutable
  // The result or exception: written once, with the lock held, before the
  // state says finished; read after seeing "finished" (acquire).
  ObjectRef outcome_;
  std::atomic<Extras*> extras_{nullptr};
};

// ---- helper objects: _condition, _waiters and the waiters' event -----------

// Makes an object of a class whose embedded record is `Record`, tracked by the collector.
template <class Record, class... A>
ObjectRef make_object(PyObject* type, A&&... args) {
  PyObject* obj = reinterpret_cast<PyObject*>(_PyObject_GC_NewVar(reinterpret_cast<PyTypeObject*>(type), 0));
  if (obj == nullptr) allocation_failed();
  new (&record_of<Record>(obj)) Record(std::forward<A>(args)...);
  PyObject_GC_Track(obj);
  return ObjectRef::steal(obj);
}

// `_condition`: the task's lock, with the interface of the threading lock
// that concurrent.futures uses (acquire, release, the with statement).
class TaskCondition {
 public:
  static constexpr bool kEmbedded = true;
  explicit TaskCondition(ObjectRef task) : task_(std::move(task)) {}

  Result<bool> acquire(std::optional<PyObject*> blocking, std::optional<PyObject*> timeout) {
    int block = blocking ? PyObject_IsTrue(*blocking) : 1;
    if (block < 0) return capture_pending();
    double seconds = -1;
    if (timeout) {
      seconds = PyFloat_AsDouble(*timeout);
      if (seconds == -1 && PyErr_Occurred()) return capture_pending();
    }
    if (!block && seconds != -1) {
      return Error::fixed(ErrorClass::Value, "can't specify a timeout for a non-blocking call");
    }
    if (seconds < 0 && seconds != -1)
      return Error::fixed(ErrorClass::Value, "timeout value must be a non-negative number");
    return task().acquire(block != 0, seconds == -1 ? Deadline::never() : Deadline::after(seconds));
  }
  Result<bool> enter() { return task().acquire(true, Deadline::never()); }
  Status release() { return task().release_hold(); }
  Status exit(std::optional<PyObject*>, std::optional<PyObject*>, std::optional<PyObject*>) { return release(); }

  int traverse(visitproc visit, void* arg) {
    Py_VISIT(task_.get());
    return 0;
  }
  void clear_references() { ObjectRef gone = std::move(task_); }

 private:
  Task& task() { return record_of<Task>(task_.get()); }
  ObjectRef task_;
};

// `_waiters`: the task's list of concurrent.futures waiters, as the list
// methods concurrent.futures uses (append, remove) and a read-only view.
class TaskWaiters {
 public:
  static constexpr bool kEmbedded = true;
  explicit TaskWaiters(ObjectRef task) : task_(std::move(task)) {}

  Status append(PyObject* waiter) { return task().append_waiter(waiter); }
  Status remove(PyObject* waiter) { return task().remove_waiter(waiter); }
  Result<ObjectRef> snapshot() { return task().waiters_list(); }
  Py_ssize_t length() { return task().waiter_count(); }

  int traverse(visitproc visit, void* arg) {
    Py_VISIT(task_.get());
    return 0;
  }
  void clear_references() { ObjectRef gone = std::move(task_); }

 private:
  Task& task() { return record_of<Task>(task_.get()); }
  ObjectRef task_;
};

// The event of a concurrent.futures waiter installed on tasks with owners:
// threading.Event's interface, a futex underneath, and the owners' block()
// and unblock() around a sleep. `owners` is written and read only by the
// thread that installs the waiter and waits on it.
class BlockingEvent {
 public:
  static constexpr bool kEmbedded = true;
  explicit BlockingEvent(bool flag) : flag_(flag) {}

  Status set() {
    flag_.store(true, std::memory_order_seq_cst);
    spot_.wake_all();
    return ok();
  }
  Status clear() {
    flag_.store(false, std::memory_order_seq_cst);
    return ok();
  }
  Result<bool> is_set() { return flag_.load(std::memory_order_acquire); }

  Result<bool> wait(std::optional<PyObject*> timeout_arg) {
    PyObject* timeout = timeout_arg.value_or(Py_None);
    LockTimeout limit;
    if (!convert_lock_timeout(timeout, limit.deadline)) return capture_pending();
    auto look = [&] { return flag_.load(std::memory_order_seq_cst); };
    if (look() || limit.deadline.passed()) return look();
    std::size_t blocked = 0;
    Status hooked = block_owners(owners_, blocked, timeout, false);
    if (!hooked.ok()) {
      write_unraisable_status(unblock_owners(owners_, blocked));
      return std::move(hooked.error());
    }
    Waited how = park_until(spot_, limit.deadline, look);
    Status interrupted = how == Waited::Interrupted ? Status(capture_pending()) : ok();
    Status unhooked = unblock_owners(owners_, blocked);
    if (!interrupted.ok()) {
      write_unraisable_status(std::move(unhooked));
      return std::move(interrupted.error());
    }
    if (!unhooked.ok()) return std::move(unhooked.error());
    return how == Waited::Ready;
  }

  // Counts `task` among the tasks of `owner` this waiter waits for.
  void add_task(PyObject* owner, PyObject* task) {
    Awaiting* entry = nullptr;
    for (Awaiting& a : owners_) {
      if (a.owner.get() == owner) entry = &a;
    }
    if (entry == nullptr) {
      entry = &owners_.emplace_back();
      entry->owner = ObjectRef::new_ref(owner);
    }
    entry->tasks.push_back(ObjectRef::new_ref(task));
  }

  int traverse(visitproc visit, void* arg) {
    for (Awaiting& a : owners_) {
      Py_VISIT(a.owner.get());
      for (ObjectRef& t : a.tasks) Py_VISIT(t.get());
    }
    return 0;
  }
  void clear_references() { std::vector<Awaiting> gone = std::move(owners_); }

 private:
  static void write_unraisable_status(Status status) {
    if (status.ok()) return;
    raise(std::move(status.error()));
    PyErr_WriteUnraisable(nullptr);
  }

  std::atomic<bool> flag_;
  ParkingSpot spot_;
  // The tasks this waiter was installed on, by owner. They hold the waiter
  // (through its event) only while it is installed: concurrent.futures
  // removes it from every future once the wait is over.
  std::vector<Awaiting> owners_;
};

bool task_pending(PyObject* task) { return record_of<Task>(task).pending(); }

Result<ObjectRef> Task::condition_attr() {
  return make_object<TaskCondition>(task_state(self()).task_condition_type, ObjectRef::new_ref(self()));
}

Result<ObjectRef> Task::waiters_attr() {
  return make_object<TaskWaiters>(task_state(self()).task_waiters_type, ObjectRef::new_ref(self()));
}

Status Task::append_waiter(PyObject* waiter) {
  Extras& extras = ensure_extras();
  Hold hold(*this);
  if (owner_ && !is_done(hold.word())) {
    // Before any future can set the waiter's event: concurrent.futures
    // appends with every awaited future's lock held.
    PyObject* event_type = task_state(self()).blocking_event_type;
    ObjectRef event = ObjectRef::steal(PyObject_GetAttrString(waiter, "event"));
    if (!event) return capture_pending();
    if (Py_TYPE(event.get()) != reinterpret_cast<PyTypeObject*>(event_type)) {
      ObjectRef is_set = ObjectRef::steal(PyObject_CallMethod(event.get(), "is_set", nullptr));
      if (!is_set) return capture_pending();
      int flag = PyObject_IsTrue(is_set.get());
      if (flag < 0) return capture_pending();
      ObjectRef replacement = make_object<BlockingEvent>(event_type, flag != 0);
      if (PyObject_SetAttrString(waiter, "event", replacement.get()) < 0) return capture_pending();
      // The old event is dropped after the release (the waiter held it).
      std::swap(event, replacement);
      record_of<BlockingEvent>(event.get()).add_task(owner_.get(), self());
      extras.waiters.push_back(ObjectRef::new_ref(waiter));
      hold.set_watched();
      hold.release();
      return ok();
    }
    record_of<BlockingEvent>(event.get()).add_task(owner_.get(), self());
  }
  extras.waiters.push_back(ObjectRef::new_ref(waiter));
  hold.set_watched();
  return ok();
}

// ---- type slots ----------------------------------------------------------------

template <class Record>
int traverse_entry(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if constexpr (std::is_same_v<Record, Task>) {
    int r = PyObject_VisitManagedDict(self, visit, arg);
    if (r != 0) return r;
  }
  return record_of<Record>(self).traverse(visit, arg);
}

template <class Record>
int clear_entry(PyObject* self) {
  if constexpr (std::is_same_v<Record, Task>) PyObject_ClearManagedDict(self);
  record_of<Record>(self).clear_references();
  return 0;
}

template <class Record>
void dealloc_object(PyObject* self) {
  PyObject_GC_UnTrack(self);
  PyTypeObject* type = Py_TYPE(self);
  PyObject* in_flight = PyErr_GetRaisedException();
  if (PyType_HasFeature(type, Py_TPFLAGS_MANAGED_WEAKREF)) PyObject_ClearWeakRefs(self);
  if (PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT)) PyObject_ClearManagedDict(self);
  record_of<Record>(self).~Record();
  PyErr_SetRaisedException(in_flight);
  PyObject_GC_Del(self);
  Py_DECREF(type);
}

int task_init(PyObject*, PyObject*, PyObject*) { return 0; }

const CallSignature new_sig{"Task", "__new__", 4, {"fn", "args", "kwargs", "owner"}, 1};
const CallSignature result_sig{"Task", "result", 1, {"timeout"}, 0};
const CallSignature exception_sig{"Task", "exception", 1, {"timeout"}, 0};
const CallSignature callback_sig{"Task", "add_done_callback", 1, {"fn"}, 1};
const CallSignature set_result_sig{"Task", "set_result", 1, {"result"}, 1};
const CallSignature set_exception_sig{"Task", "set_exception", 1, {"exception"}, 1};
const CallSignature fail_sig{"Task", "fail", 1, {"exception"}, 1, 1};

// Task(fn, args=(), kwargs=None, owner=None), once bound.
PyObject* make_task(PyTypeObject* type, PyObject* const* bound) {
  PyObject* call_args = bound[1];
  PyObject* call_kwargs = bound[2] == Py_None ? nullptr : bound[2];
  PyObject* owner = bound[3] == Py_None ? nullptr : bound[3];
  if (call_args != nullptr && !PyTuple_Check(call_args)) {
    set_wrong_type(call_args, &PyTuple_Type);
    note_argument("args");
    return nullptr;
  }
  if (call_kwargs != nullptr && !PyDict_Check(call_kwargs)) {
    set_wrong_type(call_kwargs, &PyDict_Type);
    note_argument("kwargs");
    return nullptr;
  }
  const ModuleState& state = *static_cast<ModuleState*>(PyType_GetModuleState(type));
  PyObject* const* items = call_args ? &PyTuple_GET_ITEM(call_args, 0) : nullptr;
  Py_ssize_t n = call_args ? PyTuple_GET_SIZE(call_args) : 0;
  return task::create(state, bound[0], items, n, call_kwargs, owner).release();
}

PyObject* task_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return enter<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* bound[4];
    if (!bind_tuple(new_sig, args, kwargs, bound)) return nullptr;
    return make_task(type, bound);
  });
}

// The class called through vectorcall: no argument tuple, and no __init__ to run.
PyObject* task_vectorcall(PyObject* type, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) noexcept {
  return enter<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* bound[4];
    if (!bind_vector<4>(new_sig, args, static_cast<Py_ssize_t>(nargsf), kwnames, bound)) return nullptr;
    return make_task(reinterpret_cast<PyTypeObject*>(type), bound);
  });
}

Py_ssize_t waiters_length(PyObject* self) noexcept {
  return enter<Py_ssize_t>(-1, [&] { return record_of<TaskWaiters>(self).length(); });
}

PyObject* waiters_iter(PyObject* self) noexcept {
  return enter<PyObject*>(nullptr, [&]() -> PyObject* {
    Result<ObjectRef> list = record_of<TaskWaiters>(self).snapshot();
    if (!list.ok()) return raise(std::move(list.error()));
    return PyObject_GetIter(list.value().get());
  });
}

PyObject* task_repr(PyObject* self) noexcept {
  return enter<PyObject*>(nullptr, [&] { return finish(record_of<Task>(self).repr()); });
}

PyMethodDef task_methods[] = {
    fastcall_method<&Task::result, result_sig>(
        "result($self, /, timeout=None)\n--\n\n"
        "The call's return value, waiting up to `timeout` seconds for it.\n"
        "Raises CancelledError if the call was cancelled, TimeoutError if it is not\n"
        "done in time, and the call's exception if it raised."),
    fastcall_method<&Task::exception, exception_sig>(
        "exception($self, /, timeout=None)\n--\n\n"
        "The call's exception (None if it returned), waiting up to `timeout` seconds."),
    noargs_method<&Task::cancel>("cancel",
                                 "cancel($self, /)\n--\n\n"
                                 "Cancels the call if it has not started; whether it is cancelled."),
    noargs_method<&Task::cancelled>("cancelled", "cancelled($self, /)\n--\n\nWhether the call was cancelled."),
    noargs_method<&Task::running>("running", "running($self, /)\n--\n\nWhether the call is running now."),
    noargs_method<&Task::done>("done", "done($self, /)\n--\n\nWhether the call was cancelled or has finished."),
    fastcall_method<&Task::add_done_callback, callback_sig>(
        "add_done_callback($self, /, fn)\n--\n\n"
        "Calls fn(future) once the future is done (at once if it is done already)."),
    noargs_method<&Task::set_running_or_notify_cancel>(
        "set_running_or_notify_cancel",
        "set_running_or_notify_cancel($self, /)\n--\n\n"
        "Marks the future running, or tells its waiters it was cancelled; whether it\n"
        "is running. For executors."),
    fastcall_method<&Task::set_result, set_result_sig>("set_result($self, /, result)\n--\n\n"
                                                       "Sets the call's return value. For executors."),
    fastcall_method<&Task::set_exception, set_exception_sig>("set_exception($self, /, exception)\n--\n\n"
                                                             "Sets the call's exception. For executors."),
    noargs_method<&Task::run_method>("run",
                                     "run($self, /)\n--\n\n"
                                     "Runs the call into the future if it is pending. Returns Task.RETURNED, or\n"
                                     "Task.RAISED (the exception is the future's), or Task.CANCELLED (the user had\n"
                                     "cancelled it: its waiters are told now; count it cancelled), or Task.NOT_RUN\n"
                                     "(claimed or ended already: nothing to count)."),
    onearg_method<&Task::fail_method, fail_sig>(
        "fail($self, exception, /)\n--\n\n"
        "Ends a call that will never run with `exception`. Returns (cancelled, failed):\n"
        "(0, 1) if it failed the call, (1, 0) for a call the user had cancelled, told\n"
        "to its waiters now, (0, 0) for one started, ended or told already."),
    noargs_method<&Task::pin>("pin",
                              "pin($self, /)\n--\n\n"
                              "Marks the task as queued for one worker (submit_to): not claimable."),
    noargs_method<&Task::claimable>("claimable",
                                    "claimable($self, /)\n--\n\n"
                                    "Whether another worker may take the task at once: pending and not pinned."),
    noargs_method<&Task::drop_method>("drop",
                                      "drop($self, /)\n--\n\n"
                                      "Cancels a call that will never run and tells its waiters at once. True if it\n"
                                      "ended the call, or the user had cancelled it and it is told now (count it\n"
                                      "cancelled); False if it had started, ended or been told already."),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef task_getset[] = {
    getter<&Task::owner>("owner", "What the task was made for (an executor's scheduler), or None."),
    getter<&Task::state_attr>("_state", "The state, as concurrent.futures names it."),
    getter<&Task::result_attr>("_result", "The result, once finished (None otherwise)."),
    getter<&Task::exception_attr>("_exception", "The exception, once finished with one (None otherwise)."),
    getter<&Task::condition_attr>("_condition", "The task's lock, as concurrent.futures.wait uses it."),
    getter<&Task::waiters_attr>("_waiters", "The waiters of concurrent.futures.wait and as_completed."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot task_slots[] = {
    {Py_tp_doc, const_cast<char*>("Task(fn, args=(), kwargs=None, owner=None)\n--\n\n"
                                  "A concurrent.futures.Future that carries the call fn(*args, **kwargs),\n"
                                  "run by run(). Waiting for it calls owner.block() and owner.unblock()\n"
                                  "around the sleep.")},
    {Py_tp_new, reinterpret_cast<void*>(task_new)},
    {Py_tp_init, reinterpret_cast<void*>(task_init)},
    {Py_tp_vectorcall, reinterpret_cast<void*>(task_vectorcall)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<Task>)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_entry<Task>)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_entry<Task>)},
    {Py_tp_repr, reinterpret_cast<void*>(task_repr)},
    {Py_tp_methods, task_methods},
    {Py_tp_getset, task_getset},
    {0, nullptr},
};

PyType_Spec task_spec = {"morvata._morvata_runtime.Task", sizeof(Embedded<Task>), sizeof(PyObject*),
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, task_slots};

const CallSignature acquire_sig{"_TaskCondition", "acquire", 2, {"blocking", "timeout"}, 0};
const CallSignature exit_sig{"_TaskCondition", "__exit__", 3, {"exc_type", "exc", "tb"}, 0, 3};

PyMethodDef condition_methods[] = {
    fastcall_method<&TaskCondition::acquire, acquire_sig>(
        "acquire($self, /, blocking=True, timeout=-1)\n--\n\nTakes the task's lock (reentrant)."),
    noargs_method<&TaskCondition::release>("release", "release($self, /)\n--\n\nReleases the task's lock."),
    noargs_method<&TaskCondition::enter>("__enter__", "__enter__($self, /)\n--\n\nTakes the task's lock."),
    fastcall_method<&TaskCondition::exit, exit_sig>("__exit__($self, exc_type=None, exc=None, tb=None, /)\n--\n\n"
                                                    "Releases the task's lock."),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot condition_slots[] = {
    {Py_tp_doc, const_cast<char*>("A task's lock, as concurrent.futures uses a future's _condition.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<TaskCondition>)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_entry<TaskCondition>)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_entry<TaskCondition>)},
    {Py_tp_methods, condition_methods},
    {0, nullptr},
};

const CallSignature append_sig{"_TaskWaiters", "append", 1, {"waiter"}, 1, 1};
const CallSignature remove_sig{"_TaskWaiters", "remove", 1, {"waiter"}, 1, 1};

PyMethodDef waiters_methods[] = {
    onearg_method<&TaskWaiters::append, append_sig>("append($self, waiter, /)\n--\n\nAdds a waiter."),
    onearg_method<&TaskWaiters::remove, remove_sig>("remove($self, waiter, /)\n--\n\nRemoves a waiter."),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot waiters_slots[] = {
    {Py_tp_doc, const_cast<char*>("A task's waiters, as concurrent.futures uses a future's _waiters.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<TaskWaiters>)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_entry<TaskWaiters>)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_entry<TaskWaiters>)},
    {Py_tp_methods, waiters_methods},
    {Py_sq_length, reinterpret_cast<void*>(waiters_length)},
    {Py_tp_iter, reinterpret_cast<void*>(waiters_iter)},
    {0, nullptr},
};

const CallSignature event_wait_sig{"_BlockingEvent", "wait", 1, {"timeout"}, 0};

PyMethodDef event_methods[] = {
    noargs_method<&BlockingEvent::set>("set", "set($self, /)\n--\n\nSets the flag and wakes the waiter."),
    noargs_method<&BlockingEvent::clear>("clear", "clear($self, /)\n--\n\nClears the flag."),
    noargs_method<&BlockingEvent::is_set>("is_set", "is_set($self, /)\n--\n\nWhether the flag is set."),
    fastcall_method<&BlockingEvent::wait, event_wait_sig>(
        "wait($self, /, timeout=None)\n--\n\n"
        "Waits until the flag is set or `timeout` seconds have passed, calling the\n"
        "owners' block() and unblock() around the sleep. Whether the flag is set."),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot event_slots[] = {
    {Py_tp_doc, const_cast<char*>("The event of a concurrent.futures waiter on tasks with owners.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<BlockingEvent>)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_entry<BlockingEvent>)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_entry<BlockingEvent>)},
    {Py_tp_methods, event_methods},
    {0, nullptr},
};

constexpr unsigned kHelperFlags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;
PyType_Spec condition_spec = {"morvata._morvata_runtime._TaskCondition", sizeof(Embedded<TaskCondition>), 0,
                              kHelperFlags, condition_slots};
PyType_Spec waiters_spec = {"morvata._morvata_runtime._TaskWaiters", sizeof(Embedded<TaskWaiters>), 0, kHelperFlags,
                            waiters_slots};
PyType_Spec event_spec_blocking = {"morvata._morvata_runtime._BlockingEvent", sizeof(Embedded<BlockingEvent>), 0,
                                   kHelperFlags, event_slots};

Task& task_of(PyObject* obj) { return record_of<Task>(obj); }

}  // namespace

Status add_task_classes(PyObject* module, ModuleState& state) {
  ObjectRef base = ObjectRef::steal(PyImport_ImportModule("concurrent.futures._base"));
  if (!base) return capture_pending();
  auto attribute = [&](const char* name, PyObject*& slot) -> bool {
    slot = PyObject_GetAttrString(base.get(), name);
    return slot != nullptr;
  };
  static const char* const state_names[] = {"PENDING", "RUNNING", "CANCELLED", "CANCELLED_AND_NOTIFIED", "FINISHED"};
  for (int i = 0; i < 5; ++i) {
    if (!attribute(state_names[i], state.future_states[i])) return capture_pending();
  }
  if (!attribute("Future", state.future_class) || !attribute("CancelledError", state.cancelled_error) ||
      !attribute("InvalidStateError", state.invalid_state_error) || !attribute("LOGGER", state.futures_logger)) {
    return capture_pending();
  }
  ObjectRef bases = ObjectRef::steal(PyTuple_Pack(1, state.future_class));
  if (!bases) return capture_pending();
  state.task_type = PyType_FromModuleAndSpec(module, &task_spec, bases.get());
  if (state.task_type == nullptr) return capture_pending();
  state.task_condition_type = PyType_FromModuleAndSpec(module, &condition_spec, nullptr);
  if (state.task_condition_type == nullptr) return capture_pending();
  state.task_waiters_type = PyType_FromModuleAndSpec(module, &waiters_spec, nullptr);
  if (state.task_waiters_type == nullptr) return capture_pending();
  state.blocking_event_type = PyType_FromModuleAndSpec(module, &event_spec_blocking, nullptr);
  if (state.blocking_event_type == nullptr) return capture_pending();
  static const char* const outcomes[] = {"RETURNED", "RAISED", "CANCELLED", "NOT_RUN"};
  for (int i = 0; i < 4; ++i) {
    ObjectRef value = ObjectRef::steal(PyLong_FromLong(i));
    if (!value || PyObject_SetAttrString(state.task_type, outcomes[i], value.get()) < 0) return capture_pending();
  }
  if (PyModule_AddObjectRef(module, "Task", state.task_type) < 0) return capture_pending();
  return ok();
}

namespace task {

bool is_task(const ModuleState& state, PyObject* obj) noexcept {
  return reinterpret_cast<PyObject*>(Py_TYPE(obj)) == state.task_type;
}

ObjectRef create(const ModuleState& state, PyObject* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwargs,
                 PyObject* owner) {
  auto* type = reinterpret_cast<PyTypeObject*>(state.task_type);
  PyObject* obj = reinterpret_cast<PyObject*>(_PyObject_GC_NewVar(type, nargs));
  if (obj == nullptr) throw std::bad_alloc();
  bool has_kwargs = kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0;
  Task* task = new (&record_of<Task>(obj))
      Task(ObjectRef::new_shared_ref(fn), has_kwargs ? ObjectRef::new_shared_ref(kwargs) : ObjectRef(),
           owner ? ObjectRef::new_ref(owner) : ObjectRef());
  task->set_args(args, nargs);
  PyObject_GC_Track(obj);
  return ObjectRef::steal(obj);
}

Ran run(PyObject* obj, BeforePublish before_publish) { return task_of(obj).run(before_publish); }
Ended fail(PyObject* obj, PyObject* exception) { return task_of(obj).fail(exception); }
bool drop(PyObject* obj) { return task_of(obj).drop(); }
void pin(PyObject* obj) { (void)task_of(obj).pin(); }
bool claimable(PyObject* obj) { return task_of(obj).claimable().value(); }
bool has_callbacks(PyObject* obj) { return task_of(obj).has_callbacks(); }
void set_late_start(PyObject* obj, bool late) noexcept { late_start = late ? obj : nullptr; }

}  // namespace task
}  // namespace morvata::runtime
