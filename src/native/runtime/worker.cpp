// Worker: one executor worker's counters, its idle announcement, the step
// that runs one queued item on it, and its loop.
//
// run(item) runs a Task through the task's native API (no Python frame, no
// method lookup), a Ticket's task likewise if no other worker took it first
// (ticket.cpp), and anything else (a map's runner, a blocked worker's
// hand-off) through its run(worker) method, by vectorcall. A core worker
// whose shared queue is empty announces itself idle in its IdleSet between
// the end of a call and the publication of its outcome (unless done
// callbacks are still to run on it): whoever sees the outcome and submits at
// once finds this worker announced and wakes it, instead of starting another
// thread; the worker's next look, which comes after the publication, finds
// that call. With calls queued it does not announce itself: its next look
// takes one, and a submit that finds nobody announced while all the workers
// run adds none.
//
// Invariants:
// - the counters and `announced` are written only by the worker's own thread
//   (run, the loop, a map runner on it); any thread may read them (stats),
//   so each is an atomic, read and written relaxed: a snapshot, not a sync;
// - the counters of a call change before its outcome is published: a caller
//   who saw result() return and then reads stats() counts that call;
// - `running` is 1 from before the claim of a task until the counting of its
//   outcome, or until run() found it not pending.
//
// The loop (serve)
// ----------------
// serve(inbox, handoffs, queue, notes, woken) is every worker's loop, core
// worker and spare alike: it takes the next item (look: its inbox, then the
// hand-offs, then the shared queue) and runs it, emptying the list
// notes.children (the calls that call submitted) after. When a look finds
// nothing, a core worker announces itself in the IdleSet (unless run() did
// as the last call ended); if the set counts it the looker (begin_looking:
// the idle set's kMostLookers, one worker at a time), it looks kIdleLooks
// more times with a pause between, then ends that (end_looking); it looks
// once more, and parks on its slot's futex (rest: woken, it stays announced
// and looks again), a worker that was not the looker after a while spent
// spinning on its own slot (linger). The looker that takes an item hands
// its place to another announced worker still lingering (pass_looking), and
// ends it only if there is none; a worker handed a place takes it up at its
// next begin_looking. The idle looks poll the channels' heads
// (channel::head_written), never the queue's tail, but for the look that
// follows the end of a place, and the one after an announcement that no
// place covers: the submitting thread keeps the tail's line to itself. A
// spare (made with its executor's Capacity) is never announced: it parks in
// the executor's reserve instead, which the scheduler does (retire), so the
// loop returns to it.
//
// It returns to the scheduler's Python loop for the rare paths: None once the
// queue is closed and a look found nothing, or, for a spare, once a look
// found nothing; True after a call when a spare is one worker too many (its
// Capacity's count is above its size: a blocked worker is back, and the
// scheduler parks the spare as surplus); the item taken once the queue is
// closed (the scheduler decides whether a closed executor still runs it) or
// after a wake-up while more is queued and nobody else is announced (the
// scheduler passes the wake-up on, adding a worker if one is missing, then
// runs it); False in the child of a fork() made by one of its calls; and
// what an item's run() raised. `woken`: the worker was just woken from the
// reserve, so its first take may spend a wake-up, as a take after rest does.
//
// No wake-up is lost (the scheduler's argument, in this loop's terms): the
// announcement (seq-cst) comes before the looks that follow it, and a
// producer makes its work visible before it reads the announcements (seq-cst,
// wake_one's fence). So either one of those looks finds the work, or the
// producer finds the worker announced and wakes it; a wake between the
// announcement and the sleep ends the sleep at once (the parking protocol,
// with the slot's state as its condition). A worker woken for a call that
// another worker took stays announced, so a producer that finds nobody
// announced finds it counted and woken, and starts no thread for it. A
// worker that takes work after a wake-up (rest, or the reserve) while more
// is queued passes the wake-up on when nobody else is announced: the one it
// spent may have been meant for the work still queued (a spare, when its
// Capacity says a worker may be added: else nobody would be). A spare's reserve
// has the same shape (announce, then leave the Capacity, then look; against
// make visible, then claim, then look for an announced spare): the
// scheduler's retire() states it. The loop takes no lock: its looks are the
// channels' lock-free receives; while it spins or runs calls that run no
// Python code it lets the interpreter stop the world now and then (detached
// for a moment).
#include "worker.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/cpu_relax.hpp"
#include "base/frame.hpp"
#include "capacity.hpp"
#include "channel.hpp"
#include "idle_set.hpp"
#include "module_state.hpp"
#include "task.hpp"
#include "ticket.hpp"

