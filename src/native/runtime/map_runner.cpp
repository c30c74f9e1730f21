// MapCalls: the calls of one Executor.map, run by the executor's workers
// (runners) and read in order by the map's iterator (the reader).
//
// The calls are indexes 0..n-1, started in order: a runner takes the next
// call with one fetch-add on the cursor `next_`, and runs it; it holds no
// other call while it runs one. So, as on a pool with a future per call
// taken by the next free worker, a call that waits for a later call of the
// same map finds it started, or the next to start on the first runner that
// comes free: no call is ever held behind a running one. A runner leaves
// once the cursor has passed the last call: every call is then taken
// (started, or cancelled), and since the cursor only grows, no call can
// become takeable later: no runner, and no parked worker, is needed again.
// The executor queues the map once per worker (one runner each; a blocked
// worker's spare joins as one more), so every worker that comes free while
// calls are left joins.
//
// Each call is taken exactly once: by the fetch-add that returned its index
// (the runner runs it, or cancels it if the map was stopped), or, for the
// calls at and past the cursor, by cancel()'s exchange of the cursor.
//
// Results are published per call: a call's value (or exception) is written
// by its runner, then its state is stored (seq-cst); the reader reads the
// state (acquire) before the value, and so yields call i as soon as it has
// ended. A reader that must wait for call i stores i in `wanted_`, then parks
// on `spot_` (base/parking.hpp); a runner that ends call i wakes it when
// `wanted_` is i (the store of the state and the load of `wanted_`, like the
// reader's store of `wanted_` and its look at the state, are seq-cst: either
// the runner sees i wanted or the reader sees the call ended). cancel() wakes
// the reader after it took the calls left, whatever it waits for.
//
// A value or exception is made on its runner's thread and dropped by the
// reader: it is handed over with its count in the shared field (as
// ObjectRef::new_shared_ref does), so the reader's drop frees it at once. A
// call's arguments, read from the iterables on the thread that called map
// (usually the reader's), are dropped by the reader as it reads the call.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <vector>

#include "base/cpu_relax.hpp"
#include "base/frame.hpp"
#include "base/parking.hpp"
#include "module_state.hpp"

namespace morvata::runtime {
namespace {

// A call's state, stored once (from kPending) by whoever took it.
enum CallState : std::uint8_t { kPending = 0, kReturned = 1, kRaised = 2, kCancelled = 3 };

// Calls a runner runs between two reports of its counts.
constexpr std::uint32_t kReportEvery = 256;
// How long a reader spins for a call before it parks.
constexpr long kSpinNanoseconds = 20000;

// A reference owned by this thread, made droppable by any other thread
// cheaply: its count moves to the shared field.
PyObject* handed_over(PyObject* made) {
  ObjectRef shared = ObjectRef::new_shared_ref(made);
  Py_DECREF(made);
  return shared.release();
}

struct Call {
  PyObject* args = nullptr;   // owned: the one argument, or a tuple of them; read by the call's runner,
                              // dropped by the reader once the call ended
  PyObject* value = nullptr;  // owned result or exception; written by the runner before `state`, taken by the reader
  std::atomic<std::uint8_t> state{kPending};
};

class MapCalls {
 public:
  // The calls of map(fn, *iterables), read at once as zip() would: to the
  // end of the shortest. With one iterable a call's arguments are its item
  // alone (no tuple is made); with several, a tuple of one item of each.
  // An iterable that raises ends the calls there: the calls read before it
  // are kept, as a map that submits call by call has submitted them, and
  // the exception is kept for take_input_error().
  static Result<std::unique_ptr<MapCalls>> create(PyObject* fn, PyObject* iterables) {
    if (!PyTuple_CheckExact(iterables)) {
      set_wrong_type(iterables, &PyTuple_Type);
      note_argument("iterables");
      return capture_pending();
    }
    const Py_ssize_t width = PyTuple_GET_SIZE(iterables);
    std::vector<ObjectRef> iterators;
    for (Py_ssize_t j = 0; j < width; ++j) {
      ObjectRef it = ObjectRef::steal(PyObject_GetIter(PyTuple_GET_ITEM(iterables, j)));
      if (!it) return capture_pending();
      iterators.push_back(std::move(it));
    }
    std::vector<ObjectRef> args;
    PyObject* input_error = nullptr;
    while (width > 0) {
      ObjectRef item;
      if (width == 1) {
        item = ObjectRef::steal(PyIter_Next(iterators[0].get()));
      } else {
        item = checked(PyTuple_New(width));
        for (Py_ssize_t j = 0; j < width; ++j) {
          PyObject* next = PyIter_Next(iterators[j].get());
          if (next == nullptr) {
            item.reset();
            break;
          }
          PyTuple_SET_ITEM(item.get(), j, next);
        }
      }
      if (!item) {
        if (PyErr_Occurred()) input_error = PyErr_GetRaisedException();
        break;
      }
      if (args.size() >= UINT32_MAX - 1) {
        PyErr_SetString(PyExc_OverflowError, "too many calls for one map");
        return capture_pending();
      }
      args.push_back(std::move(item));
    }
    auto made = std::make_unique<MapCalls>(fn, static_cast<std::uint32_t>(args.size()), width == 1);
    for (std::size_t i = 0; i < args.size(); ++i) made->calls_[i].args = args[i].release();
    made->input_error_ = input_error;
    return made;
  }

