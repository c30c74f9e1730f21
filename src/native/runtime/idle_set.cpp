// IdleSet: the workers of one executor that have nothing to do, each parked
// on a spot of its own.
//
// A worker announces itself (prepare), looks for work once more, then parks;
// a producer that has made work visible wakes one announced worker. Seq-cst
// on both sides (the announcement before the worker's last look, the work
// before the producer's read of `sleepers`) means that either the worker's
// last look finds the work or the producer finds the worker. The worker's
// sleep itself is the parking protocol (parking.hpp), with its slot's state
// as the condition, so a wake between the announcement and the sleep is
// never lost either. A worker that cancels its announcement because a look
// found work may have been woken meanwhile for other work: the cancel spends
// that wake-up, so such a worker passes one on (wake_one) while work is left.
//
// Lookers
// -------
// An announced worker may also count itself a looker (begin_looking) while
// it keeps looking for work before it parks; at most kMostLookers do at
// once, the others park after one look. A producer that finds a looker
// wakes nobody (wake_one returns true at once): no system call, and no
// write to a line the workers read, on the submit path. No wake-up is lost:
// the looker's end_looking (seq-cst) comes before its last look, and the
// producer's read of `lookers_` after its work is visible (the fence, or
// the producer's own seq-cst claim of the work: wake_one_after_claim). If
// the producer read the looker counted, that read precedes the next
// end_looking, so the look that follows it (or an earlier one) sees the
// work. A looker that takes an item may take another producer's: it passes
// a wake-up on when more is queued after its end_looking (the loop's
// after-a-wake rule), and that check, too, comes after every producer's
// read that counted it. Keeping the lookers few keeps the queue's lines
// from being read by every idle worker while one submitter writes them.
//
// Handing the look on
// -------------------
// A looker that takes an item hands its place to another announced worker
// instead (pass_looking: that slot moves from announced to kLooker, and is
// woken), and `lookers_` does not change: it counts places, and a place is
// held by one worker, or is on its way to one in its slot, whose worker
// takes it up at its next begin_looking (or, if it cancels its
// announcement first, hands it on or ends it). Every place ends with an
// end_looking followed by a look, which covers every producer that read it
// counted, whichever worker held it then. So while some worker is idle, a
// producer finds the count unchanged, on a line nobody wrote since it last
// read it, and wakes nobody: the wake-up is the worker's, off the submit
// path.
#include "idle_set.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/cpu_relax.hpp"
#include "base/frame.hpp"
#include "base/parking.hpp"
#include "module_state.hpp"

namespace morvata::runtime {
namespace {

// One worker's state, on a line of its own: kRunning, kAnnounced (about to
// sleep or sleeping) or kWoken; and the spot it parks on.
struct alignas(64) Slot {
  std::atomic<std::uint32_t> state{0};
  ParkingSpot spot;
};

// kLooker: woken, and handed a looker's place (pass_looking), which its
// worker takes up (begin_looking) or hands on; only the worker itself
// moves its slot out of kWoken or kLooker.
constexpr std::uint32_t kRunning = 0, kAnnounced = 1, kWoken = 2, kLooker = 3;
using idle_set::kMaxWorkers;
using idle_set::Woke;

// The most workers that look for work at once before they park (see the
// file's comment): one keeps up with a submitter; the rest sleep.
constexpr std::uint32_t kMostLookers = 1;

// Every field is atomic (the slots' array is fixed at creation); there is
// no lock.
class IdleSet {
 public:
  explicit IdleSet(std::size_t count) : count_(count), slots_(new Slot[count]) {}

  static Result<std::unique_ptr<IdleSet>> create(std::int64_t workers) {
    if (workers < 1 || workers > kMaxWorkers) {
      return Error::fixed(ErrorClass::Value, "workers must be between 1 and 2**20");
    }
    return std::make_unique<IdleSet>(static_cast<std::size_t>(workers));
  }

  Status prepare(std::int64_t worker) {
    Result<Slot*> slot = slot_of(worker);
    if (!slot.ok()) return std::move(slot.error());
    // Only a running worker becomes announced: a second prepare keeps the
    // announcement (and a wake-up already given) as it is.
    std::uint32_t running = kRunning;
    if (slot.value()->state.compare_exchange_strong(running, kAnnounced, std::memory_order_seq_cst)) {
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
    }
    return ok();
  }