namespace morvata::runtime {
namespace {

// Bumped in the child of every fork(): a loop that sees it change runs in a
// child copied from a call's thread, whose executor did not come along.
std::atomic<std::uint64_t> fork_generation{0};

// The IdleSet of the executor whose worker runs a call on this thread now
// (worker::running_for), set by run() around each call (runs nest: a hand-off
// runs its calls inside the hand-off's run).
thread_local PyObject* running_for_executor = nullptr;

// Sets running_for_executor for one run(), and puts back the outer value.
class RunningFor {
 public:
  explicit RunningFor(PyObject* idle) : outer_(running_for_executor) { running_for_executor = idle; }
  ~RunningFor() { running_for_executor = outer_; }
  RunningFor(const RunningFor&) = delete;
  RunningFor& operator=(const RunningFor&) = delete;

 private:
  PyObject* outer_;
};
[[maybe_unused]] const int fork_counted =
    pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });

class Worker {
 public:
  Worker(const ModuleState& state, ObjectRef idle, std::size_t index, bool announce, ObjectRef queue,
         ObjectRef capacity)
      : state_(state),
        idle_(std::move(idle)),
        index_(index),
        announce_(announce),
        queue_(std::move(queue)),
        capacity_(std::move(capacity)) {}

  static Result<std::unique_ptr<Worker>> create(CreatingType type, std::uint64_t index, PyObject* idle,
                                                PyObject* announce, std::optional<PyObject*> queue,
                                                std::optional<PyObject*> capacity) {
    const ModuleState& state = state_of(type.type);
    if (!idle_set::is_idle_set(state, idle)) {
      set_wrong_type(idle, reinterpret_cast<PyTypeObject*>(state.idle_set_type));
      note_argument("idle");
      return capture_pending();
    }
    if (!idle_set::index_fits(idle, index)) return Error::fixed(ErrorClass::Index, "worker index out of range");
    int flag = PyObject_IsTrue(announce);
    if (flag < 0) return capture_pending();
    PyObject* q = queue && *queue != Py_None ? *queue : nullptr;
    if (q != nullptr && Py_TYPE(q) != reinterpret_cast<PyTypeObject*>(state.channel_type)) {
      set_wrong_type(q, reinterpret_cast<PyTypeObject*>(state.channel_type));
      note_argument("queue");
      return capture_pending();
    }
    PyObject* c = capacity && *capacity != Py_None ? *capacity : nullptr;
    if (c != nullptr && !capacity::is_capacity(state, c)) {
      set_wrong_type(c, reinterpret_cast<PyTypeObject*>(state.capacity_type));
      note_argument("capacity");
      return capture_pending();
    }
    if (c != nullptr && flag != 0) {
      return Error::fixed(ErrorClass::Value, "a worker with a capacity is a spare: it cannot be announced");
    }
    return std::make_unique<Worker>(state, ObjectRef::new_ref(idle), static_cast<std::size_t>(index), flag != 0,
                                    ObjectRef::new_ref(q), ObjectRef::new_ref(c));
  }

