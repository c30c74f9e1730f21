// Waiters and notifiers: how threads and coroutines wait for a channel's
// conditions (an item to receive, room to send), on one channel or on
// several at once.
//
// A Waiter is one waiting thread or coroutine: a claim word, and either a
// futex sleep on that word (a thread) or a wake-up callback (a coroutine:
// the callback schedules its wake-up on its event loop). One waiter may be
// enlisted with several notifiers, one Enlistment each, naming the case it
// waits for there. A notification claims the oldest enlisted waiter whose
// claim word is still open (0 -> case + 1, under the notifier's lock), so
// exactly one notifier wins each waiter; entries of waiters that another
// notifier claimed first are dropped on the way.
//
// The protocol of a wait, the same for threads (wait_cases below) and for
// coroutines (the package's async layer, through the Waiter class of the
// select module):
//
//   1. try every case; done if one completes
//   2. enlist the waiter with each case's notifier (seq-cst count of entries)
//   3. try every case once more; if one completes, leave (5)
//   4. sleep until claimed (or the deadline, a signal, a cancellation), then
//      try every case again
//   5. leave: delist from every notifier; a claim (for any case, the one
//      that completed included) is passed on to that case's notifier if its
//      condition holds
//      (Notifier::pass_on), so that no waiter sleeps while what it waits for
//      is there; if nothing completed and the wait goes on, go to 2
//
// No wake-up is lost: the enlistment (2) and the look (3) are seq-cst, and so
// are the condition's change (a send's or receive's claim on the channel) and
// the notifier's read of its entry count, so either the look sees the change
// or the notification finds the entry. Step 5 is the only place a wake-up is
// handed on, for every kind of wait.
//
// Lifetimes: each Waiter is reference counted; its owner (the waiting call,
// or the Python object of a coroutine's wait) holds one reference, and a
// notification that claimed it holds another while it wakes it, outside the
// notifier's lock (a thread that was still running needs no wake-up, and
// its notification no reference: it touches the waiter only under the lock,
// which the waiter must take to delist). An Enlistment belongs to the
// waiting call, which delists it (step 5) before it goes; after that no
// notifier can reach it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "base/cpu_relax.hpp"
#include "base/fence.hpp"
#include "base/futex.hpp"
#include "base/object_ref.hpp"
#include "base/parking.hpp"
#include "base/spin_lock.hpp"

namespace morvata::runtime {

// The claim word, the reference count and the callback never change owner
// while enlisted: the claim word is atomic and is claimed under a notifier's
// lock; the callback is set at creation and released with the last reference.
//
// A thread's claim word is open (kOpen), open with its thread asleep on it
// (kAsleep: set by the thread itself, just before its futex sleep), or
// claimed (case + 1). Only a claim of an asleep word needs a futex wake: a
// thread that has not gone to sleep yet sees the claim itself. A waiting
// thread spins on its word for a few microseconds before it sleeps, so that
// a notification that comes soon after costs neither thread a system call.
class Waiter {
 public:
  // A waiter for the calling thread (no callback), or for a coroutine.
  static Waiter* make(ObjectRef callback = ObjectRef()) { return new Waiter(std::move(callback)); }

  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  void ref() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference; the last one frees the waiter and releases its
  // callback, so the caller must be attached and hold no lock.
  void unref() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // The case a notification claimed the waiter for, if one did.
  std::optional<std::uint32_t> claimed() const noexcept {
    std::uint32_t c = claim_.load(std::memory_order_seq_cst);
    if (c == kOpen || c == kAsleep) return std::nullopt;
    return c - 1;
  }
  // Opens the claim word for a new round of enlistments. Only while the
  // waiter is enlisted nowhere.
  void reopen() noexcept { claim_.store(kOpen, std::memory_order_seq_cst); }