  Status cancel(std::int64_t worker) {
    Result<Slot*> slot = slot_of(worker);
    if (!slot.ok()) return std::move(slot.error());
    // A place handed to the worker is ended: a worker that cancels from
    // Python takes no place up (the native loop hands it on instead).
    if (cancel_native(*slot.value())) end_looking_and_pass_on();
    return ok();
  }

  // Ends the announcement of a checked slot; whether a looker's place had
  // been handed to it, which the caller now holds.
  bool cancel_native(Slot& slot) {
    std::uint32_t was = slot.state.exchange(kRunning, std::memory_order_seq_cst);
    if (was != kRunning) sleepers_.fetch_sub(1, std::memory_order_seq_cst);
    return was == kLooker;
  }
  bool cancel_native(std::size_t worker) { return cancel_native(slots_[worker]); }

  // Ends a place whose holder will not look again (it parks from Python, or
  // raised): the end, then one announced worker woken to look in its stead.
  void end_looking_and_pass_on() {
    lookers_.fetch_sub(1, std::memory_order_seq_cst);
    (void)wake_one();
  }

  // Sleeps until woken or the deadline; whether it was woken. Ends the
  // announcement whatever happens, a KeyboardInterrupt included.
  Result<bool> park(std::int64_t worker, QueueTimeout timeout) {
    Result<Slot*> found = slot_of(worker);
    if (!found.ok()) return std::move(found.error());
    Slot& slot = *found.value();
    Waited how = park_until(slot.spot, timeout.deadline,
                            [&] { return slot.state.load(std::memory_order_seq_cst) != kAnnounced; });
    std::uint32_t was = slot.state.exchange(kRunning, std::memory_order_seq_cst);
    // A worker that was not announced (no prepare, or its park or cancel
    // came already) was not counted and is not woken.
    if (was != kRunning) sleepers_.fetch_sub(1, std::memory_order_seq_cst);
    if (was == kLooker) end_looking_and_pass_on();  // park takes no place up
    bool woken = was == kWoken || was == kLooker;
    if (how == Waited::Interrupted) {
      if (woken) (void)wake_one();  // the wake-up goes to another worker
      return capture_pending();
    }
    return woken;
  }

  // Spins, detached, while `worker` is announced and not woken, for at most
  // the timeout; whether it was woken. The announcement stays as it is: the
  // caller parks (or cancels) after. For a worker likely to be woken within
  // a few microseconds, whose wake-up then costs no system call on either
  // side.
  Result<bool> linger(std::int64_t worker, QueueTimeout timeout) {
    Result<Slot*> found = slot_of(worker);
    if (!found.ok()) return std::move(found.error());
    Slot& slot = *found.value();
    return linger_on(slot, timeout.deadline);
  }

  // linger() for a worker index the caller has checked.
  bool linger_native(std::size_t worker, const Deadline& deadline) { return linger_on(slots_[worker], deadline); }

  // Sleeps until woken, then takes the wake-up and stays announced: the
  // worker never counts as running between two looks of its idle loop, so
  // a producer that finds no worker announced finds one woken (sleepers_
  // counts it) and knows that it will look again. On a KeyboardInterrupt
  // the announcement ends, as park's does.
  Result<bool> rest(std::int64_t worker) {
    Result<Slot*> found = slot_of(worker);
    if (!found.ok()) return std::move(found.error());
    Slot& slot = *found.value();
    Waited how = park_until(slot.spot, Deadline::never(),
                            [&] { return slot.state.load(std::memory_order_seq_cst) != kAnnounced; });
    if (how == Waited::Interrupted) {
      std::uint32_t was = slot.state.exchange(kRunning, std::memory_order_seq_cst);
      if (was != kRunning) sleepers_.fetch_sub(1, std::memory_order_seq_cst);
      if (was == kWoken) (void)wake_one();  // the wake-up goes to another worker
      if (was == kLooker) end_looking_and_pass_on();
      return capture_pending();
    }
    // Only the worker itself moves its slot from woken: woken -> announced.
    // A place handed to it stays in the slot, for its begin_looking.
    if (slot.state.load(std::memory_order_relaxed) == kWoken) slot.state.store(kAnnounced, std::memory_order_seq_cst);
    return true;
  }