  // Runs one queued item on this worker; `self` is this worker's object.
  Status run(PyObject* self, PyObject* item) {
    RunningFor running(idle_.get());
    ObjectRef taken;  // a ticket's task, taken out of it: this worker's to run
    if (ticket::is_ticket(state_, item)) {
      taken = ticket::take(item);
      if (!taken) return ok();  // another worker took the call first: nothing to count
      item = taken.get();
    }
    if (task::is_task(state_, item)) [[likely]] {
      running_.store(1, std::memory_order_relaxed);
      task::Ran ran = task::run(item, [&](bool raised) {
        bump(raised ? tasks_failed_ : tasks_run_);
        running_.store(0, std::memory_order_relaxed);
        if (announce_ && !task::has_callbacks(item) && !queued()) {
          idle_set::prepare(idle_.get(), index_);
          announced_.store(true, std::memory_order_relaxed);
        }
      });
      if (ran == task::Ran::Cancelled || ran == task::Ran::NotRun) {
        running_.store(0, std::memory_order_relaxed);
        if (ran == task::Ran::Cancelled) bump(tasks_cancelled_);
      }
      return ok();
    }
    PyObject* args[] = {item, self};
    ObjectRef r =
        ObjectRef::steal(PyObject_VectorcallMethod(state_.run_name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!r) return capture_pending();
    return ok();
  }

  // One look: the next item of the inbox, the hand-offs or the queue, in
  // that order, or empty.
  Result<ObjectRef> look(PyObject* inbox, PyObject* handoffs, PyObject* queue) {
    PyObject* channels[] = {inbox, handoffs, queue};
    Status checked = check_channels(channels);
    if (!checked.ok()) return std::move(checked.error());
    return look_in(channels);
  }

  // The loop: see the file's comment.
  Result<ObjectRef> serve(PyObject* self, PyObject* inbox, PyObject* handoffs, PyObject* queue, PyObject* notes,
                          bool woken) {
    PyObject* channels[] = {inbox, handoffs, queue};
    Status checked = check_channels(channels);
    if (!checked.ok()) return std::move(checked.error());
    const std::uint64_t generation = fork_generation.load(std::memory_order_relaxed);
    // Announced in the idle set: by run() as the last call ended, or here.
    bool announced = announce_ && announced_.exchange(false, std::memory_order_relaxed);
    unsigned calls = 0;
    for (;;) {
      ObjectRef item;
      bool after_wake = woken;  // a wake-up may have been spent on the item taken
      woken = false;
      if (!announced) {
        // A core worker polls: if that finds nothing it announces itself,
        // and the look after the announcement is the one that must not
        // miss a producer's work.
        item = announce_ ? poll(channels) : look_in(channels);
        if (!item && announce_) {
          idle_set::prepare(idle_.get(), index_);
          announced = true;
        } else if (!item) {
          return ObjectRef();  // a spare: the scheduler parks it in the reserve, or finishes it
        }
      }
      // Whether the check for more queued after this take must tell an
      // empty queue exactly (see below).
      bool exact = after_wake;
      if (!item) {
        // A looker (the one worker the idle set counts at a time, which may
        // have been handed its place) looks a while, polling the heads of
        // its channels; any other worker parks after the one look that
        // follows.
        bool looking = idle_set::begin_looking(idle_.get(), index_);
        for (int k = 0; looking && k < kIdleLooks && !item; ++k) {
          item = poll(channels);
          if (!item) relax(k);
        }
        // The look after end_looking: a producer that found this worker
        // counted a looker woke nobody, and this look (or an earlier one)
        // sees its work (idle_set.cpp states it).
        const bool was_looking = looking;
        if (!item) {
          if (looking) idle_set::end_looking(idle_.get());
          looking = false;
          // A worker that was no looker and finds a looker's place counted
          // after its announcement polls once instead: a producer that did
          // not see it announced read the count before that place began
          // (its read of `sleepers` would have seen the announcement), and
          // the look that ends the place sees that producer's work. So a
          // call's end reads none of the submitter's lines.
          const bool covered = !was_looking && idle_set::looker_counted(idle_.get());
          item = covered ? poll(channels) : look_in(channels);
          exact = exact || (item && was_looking);
        }
        if (!item) {
          if (channel::is_closed(queue)) {
            withdraw(false);  // closing: the scheduler finishes the worker
            return ObjectRef();
          }
          // Not a looker: it waits on its own slot's line a while first, so
          // that a wake-up soon after costs a store, not a system call, on
          // either side; nothing of the queue's is read meanwhile. Woken
          // there, rest takes the wake-up at once (not counted a sleep).
          if (was_looking || !idle_set::linger(idle_.get(), index_, kLinger)) bump(sleeps_);
          if (!idle_set::rest(idle_.get(), index_)) return capture_pending();
          // Woken, and still announced: one poll at once (the wake-up was
          // most likely for work now queued, or for a looker's place),
          // before counting itself a looker again if it finds nothing.
          item = poll(channels);
          if (!item) continue;
        }
        // Taken: the announcement ends. A looker's place this worker holds
        // (its own, or one handed to it meanwhile) goes to another announced
        // worker, who looks in its stead, so the count producers read stays
        // as it was; with nobody announced it ends here, and the check below
        // must then see every producer's work that counted it: exactly.
        int places = (looking ? 1 : 0) + (idle_set::cancel(idle_.get(), index_) ? 1 : 0);
        for (; places > 0; --places) {
          if (!idle_set::pass_looking(idle_.get(), index_)) {
            idle_set::end_looking(idle_.get());
            exact = true;
          }
        }
        announced = false;
        after_wake = true;
      }
      // Closed: the scheduler decides whether the call still runs. A call
      // taken after a wake-up while more is queued and nobody else is
      // announced: the scheduler passes the wake-up on (it may add a
      // worker), then runs it; for a spare, only if a worker may be added
      // (with every place of its Capacity taken, the scheduler would add
      // none).
      if (channel::is_closed(queue)) return item;
      // More queued is checked exactly (the queue's length) after a wake-up
      // from the reserve or the end of a looker's place; after a wake-up
      // from the idle set, the head item suffices: the producer that woke
      // this worker made its work visible before its wake-up, which this
      // worker's take of that wake-up (its cancel) saw, and a producer that
      // is still writing the head item wakes a worker itself after that.
      if (after_wake && (exact ? PyObject_Size(queue) > 0 : channel::head_written(queue)) &&
          !idle_set::wake_one(idle_.get()) && (!capacity_ || capacity::below_size(capacity_.get()))) {
        return item;
      }
      Status ran = run(self, item.get());
      item.reset();  // at once: the task's last reference is usually its caller's
      if (!ran.ok()) return std::move(ran.error());
      Status forgotten = forget_children(notes);
      if (!forgotten.ok()) return std::move(forgotten.error());
      announced = announce_ && announced_.exchange(false, std::memory_order_relaxed);
      if (fork_generation.load(std::memory_order_relaxed) != generation) {
        if (announced) withdraw(false);
        return ObjectRef::new_ref(Py_False);
      }
      // A spare one too many (a blocked worker is back): the scheduler parks it.
      if (capacity_ && capacity::above_size(capacity_.get())) return ObjectRef::new_ref(Py_True);
      if (++calls % kCallsPerBreath == 0) breathe();
    }
  }

  Result<std::uint64_t> index() { return std::uint64_t{index_}; }
  Result<ObjectRef> idle() { return ObjectRef::new_ref(idle_.get()); }

  // The counters, as read-write attributes (see the invariants).
  std::atomic<std::uint64_t>& counter(int which) {
    std::atomic<std::uint64_t>* all[] = {&tasks_run_, &tasks_failed_, &tasks_cancelled_, &running_, &sleeps_};
    return *all[which];
  }
  std::atomic<bool>& announced() { return announced_; }

 private:
  // How many more looks the looker makes before it parks, and how
  // many calls it runs between two chances for a stop-the-world pause.
  static constexpr int kIdleLooks = 256;
  // How long a worker that is not a looker waits on its own slot before it
  // parks (seconds).
  static constexpr double kLinger = 100e-6;
  static constexpr unsigned kCallsPerBreath = 32;

  // Between two idle looks: a pause of the core, and now and then a chance
  // for the interpreter to stop the world (the collector) while this thread
  // runs no Python code.
  static void relax(int k) {
    for (int i = 0; i < 8; ++i) cpu_relax();
    if (k % 16 == 15) breathe();
  }
  static void breathe(){Py_BEGIN_ALLOW_THREADS Py_END_ALLOW_THREADS}

  // Empties notes.children, the calls that the call just run submitted to
  // this executor (kept to be handed over if it waited): not kept past it.
  Status forget_children(PyObject* notes) {
    ObjectRef children = ObjectRef::steal(PyObject_GetAttr(notes, state_.children_name));
    if (!children) return capture_pending();
    if (PyList_Check(children.get()) && PyList_GET_SIZE(children.get()) > 0 &&
        PyList_SetSlice(children.get(), 0, PyList_GET_SIZE(children.get()), nullptr) < 0) {
      return capture_pending();
    }
    return ok();
  }

  Status check_channels(PyObject* const (&channels)[3]) {
    for (PyObject* channel : channels) {
      if (Py_TYPE(channel) != reinterpret_cast<PyTypeObject*>(state_.channel_type)) {
        set_wrong_type(channel, reinterpret_cast<PyTypeObject*>(state_.channel_type));
        return capture_pending();
      }
    }
    return ok();
  }

  // The next item of the first of `channels` (Channels: check_channels)
  // that has one, or empty: the channels' own receives, which cannot fail,
  // with no method call and no exception when another worker took the last
  // item first (or a channel is closed).
  static ObjectRef look_in(PyObject* const (&channels)[3]) {
    for (PyObject* channel : channels) {
      if (ObjectRef item = channel::try_recv(channel)) return item;
    }
    return ObjectRef();
  }

  // One poll: look_in, but a channel is received from only once its head
  // item is written. A poll that finds the channels empty reads none of the
  // lines a send writes but the slot of the next item (which that send
  // needs anyway): the submitting thread keeps the queue's tail to itself.
  static ObjectRef poll(PyObject* const (&channels)[3]) {
    for (PyObject* channel : channels) {
      if (!channel::head_written(channel)) continue;
      if (ObjectRef item = channel::try_recv(channel)) return item;
    }
    return ObjectRef();
  }

  // Ends this worker's announcement on a way back to the scheduler (the
  // close, a fork), with any looker's place it holds (`looking`, or handed
  // to it): ended, and one announced worker woken to look in its stead,
  // since this one looks no more.
  void withdraw(bool looking) {
    int places = (looking ? 1 : 0) + (idle_set::cancel(idle_.get(), index_) ? 1 : 0);
    for (; places > 0; --places) {
      idle_set::end_looking(idle_.get());
      (void)idle_set::wake_one(idle_.get());
    }
  }

  // Whether a call waits in the shared queue: its head item, read without
  // the queue's tail (the submitting thread's line). A hint: a worker that
  // announces itself while a send is still writing the head looks again
  // after, and one that does not because another took it announces then.
  bool queued() { return queue_ && channel::head_written(queue_.get()); }

  static void bump(std::atomic<std::uint64_t>& c) {
    c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  const ModuleState& state_;  // the module's, alive as long as this worker's class
  const ObjectRef idle_;      // the executor's IdleSet
  const std::size_t index_;   // this worker's place in it
  const bool announce_;       // a core worker, announced in `idle_` as a call ends
  const ObjectRef queue_;     // the executor's shared queue (a Channel), or empty
  const ObjectRef capacity_;  // a spare's: the executor's Capacity (workers that may take a call), else empty
  std::atomic<std::uint64_t> tasks_run_{0};
  std::atomic<std::uint64_t> tasks_failed_{0};
  std::atomic<std::uint64_t> tasks_cancelled_{0};
  std::atomic<std::uint64_t> running_{0};
  std::atomic<std::uint64_t> sleeps_{0};
  std::atomic<bool> announced_{false};  // announced by run() since the loop last took it
};

const CallSignature new_sig{"Worker", "__new__", 5, {"index", "idle", "announce", "queue", "capacity"}, 3};

PyObject* run_entry(PyObject* self, PyObject* item) noexcept {
  return enter<PyObject*>(nullptr, [&] { return finish(record_of<Worker>(self).run(self, item)); });
}

PyObject* serve_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return enter<PyObject*>(nullptr, [&]() -> PyObject* {
    if (nargs != 4 && nargs != 5) {
      PyErr_Format(PyExc_TypeError, "Worker.serve() takes 4 or 5 arguments (%zd given)", nargs);
      return nullptr;
    }
    int woken = nargs == 5 ? PyObject_IsTrue(args[4]) : 0;
    if (woken < 0) return nullptr;
    return finish(record_of<Worker>(self).serve(self, args[0], args[1], args[2], args[3], woken != 0));
  });
}

PyObject* look_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return enter<PyObject*>(nullptr, [&]() -> PyObject* {
    if (nargs != 3) {
      PyErr_Format(PyExc_TypeError, "Worker.look() takes exactly 3 arguments (%zd given)", nargs);
      return nullptr;
    }
    return finish(record_of<Worker>(self).look(args[0], args[1], args[2]));
  });
}