  MapCalls(PyObject* fn, std::uint32_t n, bool single)
      : fn_(Py_NewRef(fn)), n_(n), single_(single), calls_(std::make_unique<Call[]>(n)) {}
  MapCalls(const MapCalls&) = delete;
  MapCalls& operator=(const MapCalls&) = delete;
  ~MapCalls() { clear_references(); }

  // Runs calls, as one runner, until every call is taken or kReportEvery
  // have run; returns (returned, raised, cancelled, more): what it did, and
  // false once every call is taken.
  Result<ObjectRef> run() {
    std::uint64_t returned = 0, raised = 0, cancelled = 0;
    bool more = true;
    for (std::uint32_t taken = 0;; ++taken) {
      if (taken == kReportEvery) break;
      const std::uint64_t next = next_.fetch_add(1, std::memory_order_acq_rel);
      if (next >= n_) {
        more = false;
        break;
      }
      const auto i = static_cast<std::uint32_t>(next);
      if (stopped_.load(std::memory_order_acquire)) {
        end_call(i, kCancelled);
        ++cancelled;
        continue;
      }
      Call& call = calls_[i];
      PyObject* args = call.args;
      PyObject* r = single_ ? PyObject_Vectorcall(fn_, &args, 1, nullptr)
                            : PyObject_Vectorcall(fn_, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), nullptr);
      if (r != nullptr) {
        call.value = handed_over(r);
        end_call(i, kReturned);
        ++returned;
      } else {
        call.value = handed_over(PyErr_GetRaisedException());
        end_call(i, kRaised);
        ++raised;
      }
    }
    ObjectRef counts = checked(PyTuple_New(4));
    const std::uint64_t each[] = {returned, raised, cancelled};
    for (Py_ssize_t k = 0; k < 3; ++k) PyTuple_SET_ITEM(counts.get(), k, to_python(each[k]).release());
    PyTuple_SET_ITEM(counts.get(), 3, to_python(more).release());
    return counts;
  }

  // 0: call i has not ended; 1: it ran (the iterator gives its outcome); 2: it was cancelled.
  Result<std::uint64_t> ended(std::uint64_t i) {
    if (i >= n_) return out_of_range();
    switch (calls_[i].state.load(std::memory_order_acquire)) {
      case kPending:
        return std::uint64_t{0};
      case kCancelled:
        return std::uint64_t{2};
      default:
        return std::uint64_t{1};
    }
  }