  // Claims the waiter for `index`: nothing if another notification did
  // first, else whether its thread was asleep (then wake() must wake it).
  // Under the claiming notifier's lock, which keeps the waiter enlisted, so
  // the word can only go from open to asleep meanwhile.
  std::optional<bool> try_claim(std::uint32_t index) noexcept {
    for (std::uint32_t seen : {kOpen, kAsleep}) {
      if (claim_.compare_exchange_strong(seen, index + 1, std::memory_order_seq_cst, std::memory_order_relaxed)) {
        return seen == kAsleep;
      }
      if (seen != kAsleep) break;  // claimed by another notification
    }
    return std::nullopt;
  }

  // Whether a claim needs wake() at all: a coroutine's always; a thread's
  // only if it was `asleep` (one still running sees its claim).
  bool needs_wake(bool asleep) const noexcept { return callback_ || asleep; }

  // Wakes the claimed waiter; false if its callback failed (its loop is
  // gone), so that the notification goes to another waiter. Attached.
  bool wake() {
    if (!callback_) {
      futex::wake(claim_, 1);
      return true;
    }
    PyObject* result = PyObject_CallNoArgs(callback_.get());
    if (result == nullptr) {
      PyErr_WriteUnraisable(callback_.get());
      return false;
    }
    Py_DECREF(result);
    return true;
  }

  // A thread's sleep, detached, until claimed, the deadline, or a signal:
  // a spin first, then a futex sleep on the word marked asleep.
  futex::Wake sleep(const Deadline& deadline) noexcept {
    futex::Wake how = futex::Wake::Woken;
    Py_BEGIN_ALLOW_THREADS
      if (!spin(deadline)) {
        for (;;) {
          std::uint32_t open = kOpen;
          if (!claim_.compare_exchange_strong(open, kAsleep, std::memory_order_seq_cst) && open != kAsleep) break;
          how = futex::wait(claim_, kAsleep, deadline.futex_deadline());
          if (how != futex::Wake::Woken) break;
        }
      }
    Py_END_ALLOW_THREADS
    return how;
  }

 private:
  static constexpr std::uint32_t kOpen = 0;
  static constexpr std::uint32_t kAsleep = 0xffffffff;
  // How long a thread spins before it sleeps: about what its sleep and
  // wake-up would cost the two threads.
  static constexpr long long kSpinNanos = 20'000;

  explicit Waiter(ObjectRef callback) noexcept : callback_(std::move(callback)) {}
  ~Waiter() = default;

  // Spins until claimed (true), or until kSpinNanos or the deadline passed.
  bool spin(const Deadline& deadline) const noexcept {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long limit = nanos(now) + kSpinNanos;
    if (const timespec* until = deadline.futex_deadline()) limit = std::min(limit, nanos(*until));
    for (unsigned i = 1;; ++i) {
      if (claim_.load(std::memory_order_acquire) != kOpen) return true;
      cpu_relax();
      if (i % 16 == 0) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (nanos(now) >= limit) return false;
      }
    }
  }
  static long long nanos(const timespec& t) noexcept { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; }

  std::atomic<std::uint32_t> claim_{kOpen};  // kOpen, kAsleep, or the claimed case + 1
  std::atomic<std::uint32_t> refs_{1};       // the owner's, and each waking notification's
  const ObjectRef callback_;                 // null for a thread
};

class Notifier;

// One waiter's place in one notifier's queue. The links and `queued` are
// guarded by that notifier's lock; the rest is set before enlisting.
struct Enlistment {
  Waiter* waiter = nullptr;
  Notifier* notifier = nullptr;
  std::uint32_t index = 0;  // the waiter's case this entry stands for
  bool queued = false;
  Enlistment* prev = nullptr;
  Enlistment* next = nullptr;
};