  std::size_t count() const { return count_; }

  // Counts the caller a looker if fewer than kMostLookers are; whether it
  // did. A looker must call end_looking, then look once more, before it parks.
  Result<bool> begin_looking() {
    std::uint32_t n = lookers_.load(std::memory_order_relaxed);
    while (n < kMostLookers) {
      if (lookers_.compare_exchange_weak(n, n + 1, std::memory_order_seq_cst, std::memory_order_relaxed)) return true;
    }
    return false;
  }

  Status end_looking() {
    lookers_.fetch_sub(1, std::memory_order_seq_cst);
    return ok();
  }

  // begin_looking() for the announced worker `worker` (checked): a place
  // handed to it (kLooker) is taken up first, and the count stays.
  bool begin_looking_native(std::size_t worker) {
    Slot& slot = slots_[worker];
    std::uint32_t handed = kLooker;
    if (slot.state.load(std::memory_order_relaxed) == kLooker &&
        slot.state.compare_exchange_strong(handed, kAnnounced, std::memory_order_seq_cst)) {
      return true;
    }
    return begin_looking().value();
  }

  // Hands the caller's looker place to another announced worker (not
  // `worker`, the caller's own slot) that is not asleep on its spot: one
  // still lingering, woken for it by a store. False if there is none: the
  // caller keeps the place, and must end it. (A sleeper is left alone: its
  // wake-up would be a system call on the caller's way to its call, and a
  // sleeper has been idle a while: calls are not coming in a stream.)
  // The search starts after the caller's own slot, so that places go round
  // the set, and writes nothing shared on its way.
  bool pass_looking(std::size_t worker) {
    for (std::size_t k = 1; k < count_; ++k) {
      const std::size_t i = (worker + k) % count_;
      Slot& slot = slots_[i];
      std::uint32_t announced = kAnnounced;
      if (slot.state.load(std::memory_order_seq_cst) == kAnnounced && !slot.spot.has_sleepers() &&
          slot.state.compare_exchange_strong(announced, kLooker, std::memory_order_seq_cst)) {
        slot.spot.wake_one();
        return true;
      }
    }
    return false;
  }

  Result<std::uint64_t> lookers() { return std::uint64_t{lookers_.load(std::memory_order_seq_cst)}; }

  // True if a looker will look again (nobody woken) or an announced worker
  // was woken; false if nobody is announced.
  Result<bool> wake_one() { return wake_one_how() != Woke::Nobody; }

  // wake_one(), saying whom it found (idle_set.hpp).
  Woke wake_one_how() {
    // Orders the caller's publication of work before the reads of `lookers_` and `sleepers_`.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return wake_one_after_claim();
  }

  // wake_one_how() for a producer whose work was made visible by a seq-cst
  // read-modify-write (a channel send's claim of its position): that orders
  // it before the seq-cst reads below as the fence would, without waiting
  // for the producer's stores still in flight (the item's own slot).
  Woke wake_one_after_claim() {
    if (lookers_.load(std::memory_order_seq_cst) != 0) return Woke::Looker;
    if (sleepers_.load(std::memory_order_seq_cst) == 0) [[likely]]
      return Woke::Nobody;
    std::size_t start = next_.fetch_add(1, std::memory_order_relaxed) % count_;
    for (std::size_t i = start; i < count_; ++i) {
      if (Woke woke = wake_slot(slots_[i]); woke != Woke::Nobody) return woke;
    }
    for (std::size_t i = 0; i < start; ++i) {
      if (Woke woke = wake_slot(slots_[i]); woke != Woke::Nobody) return woke;
    }
    return Woke::Nobody;
  }

  Result<bool> wake(std::int64_t worker) {
    Result<Slot*> slot = slot_of(worker);
    if (!slot.ok()) return std::move(slot.error());
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return wake_slot(*slot.value()) != Woke::Nobody;
  }

  Result<std::uint64_t> wake_all() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::uint64_t woken = 0;
    for (std::size_t i = 0; i < count_; ++i) woken += wake_slot(slots_[i]) != Woke::Nobody;
    return woken;
  }

