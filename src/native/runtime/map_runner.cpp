// MapCalls: the calls of one Executor.map, run by the executor's workers
// (runners) and read in order by the map's iterator (the reader).
//
// The calls are indexes 0..n-1. Each is in exactly one of three places:
//   - the pool: [pool, n), not yet claimed by any runner;
//   - a range: [front, end) in one runner's slot, a 64-bit atomic word
//     (front in the high half), claimed and not started;
//   - taken: started (running or ended), or cancelled.
// A call moves only forward through that list, each move one CAS (or
// exchange) on the word it leaves, so each call is taken exactly once: by a
// runner, which runs it or, the map being stopped, cancels it; or by
// cancel()'s sweep.
//
// A runner takes its own range's front by CAS on its own slot (a cache line
// nobody else writes while it has calls left, so uncontended). When its range
// is empty it refills: it takes the front half of the range with the lowest
// front among the other slots (its owner keeps the back half), or, when every
// range is empty, a chunk from the pool (growing from one call, at most
// kMaxChunk and a sixteenth of each slot's share of what is left). So the
// calls held in a range are always above every call its owner has started,
// and a runner that comes free starts the lowest call it finds before
// claiming new ones: a call that waits for a later call of the same map
// finds that call either started or taken by the next runner to come free,
// as on a pool that starts every call in order on the next free worker.
//
// A refill that puts calls into a slot (the calls between the CAS on the
// source and the store into the slot are in transit) is bracketed by two
// updates of `moves_`: +1 when it begins, and one that ends it (low half:
// moves in transit; high half: moves ended). A runner leaves the map only when
// a scan of the pool and every slot, between two equal reads of `moves_` with
// no move in transit, found nothing to take. Then every call was taken at
// that moment, and since a call never moves back (ranges only shrink, and only
// a move fills a slot), nothing can be taken after: no runner, and no parked
// worker, is needed later. Until then, every runner that joined is in a call
// or refilling, so an unstarted call is never held behind a running call of
// its runner while a runner of this map is free. The executor queues the map
// once per worker (one runner each; a worker's spare joins as one more
// runner), so every worker that comes free joins while calls are left.
//
// Results are published per call: a call's value (or exception) is written
// by its runner, then its state is stored (seq-cst); the reader reads the
// state (acquire) before the value, and so yields call i as soon as it has
// ended. A reader that must wait for call i stores i in `wanted_`, then parks
// on `spot_` (base/parking.hpp); a runner that ends call i wakes it when
// `wanted_` is i (the store of the state and the load of `wanted_`, like the
// reader's store of `wanted_` and its look at the state, are seq-cst: either
// the runner sees i wanted or the reader sees the call ended). cancel() wakes
// the reader after its sweep whatever it wants.
//
// A value or exception is made on its runner's thread and dropped by the
// reader: it is handed over with its count in the shared field (as
// ObjectRef::new_shared_ref does), so the reader's drop frees it at once. An
// argument tuple, made by the reader's thread, is dropped by the reader when
// it takes the call's result.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "base/cpu_relax.hpp"
#include "base/frame.hpp"
#include "base/parking.hpp"
#include "module_state.hpp"

namespace morvata::runtime {
namespace {

// A call's state, stored once (from kPending) by whoever took it.
enum CallState : std::uint8_t { kPending = 0, kReturned = 1, kRaised = 2, kCancelled = 3 };

// Largest chunk a runner claims from the pool: large enough that claiming
// is a small cost.
constexpr std::uint32_t kMaxChunk = 256;
// Calls a runner runs, at least, between two reports of its counts (at the
// end of a range).
constexpr std::uint32_t kReportEvery = 256;

constexpr std::uint64_t pack(std::uint32_t front, std::uint32_t end) noexcept {
  return (std::uint64_t{front} << 32) | end;
}
constexpr std::uint32_t front_of(std::uint64_t range) noexcept { return static_cast<std::uint32_t>(range >> 32); }
constexpr std::uint32_t end_of(std::uint64_t range) noexcept { return static_cast<std::uint32_t>(range); }

// A reference owned by this thread, made droppable by any other thread
// cheaply: its count moves to the shared field.
PyObject* handed_over(PyObject* made) {
  ObjectRef shared = ObjectRef::new_shared_ref(made);
  Py_DECREF(made);
  return shared.release();
}

struct Call {
  PyObject* args = nullptr;   // owned tuple; read by the call's runner, dropped by the reader once it ended
  PyObject* value = nullptr;  // owned result or exception; written by the runner before `state`, taken by the reader
  std::atomic<std::uint8_t> state{kPending};
};

// One runner's range, alone on its cache line.
struct alignas(64) Slot {
  std::atomic<std::uint64_t> range{0};  // [front, end); written by CAS (its owner, a thief, the sweep)
  std::uint32_t chunk = 1;              // the size of its runner's next chunk from the pool; its runner's only
};

class MapCalls {
 public:
  static Result<std::unique_ptr<MapCalls>> create(PyObject* fn, PyObject* calls, std::uint64_t runners) {
    if (!PyList_CheckExact(calls)) {
      set_wrong_type(calls, &PyList_Type);
      note_argument("calls");
      return capture_pending();
    }
    const Py_ssize_t n = PyList_GET_SIZE(calls);
    if (n >= Py_ssize_t{UINT32_MAX}) {
      PyErr_SetString(PyExc_OverflowError, "too many calls for one map");
      return capture_pending();
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!PyTuple_Check(PyList_GET_ITEM(calls, i))) {
        set_wrong_type(PyList_GET_ITEM(calls, i), &PyTuple_Type);
        note_argument("calls");
        return capture_pending();
      }
    }
    auto made = std::make_unique<MapCalls>(fn, static_cast<std::uint32_t>(n),
                                           static_cast<std::uint32_t>(std::clamp<std::uint64_t>(runners, 1, 4096)));
    for (Py_ssize_t i = 0; i < n; ++i) made->calls_[i].args = Py_NewRef(PyList_GET_ITEM(calls, i));
    return made;
  }