// The waiters of one condition of one channel, oldest first.
class Notifier {
 public:
  // `ready(owner)`: whether the condition holds right now (a hint, for
  // passing a wake-up on).
  using Ready = bool (*)(const void* owner) noexcept;
  Notifier(const void* owner, Ready ready) noexcept : owner_(owner), ready_(ready) {}
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Step 2: queues `e` for `waiter`'s case `index`. The caller's next look
  // at the condition comes after the count is raised.
  void enlist(Enlistment& e, Waiter& waiter, std::uint32_t index) noexcept {
    e.waiter = &waiter;
    e.notifier = this;
    e.index = index;
    {
      SpinGuard g(lock_);
      e.queued = true;
      e.next = nullptr;
      e.prev = tail_;
      (tail_ ? tail_->next : head_) = &e;
      tail_ = &e;
      waiting_.fetch_add(1, std::memory_order_seq_cst);
    }
    // The notifying side reads `waiting_` after its change to the condition
    // (has_waiters, notify_all): see base/fence.hpp.
    seq_cst_fence(waiting_);
  }

  // Takes `e` out of the queue if it is still there.
  void delist(Enlistment& e) noexcept {
    SpinGuard g(lock_);
    if (e.queued) unlink(e);
  }

  // Wakes one waiter, if one is enlisted. Called after the condition was
  // made true by a seq-cst operation on the channel: no fence is needed.
  void notify_one() {
    if (!has_waiters()) [[likely]]
      return;
    notify_slow(false);
  }
  // notify_one() in two steps, for a caller that must not run a coroutine's
  // callback where it made the condition true: whether a waiter is enlisted
  // (read, as notify_one reads it, after the seq-cst change), and then,
  // only if one was, the wake-up itself.
  bool has_waiters() noexcept { return paired_load(waiting_) != 0; }
  void notify_enlisted() { notify_slow(false); }
  // Wakes every waiter (the channel was closed).
  void notify_all() {
    seq_cst_fence(waiting_);  // the caller's change (the close) before the look at the waiters
    notify_slow(true);
  }
  // Step 5 for a claim this notifier made that its waiter did not use.
  void pass_on() {
    if (ready_(owner_)) notify_one();
  }

  // The number of waiters enlisted (entries of waiters claimed elsewhere
  // count until a notification or their waiter drops them).
  std::uint32_t waiting() const noexcept { return waiting_.load(std::memory_order_relaxed); }

 private:
  // Under the lock.
  void unlink(Enlistment& e) noexcept {
    (e.prev ? e.prev->next : head_) = e.next;
    (e.next ? e.next->prev : tail_) = e.prev;
    e.prev = e.next = nullptr;
    e.queued = false;
    waiting_.fetch_sub(1, std::memory_order_seq_cst);
  }

  // Claims the oldest open waiter; false if none is enlisted. A claimed
  // waiter that needs waking is returned in `woken`, with a reference taken
  // for the wake-up outside the lock; one that does not (a running thread)
  // is left null, untouched after the lock: it delists itself under this
  // lock, so it cannot go away while the claim is made.
  bool claim_oldest(Waiter*& woken) noexcept {
    SpinGuard g(lock_);
    while (Enlistment* e = head_) {
      unlink(*e);
      if (std::optional<bool> asleep = e->waiter->try_claim(e->index)) {
        if (e->waiter->needs_wake(*asleep)) {
          e->waiter->ref();
          woken = e->waiter;
        }
        return true;
      }
    }
    return false;
  }

  [[gnu::noinline]] void notify_slow(bool all) {
    for (;;) {
      Waiter* woken = nullptr;
      if (!claim_oldest(woken)) return;
      bool done = true;  // a running thread's claim is taken up by itself
      if (woken != nullptr) {
        done = woken->wake();
        woken->unref();
      }
      if (done && !all) return;
    }
  }

  const void* const owner_;
  const Ready ready_;
  std::atomic<std::uint32_t> waiting_{0};  // entries queued
  SpinLock lock_;                          // guards the queue below
  Enlistment* head_ = nullptr;             // oldest
  Enlistment* tail_ = nullptr;
};