  Result<std::uint64_t> sleepers() { return std::uint64_t{sleepers_.load(std::memory_order_seq_cst)}; }

 private:
  Result<Slot*> slot_of(std::int64_t worker) {
    if (worker < 0 || static_cast<std::uint64_t>(worker) >= count_) {
      return Error::fixed(ErrorClass::Index, "worker index out of range");
    }
    return &slots_[static_cast<std::size_t>(worker)];
  }

  // Spins, detached, on the slot's own line while it is not woken, until
  // `deadline`; whether it was woken.
  static bool linger_on(Slot& slot, const Deadline& deadline) {
    auto woken = [&] {
      std::uint32_t state = slot.state.load(std::memory_order_acquire);
      return state == kWoken || state == kLooker;
    };
    if (woken()) return true;
    bool seen = false;
    Py_BEGIN_ALLOW_THREADS
      while (!seen && !deadline.passed()) {
        for (int k = 0; k < 64 && !(seen = woken()); ++k) cpu_relax();
      }
    Py_END_ALLOW_THREADS
    return seen;
  }

  // Moves an announced worker to woken and wakes it: Nobody if it was not
  // announced, Sleeper if it had announced itself on its spot (asleep, or
  // about to be: the futex is woken), else Awake.
  // Every caller issues a seq-cst fence first, so the plain load sees an
  // announcement that precedes the fence as surely as the exchange would;
  // it keeps a scan of slots nobody announced (most of a large set, such as
  // a reserve of spares) to reads of lines held shared, instead of a locked
  // exchange on each.
  static Woke wake_slot(Slot& slot) {
    if (slot.state.load(std::memory_order_seq_cst) != kAnnounced) return Woke::Nobody;
    std::uint32_t announced = kAnnounced;
    if (!slot.state.compare_exchange_strong(announced, kWoken, std::memory_order_seq_cst)) return Woke::Nobody;
    return slot.spot.wake_one() ? Woke::Sleeper : Woke::Awake;
  }