template <int Which>
PyObject* get_counter(PyObject* self, void*) noexcept {
  return enter<PyObject*>(nullptr, [&] {
    return PyLong_FromUnsignedLongLong(record_of<Worker>(self).counter(Which).load(std::memory_order_relaxed));
  });
}

template <int Which>
int set_counter(PyObject* self, PyObject* value, void*) noexcept {
  return enter<int>(-1, [&] {
    std::uint64_t v;
    if (value == nullptr) {
      PyErr_SetString(PyExc_AttributeError, "cannot delete a worker's counter");
      return -1;
    }
    if (!convert_u64(value, v)) return -1;
    record_of<Worker>(self).counter(Which).store(v, std::memory_order_relaxed);
    return 0;
  });
}

PyObject* get_announced(PyObject* self, void*) noexcept {
  return PyBool_FromLong(record_of<Worker>(self).announced().load(std::memory_order_relaxed));
}

int set_announced(PyObject* self, PyObject* value, void*) noexcept {
  if (value == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "cannot delete a worker's announcement");
    return -1;
  }
  int flag = PyObject_IsTrue(value);
  if (flag < 0) return -1;
  record_of<Worker>(self).announced().store(flag != 0, std::memory_order_relaxed);
  return 0;
}

template <int Which>
constexpr PyGetSetDef counter_attr(const char* name, const char* doc) {
  return {name, get_counter<Which>, set_counter<Which>, doc, nullptr};
}