// Step 5 for every enlistment of a waiter: delists them all, then passes on
// its claim, if a notification made one and that case's condition still
// holds. That includes a claim for the case that completed: a waiter that
// completed through its own look (step 3, or a try after a wake-up) stays
// enlisted until it gets here, so a later notification may claim it for a
// change the waiter never used (room made after its send took the last
// room); kept, that claim would leave another waiter asleep beside it.
// The condition's check makes a claim the waiter did use cost nothing more.
inline void leave(Enlistment* entries, std::uint32_t count, Waiter& waiter) {
  for (std::uint32_t i = 0; i < count; ++i) {
    if (entries[i].notifier != nullptr) entries[i].notifier->delist(entries[i]);
  }
  std::optional<std::uint32_t> claim = waiter.claimed();
  if (claim) {
    for (std::uint32_t i = 0; i < count; ++i) {
      if (entries[i].index == *claim && entries[i].notifier != nullptr) {
        entries[i].notifier->pass_on();
        break;
      }
    }
  }
}

// The enlistments of one thread's wait: on the stack for a few cases.
class Enlistments {
 public:
  explicit Enlistments(std::uint32_t count) : count_(count) {
    if (count > kInline) {
      heap_.reset(new Enlistment[count]);
      entries_ = heap_.get();
    }
  }
  Enlistment* get() noexcept { return entries_; }
  std::uint32_t size() const noexcept { return count_; }

 private:
  static constexpr std::uint32_t kInline = 4;
  std::uint32_t count_;
  Enlistment inline_[kInline];
  std::unique_ptr<Enlistment[]> heap_;
  Enlistment* entries_ = inline_;
};

// Owns one reference to a waiter.
class WaiterRef {
 public:
  explicit WaiterRef(Waiter* w) noexcept : w_(w) {}
  WaiterRef(const WaiterRef&) = delete;
  WaiterRef& operator=(const WaiterRef&) = delete;
  ~WaiterRef() {
    if (w_) w_->unref();
  }
  Waiter& operator*() const noexcept { return *w_; }
  Waiter* operator->() const noexcept { return w_; }

 private:
  Waiter* w_;
};

// A thread's wait over `count` cases, case i waiting on `notifier(i)`.
// `attempt()` tries the cases without waiting and returns the case that
// completed (any value for a wait that ends without one case, such as every
// receive case closed), or nothing if none could; it may throw (a failed
// allocation), and the waiter then leaves before the exception goes on. The
// caller must be attached: Ctrl-C and other raising signal handlers end the
// wait, with their exception pending.
template <class NotifierOf, class Attempt>
Waited wait_cases(std::uint32_t count, NotifierOf&& notifier, const Deadline& deadline, Attempt&& attempt) {
  if (attempt()) return Waited::Ready;
  if (deadline.passed()) return Waited::TimedOut;
  WaiterRef waiter(Waiter::make());
  Enlistments entries(count);
  auto attempt_enlisted = [&]() -> std::optional<std::uint32_t> {
    try {
      return attempt();
    } catch (...) {
      leave(entries.get(), count, *waiter);  // no notifier may keep an entry of this frame
      throw;
    }
  };
  for (;;) {
    waiter->reopen();
    for (std::uint32_t i = 0; i < count; ++i) notifier(i).enlist(entries.get()[i], *waiter, i);
    std::optional<std::uint32_t> done = attempt_enlisted();
    Waited how = Waited::Ready;
    if (!done) {
      // Signals are checked after every wake-up, before the next attempt.
      waiter->sleep(deadline);
      if (PyErr_CheckSignals() < 0) {
        how = Waited::Interrupted;
      } else {
        done = attempt_enlisted();
        if (!done && deadline.passed()) how = Waited::TimedOut;
      }
    }
    leave(entries.get(), count, *waiter);
    if (done) return Waited::Ready;
    if (how != Waited::Ready) return how;
  }
}

}  // namespace morvata::runtime