  const std::size_t count_;
  const std::unique_ptr<Slot[]> slots_;  // `count_` entries
  // Slots announced or woken: changed by whoever moves a slot from or to running.
  std::atomic<std::uint32_t> sleepers_{0};
  std::atomic<std::uint32_t> next_{0};  // where the next wake_one starts its search
  // Announced workers still looking (begin_looking to end_looking), at most
  // kMostLookers; on a line of its own, which every producer reads.
  alignas(64) std::atomic<std::uint32_t> lookers_{0};
};

const CallSignature new_sig{"IdleSet", "__new__", 1, {"workers"}};
const CallSignature prepare_sig{"IdleSet", "prepare", 1, {"worker"}, kAllRequired, 1};
const CallSignature cancel_sig{"IdleSet", "cancel", 1, {"worker"}, kAllRequired, 1};
const CallSignature park_sig{"IdleSet", "park", 2, {"worker", "timeout"}, 1, 2};
const CallSignature linger_sig{"IdleSet", "linger", 2, {"worker", "timeout"}, 2, 2};
const CallSignature rest_sig{"IdleSet", "rest", 1, {"worker"}, kAllRequired, 1};
const CallSignature wake_sig{"IdleSet", "wake", 1, {"worker"}, kAllRequired, 1};

PyMethodDef methods[] = {
    onearg_method<&IdleSet::prepare, prepare_sig>(
        "prepare($self, worker, /)\n--\n\n"
        "Announces that `worker` is about to sleep; it must look for work once\n"
        "more, then call park() or cancel()."),
    onearg_method<&IdleSet::cancel, cancel_sig>(
        "cancel($self, worker, /)\n--\n\nWithdraws the announcement of prepare()."),
    fastcall_method<&IdleSet::park, park_sig>("park($self, worker, timeout=None, /)\n--\n\n"
                                              "Sleeps, detached, until woken or until `timeout` seconds have passed;\n"
                                              "returns whether it was woken. Ends the announcement of prepare()."),
    fastcall_method<&IdleSet::linger, linger_sig>(
        "linger($self, worker, timeout, /)\n--\n\n"
        "Spins, detached, while `worker` is announced and not woken, for at most\n"
        "`timeout` seconds; returns whether it was woken. Keeps the announcement:\n"
        "park() or cancel() follows."),
    onearg_method<&IdleSet::rest, rest_sig>(
        "rest($self, worker, /)\n--\n\n"
        "Sleeps, detached, until woken; takes the wake-up and keeps the announcement\n"
        "of prepare(): the worker must look for work once more, then call rest(),\n"
        "park() or cancel()."),
    noargs_method<&IdleSet::wake_one>(
        "wake_one",
        "wake_one($self, /)\n--\n\nWakes one announced worker, if any, unless a looker will look again;\n"
        "returns whether one was woken or a looker counted."),
    noargs_method<&IdleSet::begin_looking>(
        "begin_looking",
        "begin_looking($self, /)\n--\n\nCounts the caller, an announced worker, a looker if fewer\n"
        "than the most are; returns whether it did. end_looking() and one more look follow."),
    noargs_method<&IdleSet::end_looking>(
        "end_looking", "end_looking($self, /)\n--\n\nEnds begin_looking(): look once more, then park."),
    noargs_method<&IdleSet::lookers>("lookers", "lookers($self, /)\n--\n\nThe number of lookers right now."),
    onearg_method<&IdleSet::wake, wake_sig>(
        "wake($self, worker, /)\n--\n\nWakes `worker` if it is announced; returns whether it did."),
    noargs_method<&IdleSet::wake_all>("wake_all",
                                      "wake_all($self, /)\n--\n\nWakes every announced worker; returns how many."),
    noargs_method<&IdleSet::sleepers>("sleepers",
                                      "sleepers($self, /)\n--\n\nThe number of workers announced or asleep right now."),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("IdleSet(workers)\n--\n\n"
                                  "The idle workers of one executor, each sleeping on a futex of its own.")},
    {Py_tp_new, reinterpret_cast<void*>(constructor_entry<IdleSet, new_sig>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_entry<IdleSet>)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

}  // namespace

PyType_Spec idle_set_spec = {"morvata._morvata_runtime.IdleSet", sizeof(Boxed<IdleSet>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};

namespace idle_set {
namespace {
IdleSet& set_of(PyObject* obj) { return record_of<IdleSet>(obj); }
std::int64_t as_index(std::size_t worker) { return static_cast<std::int64_t>(worker); }
}  // namespace

bool is_idle_set(const ModuleState& state, PyObject* obj) noexcept {
  return reinterpret_cast<PyObject*>(Py_TYPE(obj)) == state.idle_set_type;
}
bool index_fits(PyObject* obj, std::size_t worker) noexcept { return worker < set_of(obj).count(); }
void prepare(PyObject* obj, std::size_t worker) noexcept { (void)set_of(obj).prepare(as_index(worker)); }
bool cancel(PyObject* obj, std::size_t worker) noexcept { return set_of(obj).cancel_native(worker); }
bool rest(PyObject* obj, std::size_t worker) noexcept {
  Result<bool> rested = set_of(obj).rest(as_index(worker));
  if (rested.ok()) return true;
  raise(std::move(rested.error()));
  return false;
}
Woke wake_one_how(PyObject* obj) noexcept { return set_of(obj).wake_one_how(); }
bool wake_one(PyObject* obj) noexcept { return set_of(obj).wake_one_how() != Woke::Nobody; }
Woke wake_one_after_claim(PyObject* obj) noexcept { return set_of(obj).wake_one_after_claim(); }
bool pass_looking(PyObject* obj, std::size_t worker) noexcept { return set_of(obj).pass_looking(worker); }
bool looker_counted(PyObject* obj) noexcept { return set_of(obj).lookers().value() != 0; }
bool linger(PyObject* obj, std::size_t worker, double seconds) noexcept {
  return set_of(obj).linger_native(worker, Deadline::after(seconds));
}
bool begin_looking(PyObject* obj, std::size_t worker) noexcept { return set_of(obj).begin_looking_native(worker); }
void end_looking(PyObject* obj) noexcept { (void)set_of(obj).end_looking(); }

}  // namespace idle_set

}  // namespace morvata::runtime