  // The state of call i (as ended()) after a short spin, detached, while it
  // has not ended: a reader that keeps up with fine calls waits about as long
  // as one call, much less than a sleep and a wake-up cost (and a runner's
  // wake-up is a system call on its thread).
  Result<std::uint64_t> settle(std::uint64_t i) {
    if (i >= n_) return out_of_range();
    std::atomic<std::uint8_t>& state = calls_[i].state;
    if (state.load(std::memory_order_acquire) == kPending) {
      Py_BEGIN_ALLOW_THREADS
        timespec start, now;
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (std::uint32_t k = 1; state.load(std::memory_order_acquire) == kPending; ++k) {
          cpu_relax();
          if (k % 64 == 0) {
            clock_gettime(CLOCK_MONOTONIC, &now);
            if ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) > kSpinNanoseconds) break;
          }
        }
      Py_END_ALLOW_THREADS
    }
    return ended(i);
  }

  // Waits until call i has ended or `timeout` has passed, detached; whether it ended.
  Result<bool> wait(std::uint64_t i, LockTimeout timeout) {
    if (i >= n_) return out_of_range();
    std::atomic<std::uint8_t>& state = calls_[i].state;
    if (state.load(std::memory_order_acquire) != kPending) return true;
    wanted_.store(i, std::memory_order_seq_cst);
    Waited how = park_until(spot_, timeout.deadline, [&] { return state.load(std::memory_order_seq_cst) != kPending; });
    if (how == Waited::Interrupted) return capture_pending();
    return how == Waited::Ready;
  }

  // The reader's next outcome, as an iterator's next: the value of the
  // next call if it returned, with its exception set if it raised (either
  // way the reader moves past it, dropping its arguments); null with no
  // exception if it has not ended or was cancelled, or every call was read.
  PyObject* next_ready() {
    if (read_ >= n_) return nullptr;
    Call& call = calls_[read_];
    const std::uint8_t state = call.state.load(std::memory_order_acquire);
    if (state != kReturned && state != kRaised) return nullptr;
    ++read_;
    PyObject* outcome = std::exchange(call.value, nullptr);
    ObjectRef::steal(std::exchange(call.args, nullptr)).reset();
    if (state == kReturned) return outcome;
    // As the raise statement, and so as a future's result(): the call's
    // exception, its traceback kept, chained to the one the reader handles.
    ObjectRef error = ObjectRef::steal(outcome);
    PyErr_SetObject(PyExceptionInstance_Class(error.get()), error.get());
    if (PyErr_GivenExceptionMatches(error.get(), PyExc_StopIteration)) {
      // Raised through an iterator, a StopIteration would read as the end of
      // the results, and the reader would go on past the call. The results
      // of a map with a future per call come from a generator, which turns
      // it into a RuntimeError caused by it: so does this.
      PyObject* stop = PyErr_GetRaisedException();
      PyErr_SetString(PyExc_RuntimeError, "generator raised StopIteration");
      PyObject* wrapped = PyErr_GetRaisedException();
      PyException_SetCause(wrapped, Py_NewRef(stop));
      PyException_SetContext(wrapped, stop);
      PyErr_SetRaisedException(wrapped);
    }
    return nullptr;
  }

  // The exception an iterable raised after the calls read before it (see
  // create()), or None; the first call takes it.
  Result<ObjectRef> take_input_error() {
    PyObject* error = std::exchange(input_error_, nullptr);
    return error == nullptr ? ObjectRef::new_ref(Py_None) : ObjectRef::steal(error);
  }

  // The index of the call the reader reads next.
  Result<std::uint64_t> position() { return std::uint64_t{read_}; }

  // Stops the map: no call not yet started will run. Takes every call at
  // and past the cursor and cancels it; a call taken by a runner and not
  // started is cancelled by that runner. Returns how many this cancelled.
  Result<std::uint64_t> cancel() {
    stopped_.store(true, std::memory_order_seq_cst);
    const std::uint64_t next = next_.exchange(n_, std::memory_order_acq_rel);
    std::uint64_t count = 0;
    for (std::uint64_t i = next; i < n_; ++i, ++count) mark(static_cast<std::uint32_t>(i), kCancelled);
    spot_.wake_all();
    return count;
  }

  Result<bool> stopped() { return stopped_.load(std::memory_order_acquire); }

  // Whether a runner that starts now may find a call to take.
  Result<bool> claimable() {
    return !stopped_.load(std::memory_order_acquire) && next_.load(std::memory_order_acquire) < n_;
  }

  Result<std::uint64_t> size() { return std::uint64_t{n_}; }

  int traverse(visitproc visit, void* arg) {
    Py_VISIT(fn_);
    Py_VISIT(input_error_);
    for (std::uint32_t i = 0; i < n_; ++i) {
      Py_VISIT(calls_[i].args);
      Py_VISIT(calls_[i].value);
    }
    return 0;
  }
  void clear_references() {
    stopped_.store(true, std::memory_order_seq_cst);
    Py_CLEAR(fn_);
    Py_CLEAR(input_error_);
    for (std::uint32_t i = 0; i < n_; ++i) {
      Py_CLEAR(calls_[i].args);
      Py_CLEAR(calls_[i].value);
    }
  }

 private:
  static Error out_of_range() {
    PyErr_SetString(PyExc_IndexError, "call index out of range");
    return capture_pending();
  }

  // Stores the state of call i, taken by the caller.
  void mark(std::uint32_t i, CallState state) { calls_[i].state.store(state, std::memory_order_seq_cst); }

  // Call i has ended: its state is stored and a reader waiting for it woken.
  void end_call(std::uint32_t i, CallState state) {
    mark(i, state);
    if (wanted_.load(std::memory_order_seq_cst) == i) spot_.wake_all();
  }

  PyObject* fn_;                     // owned; set at creation, cleared only once unreachable
  PyObject* input_error_ = nullptr;  // owned or null; set at creation, taken by the thread that called map
  const std::uint32_t n_;            // the number of calls
  const bool single_;                // each call's `args` is its one argument, not a tuple
  std::unique_ptr<Call[]> calls_;    // n_ calls; see Call for who writes each field
  // The next call to take: fetch-add by runners, exchange by cancel(); may
  // pass n_ (each runner that finds it there adds one and leaves).
  alignas(64) std::atomic<std::uint64_t> next_{0};
  std::atomic<bool> stopped_{false};    // set once by cancel(); read before every call
  alignas(64) std::uint32_t read_ = 0;  // the next call to read; the reader's only (one iterator, not shared)
  std::atomic<std::uint64_t> wanted_{UINT64_MAX};  // the call the reader waits for
  ParkingSpot spot_;                               // the reader, inside wait()
};