PyMethodDef methods[] = {
    {"run", reinterpret_cast<PyCFunction>(run_entry), METH_O,
     "run($self, item, /)\n--\n\n"
     "Runs one queued item on this worker: a Task through its native steps (the\n"
     "counters change, and a core worker announces itself idle, before the\n"
     "outcome is published), a Ticket's task likewise unless another worker took\n"
     "it first, anything else through item.run(worker)."},
    {"serve", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(serve_entry)), METH_FASTCALL,
     "serve($self, inbox, handoffs, queue, notes, woken=False, /)\n--\n\n"
     "Takes and runs items (the inbox, then the hand-offs, then the queue: Channels),\n"
     "emptying the list notes.children after each; with nothing to do, a worker that\n"
     "is announced looks a while, and parks until woken. Returns None once the queue\n"
     "is closed and a look found nothing (for a worker never announced, once a look\n"
     "finds nothing), True after a call that left a spare's capacity above its size,\n"
     "the item taken once the queue is closed or, after a wake-up (`woken`, or a\n"
     "park), while more is queued and no other worker is announced (not run), or\n"
     "False in the child of a fork(); raises what an item's run() raised."},
    {"look", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(look_entry)), METH_FASTCALL,
     "look($self, inbox, handoffs, queue, /)\n--\n\n"
     "One look, as serve()'s: the next item of the inbox, else of the hand-offs,\n"
     "else of the queue (Channels), or None."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    getter<&Worker::index>("index", "The worker's index in its idle set."),
    getter<&Worker::idle>("idle", "The executor's IdleSet."),
    counter_attr<0>("tasks_run", "Calls that returned."),
    counter_attr<1>("tasks_failed", "Calls that raised."),
    counter_attr<2>("tasks_cancelled", "Calls taken out of a queue already cancelled, or dropped."),
    counter_attr<3>("running", "Calls in progress on the worker now (0 or 1)."),
    counter_attr<4>("sleeps", "Times the worker parked with nothing to do."),
    {"announced", get_announced, set_announced,
     "Whether run() announced the worker idle since the loop last cleared this.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("Worker(index, idle, announce, queue=None, capacity=None)\n--\n\n"
                                  "One executor worker's counters, its step that runs a queued item, and its loop.\n"
                                  "`announce`: a core worker, announced in the IdleSet `idle` at `index`\n"
                                  "as each call ends while the Channel `queue` (if given) is empty.\n"
                                  "`capacity`: a spare's (never announced), the executor's Capacity: its\n"
                                  "loop returns after a call that leaves the count above the size.")},
    {Py_tp_new, reinterpret_cast<void*>(constructor_entry<Worker, new_sig>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_entry<Worker>)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

}  // namespace

PyType_Spec worker_spec = {"morvata._morvata_runtime.Worker", sizeof(Boxed<Worker>), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};

namespace worker {
PyObject* running_for() noexcept { return running_for_executor; }
}  // namespace worker

}  // namespace morvata::runtime