  MapCalls(PyObject* fn, std::uint32_t n, std::uint32_t slots)
      : fn_(Py_NewRef(fn)),
        n_(n),
        slot_count_(slots),
        calls_(std::make_unique<Call[]>(n)),
        slots_(std::make_unique<Slot[]>(slots)) {}
  MapCalls(const MapCalls&) = delete;
  MapCalls& operator=(const MapCalls&) = delete;
  ~MapCalls() { clear_references(); }

  // A runner joins: its slot's number (slot_count_ or more: none, and it
  // takes one call at a time).
  Result<std::uint64_t> join() { return std::uint64_t{joined_.fetch_add(1, std::memory_order_relaxed)}; }

  // Runs calls as the runner of slot `slot` until the range it took ends
  // (for a runner without a slot: kLateBatch calls); returns (returned,
  // raised, cancelled, more): what it did, and false once every call is
  // taken.
  Result<ObjectRef> run(std::uint64_t slot) {
    Slot* own = slot < slot_count_ ? &slots_[slot] : nullptr;
    std::uint64_t returned = 0, raised = 0, cancelled = 0;
    bool more = true;
    for (std::uint32_t taken = 0;; ++taken) {
      std::uint32_t i;
      if (own != nullptr ? !take_front(*own, i) : true) {
        // The range ended (or a batch, without a slot): the counts go to
        // the worker before the next refill.
        if (taken >= kReportEvery) break;
        if (!refill(own, i)) {
          more = false;
          break;
        }
      }
      if (stopped_.load(std::memory_order_acquire)) {
        end_call(i, kCancelled);
        ++cancelled;
        continue;
      }
      Call& call = calls_[i];
      PyObject* args = call.args;
      PyObject* r = PyObject_Vectorcall(fn_, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), nullptr);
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

  // 0: call i has not ended; 1: it ran (take() gives its outcome); 2: it was cancelled.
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

  // The value of call i, which ran; raises its exception if it raised.
  // The call's arguments are dropped with it.
  Result<ObjectRef> take(std::uint64_t i) {
    if (i >= n_) return out_of_range();
    Call& call = calls_[i];
    const std::uint8_t state = call.state.load(std::memory_order_acquire);
    if (state != kReturned && state != kRaised) {
      PyErr_SetString(PyExc_ValueError, "the call has not run");
      return capture_pending();
    }
    ObjectRef value = ObjectRef::steal(std::exchange(call.value, nullptr));
    ObjectRef::steal(std::exchange(call.args, nullptr)).reset();
    if (!value) {
      PyErr_SetString(PyExc_ValueError, "the call's outcome was taken");
      return capture_pending();
    }
    if (state == kRaised) {
      PyErr_SetRaisedException(value.release());
      return capture_pending();
    }
    return value;
  }

  // Stops the map: no call not yet started will run. Takes every call in the
  // pool and the ranges and cancels it; a call in transit is cancelled by
  // the runner that holds it. Returns how many this cancelled.
  Result<std::uint64_t> cancel() {
    stopped_.store(true, std::memory_order_seq_cst);
    std::uint64_t count = 0;
    const std::uint32_t p = pool_.exchange(n_, std::memory_order_acq_rel);
    for (std::uint32_t i = p; i < n_; ++i) mark(i, kCancelled);
    count += n_ - p;
    for (std::uint32_t s = 0; s < slot_count_; ++s) {
      std::uint64_t range = slots_[s].range.load(std::memory_order_acquire);
      while (front_of(range) < end_of(range)) {
        if (slots_[s].range.compare_exchange_weak(range, pack(end_of(range), end_of(range)),
                                                  std::memory_order_acq_rel, std::memory_order_acquire)) {
          for (std::uint32_t i = front_of(range); i < end_of(range); ++i) mark(i, kCancelled);
          count += end_of(range) - front_of(range);
          break;
        }
      }
    }
    spot_.wake_all();
    return count;
  }

  Result<bool> stopped() { return stopped_.load(std::memory_order_acquire); }

  // Whether a runner that starts now may find a call to take: not stopped,
  // and calls are in the pool or a range.
  Result<bool> claimable() {
    if (stopped_.load(std::memory_order_acquire)) return false;
    if (pool_.load(std::memory_order_acquire) < n_) return true;
    for (std::uint32_t s = 0; s < slot_count_; ++s) {
      std::uint64_t range = slots_[s].range.load(std::memory_order_acquire);
      if (front_of(range) < end_of(range)) return true;
    }
    return false;
  }

  Result<std::uint64_t> size() { return std::uint64_t{n_}; }

  int traverse(visitproc visit, void* arg) {
    Py_VISIT(fn_);
    for (std::uint32_t i = 0; i < n_; ++i) {
      Py_VISIT(calls_[i].args);
      Py_VISIT(calls_[i].value);
    }
    return 0;
  }
  void clear_references() {
    stopped_.store(true, std::memory_order_seq_cst);
    Py_CLEAR(fn_);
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

  // Takes the front of `slot`'s range into `i`; false if the range is empty.
  static bool take_front(Slot& slot, std::uint32_t& i) {
    std::uint64_t range = slot.range.load(std::memory_order_acquire);
    while (front_of(range) < end_of(range)) {
      if (slot.range.compare_exchange_weak(range, pack(front_of(range) + 1, end_of(range)), std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
        i = front_of(range);
        return true;
      }
    }
    return false;
  }

  // A move's bracket in `moves_`: one more in transit; then one fewer in
  // transit and one more ended.
  void begin_move() { moves_.fetch_add(1, std::memory_order_seq_cst); }
  void end_move() { moves_.fetch_add((std::uint64_t{1} << 32) - 1, std::memory_order_seq_cst); }

  // Takes a call into `i` for a runner whose own range is empty (`own`: its
  // slot, or null), putting the rest of what it takes into its slot: the
  // front half of the range with the lowest front, else a chunk of the pool
  // (its size the slot's `chunk`). False once every call
  // is taken, or the map is stopped.
  bool refill(Slot* own, std::uint32_t& i) {
    for (std::uint32_t tries = 0;; ++tries) {
      if (stopped_.load(std::memory_order_acquire)) return false;
      // A scan between two equal reads of `moves_`, with no move in
      // transit, saw every call not taken: the lowest front is the lowest
      // call left, and an empty scan means every call is taken.
      const std::uint64_t before = moves_.load(std::memory_order_seq_cst);
      Slot* victim = nullptr;
      std::uint64_t seen = 0;
      for (std::uint32_t s = 0; s < slot_count_; ++s) {
        Slot& slot = slots_[s];
        if (&slot == own) continue;
        std::uint64_t range = slot.range.load(std::memory_order_seq_cst);
        if (front_of(range) < end_of(range) && (victim == nullptr || front_of(range) < front_of(seen))) {
          victim = &slot;
          seen = range;
        }
      }
      std::uint32_t p = pool_.load(std::memory_order_seq_cst);
      const std::uint64_t after = moves_.load(std::memory_order_seq_cst);
      if (after != before || static_cast<std::uint32_t>(after) != 0) {
        if (tries % 64 == 63) {
          std::this_thread::yield();  // the mover may be preempted
        } else {
          cpu_relax();
        }
        continue;
      }
      if (victim != nullptr) {
        const std::uint32_t front = front_of(seen), end = end_of(seen);
        const std::uint32_t taken = own != nullptr ? (end - front + 1) / 2 : 1;
        begin_move();
        const bool won = victim->range.compare_exchange_strong(seen, pack(front + taken, end), std::memory_order_acq_rel,
                                                               std::memory_order_relaxed);
        if (won && taken > 1) own->range.store(pack(front + 1, front + taken), std::memory_order_seq_cst);
        end_move();
        if (won) {
          i = front;
          return true;
        }
        continue;
      }
      if (p >= n_) return false;
      const std::uint32_t left = n_ - p;
      const std::uint32_t size =
          own != nullptr ? std::max<std::uint32_t>(1, std::min({own->chunk, left / (16 * slot_count_), kMaxChunk})) : 1;
      begin_move();
      const bool won = pool_.compare_exchange_strong(p, p + size, std::memory_order_acq_rel, std::memory_order_relaxed);
      if (won && size > 1) own->range.store(pack(p + 1, p + size), std::memory_order_seq_cst);
      end_move();
      if (won) {
        if (own != nullptr) own->chunk = std::min(own->chunk * 2, kMaxChunk);
        i = p;
        return true;
      }
    }
  }

  PyObject* fn_;                  // owned; set at creation, cleared only once unreachable
  const std::uint32_t n_;         // the number of calls
  const std::uint32_t slot_count_;
  std::unique_ptr<Call[]> calls_;  // n_ calls; see Call for who writes each field
  std::unique_ptr<Slot[]> slots_;  // slot_count_ ranges
  alignas(64) std::atomic<std::uint32_t> pool_{0};   // [pool_, n_) unclaimed: CAS by refills, exchange by cancel()
  std::atomic<std::uint32_t> joined_{0};             // runners that joined; the first slot_count_ get a slot
  alignas(64) std::atomic<std::uint64_t> moves_{0};  // high half: moves ended; low half: moves in transit
  std::atomic<bool> stopped_{false};                 // set once by cancel(); read before every call
  alignas(64) std::atomic<std::uint64_t> wanted_{UINT64_MAX};  // the call the reader waits for
  ParkingSpot spot_;                                            // the reader, inside wait()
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

const CallSignature new_sig{"MapCalls", "__new__", 3, {"fn", "calls", "runners"}, kAllRequired, 3};
const CallSignature run_sig{"MapCalls", "run", 1, {"slot"}};
const CallSignature ended_sig{"MapCalls", "ended", 1, {"index"}};
const CallSignature take_sig{"MapCalls", "take", 1, {"index"}};
const CallSignature wait_sig{"MapCalls", "wait", 2, {"index", "timeout"}, 1};

PyMethodDef methods[] = {
    noargs_method<&MapCalls::join>("join", "join($self, /)\n--\n\nA new runner's slot number, for run()."),
    onearg_method<&MapCalls::run, run_sig>(
        "run($self, slot, /)\n--\n\n"
        "Runs calls as the runner of `slot` until the range it took ends; returns\n"
        "(returned, raised, cancelled, more): its calls' counts, and whether calls are left."),
    onearg_method<&MapCalls::ended, ended_sig>("ended($self, index, /)\n--\n\n"
                                               "0 if call `index` has not ended, 1 if it ran, 2 if it was cancelled."),
    fastcall_method<&MapCalls::wait, wait_sig>("wait($self, index, /, timeout=None)\n--\n\n"
                                               "Waits until call `index` has ended or `timeout` seconds have passed,\n"
                                               "detached from the interpreter. Returns whether it ended."),
    onearg_method<&MapCalls::take, take_sig>("take($self, index, /)\n--\n\n"
                                              "The value of call `index`, which ran; raises its exception if it raised."),
    noargs_method<&MapCalls::cancel>("cancel", "cancel($self, /)\n--\n\n"
                                               "Stops the map: cancels every call not started; returns how many it took."),
    noargs_method<&MapCalls::stopped>("stopped", "stopped($self, /)\n--\n\nWhether cancel() was called."),
    noargs_method<&MapCalls::claimable>("claimable",
                                        "claimable($self, /)\n--\n\nWhether calls are left for a runner to take."),
    {nullptr, nullptr, 0, nullptr},
};

Py_ssize_t sq_length(PyObject* self) noexcept {
  return static_cast<Py_ssize_t>(record_of<MapCalls>(self).size().value());
}

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("MapCalls(fn, calls, runners)\n--\n\n"
                                  "The calls fn(*args) of one map, for each tuple of the list `calls`: run by\n"
                                  "runners (up to `runners` of them with a range of their own), read in order.")},
    {Py_tp_new, reinterpret_cast<void*>(constructor_entry<MapCalls, new_sig>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_entry<MapCalls>)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_entry<MapCalls>)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_entry<MapCalls>)},
    {Py_sq_length, reinterpret_cast<void*>(sq_length)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

}  // namespace

PyType_Spec map_calls_spec = {"morvata._morvata_runtime.MapCalls", sizeof(Boxed<MapCalls>), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC, slots};

}  // namespace morvata::runtime