template <class Record>
int traverse_entry(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Record* record = reinterpret_cast<Boxed<Record>*>(self)->record;
  return record == nullptr ? 0 : record->traverse(visit, arg);
}

template <class Record>
int clear_entry(PyObject* self) {
  if (Record* record = reinterpret_cast<Boxed<Record>*>(self)->record) record->clear_references();
  return 0;
}

const CallSignature new_sig{"MapCalls", "__new__", 2, {"fn", "iterables"}, kAllRequired, 2};
const CallSignature ended_sig{"MapCalls", "ended", 1, {"index"}};
const CallSignature settle_sig{"MapCalls", "settle", 1, {"index"}};
const CallSignature wait_sig{"MapCalls", "wait", 2, {"index", "timeout"}, 1};

PyMethodDef methods[] = {
    noargs_method<&MapCalls::run>("run",
                                  "run($self, /)\n--\n\n"
                                  "Runs calls as one runner until every call is taken or a batch has run;\n"
                                  "returns (returned, raised, cancelled, more): its calls' counts, and\n"
                                  "whether calls are left."),
    onearg_method<&MapCalls::ended, ended_sig>("ended($self, index, /)\n--\n\n"
                                               "0 if call `index` has not ended, 1 if it ran, 2 if it was cancelled."),
    onearg_method<&MapCalls::settle, settle_sig>("settle($self, index, /)\n--\n\n"
                                                 "As ended(index), after spinning briefly while call `index` runs."),
    fastcall_method<&MapCalls::wait, wait_sig>("wait($self, index, /, timeout=None)\n--\n\n"
                                               "Waits until call `index` has ended or `timeout` seconds have passed,\n"
                                               "detached from the interpreter. Returns whether it ended."),
    noargs_method<&MapCalls::take_input_error>(
        "take_input_error",
        "take_input_error($self, /)\n--\n\n"
        "The exception an iterable raised after the calls read before it, or None; once."),
    noargs_method<&MapCalls::position>("position",
                                       "position($self, /)\n--\n\nThe index of the call the iterator reads next."),
    noargs_method<&MapCalls::cancel>("cancel",
                                     "cancel($self, /)\n--\n\n"
                                     "Stops the map: cancels every call not started; returns how many it took."),
    noargs_method<&MapCalls::stopped>("stopped", "stopped($self, /)\n--\n\nWhether cancel() was called."),
    noargs_method<&MapCalls::claimable>("claimable",
                                        "claimable($self, /)\n--\n\nWhether calls are left for a runner to take."),
    {nullptr, nullptr, 0, nullptr},
};

Py_ssize_t sq_length(PyObject* self) noexcept {
  return static_cast<Py_ssize_t>(record_of<MapCalls>(self).size().value());
}

PyObject* iternext(PyObject* self) noexcept {
  return enter<PyObject*>(nullptr, [&] { return record_of<MapCalls>(self).next_ready(); });
}

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("MapCalls(fn, iterables)\n--\n\n"
                                  "The calls fn(*args) of one map, for args in zip(*iterables): started\n"
                                  "in order by any number of runners. Iterating it yields the outcomes in\n"
                                  "order while they are ready (a call's exception is raised), and stops at\n"
                                  "the first call not ended or cancelled: position() says which.")},
    {Py_tp_new, reinterpret_cast<void*>(constructor_entry<MapCalls, new_sig>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_entry<MapCalls>)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_entry<MapCalls>)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_entry<MapCalls>)},
    {Py_sq_length, reinterpret_cast<void*>(sq_length)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(iternext)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

}  // namespace

PyType_Spec map_calls_spec = {"morvata._morvata_runtime.MapCalls", sizeof(Boxed<MapCalls>), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC, slots};

}  // namespace morvata::runtime
