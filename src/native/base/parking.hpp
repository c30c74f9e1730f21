// Parking: the one protocol by which a thread of either module sleeps until
// another thread makes a condition true. The core's mutex, the event, the idle
// set, the wait group and the channel's notifiers are all built on it.
//
// A ParkingSpot is an event count (`seq`) and the number of threads that
// announced they may sleep on it (`sleepers`).
//
//   waiter                                   waker
//   ------                                   -----
//   1. t = spot.announce()                   a. make the condition true
//        sleepers += 1, then t = seq             (a seq-cst operation)
//   2. look at the condition again           b. spot.wake_one() / wake_all():
//      true: spot.withdraw(), done               if sleepers == 0: done
//   3. spot.sleep(t, deadline): futex            seq += 1, futex wake on seq
//      sleep while seq == t, detached;
//      then sleepers -= 1
//   4. woken, by a signal or not: look
//      again; true: done; else run the
//      handlers (main thread): one that
//      raised ends the wait, else back to 1
//
// No wake-up is lost. Steps 1 and 2 and steps a and b are seq-cst, so in
// their single total order either the waiter's look (2) comes after the
// waker's write (a), and it sees the condition and never sleeps, or the
// waker's read of `sleepers` (b) comes after the increment (1) and it bumps
// `seq` and wakes. In that case either the bump precedes the kernel's check
// of `seq == t` in step 3, which then returns at once, or the waiter is
// already queued on the futex word and the wake finds it (the kernel checks
// and queues atomically with respect to a wake). `sleepers` is only ever too
// high (a waiter that woke and has not yet counted itself out), which costs a
// system call and nothing else. The same argument as CPython's parking lot
// and crossbeam's waker, with the futex word standing in for their queues.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "futex.hpp"
#include "python.hpp"

namespace morvata {

// When a wait gives up: never, or at a point on the monotonic clock.
class Deadline {
 public:
  static Deadline never() noexcept { return Deadline(); }
  // `seconds` from now; longer than any process lives counts as never.
  static Deadline after(double seconds) noexcept {
    Deadline d;
    if (seconds > 1e9) return d;
    d.limited_ = true;
    d.at_ = futex::deadline_after(seconds > 0 ? seconds : 0);
    return d;
  }
  bool passed() const noexcept {
    if (!limited_) return false;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > at_.tv_sec || (now.tv_sec == at_.tv_sec && now.tv_nsec >= at_.tv_nsec);
  }
  // The futex's argument: null for no limit.
  const timespec* futex_deadline() const noexcept { return limited_ ? &at_ : nullptr; }

 private:
  bool limited_ = false;
  timespec at_{};
};

// Fields are atomics and the spot has no lock; see the protocol above.
class ParkingSpot {
 public:
  ParkingSpot() noexcept = default;
  ParkingSpot(const ParkingSpot&) = delete;
  ParkingSpot& operator=(const ParkingSpot&) = delete;

  // Step 1: counts the caller as a possible sleeper; returns its ticket.
  std::uint32_t announce() noexcept {
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    return seq_.load(std::memory_order_seq_cst);
  }
  // Step 2 found the condition true: the announcement is withdrawn.
  void withdraw() noexcept { sleepers_.fetch_sub(1, std::memory_order_seq_cst); }
  // Step 3: sleeps unless woken since `ticket` was taken, detached from the
  // interpreter when the caller is attached; ends the announcement. The
  // caller looks at its condition again afterwards.
  futex::Wake sleep(std::uint32_t ticket, const Deadline& deadline) noexcept {
    futex::Wake how;
    if (PyThreadState_GetUnchecked() != nullptr) {
      Py_BEGIN_ALLOW_THREADS
        how = futex::wait(seq_, ticket, deadline.futex_deadline());
      Py_END_ALLOW_THREADS
    } else {
      how = futex::wait(seq_, ticket, deadline.futex_deadline());
    }
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
    return how;
  }

  // Step b, after the condition was made true by a seq-cst operation;
  // whether a thread was announced (and the futex woken: a system call).
  bool wake_one() noexcept { return wake(1); }
  bool wake_all() noexcept { return wake(INT32_MAX); }
  // Whether any thread is announced (a hint, for callers that pair the
  // spot with other waiters).
  bool has_sleepers() const noexcept { return sleepers_.load(std::memory_order_seq_cst) != 0; }

 private:
  bool wake(int count) noexcept {
    if (sleepers_.load(std::memory_order_seq_cst) == 0) [[likely]]
      return false;
    seq_.fetch_add(1, std::memory_order_seq_cst);
    futex::wake(seq_, count);
    return true;
  }

  std::atomic<std::uint32_t> seq_{0};       // bumped by every wake that found a sleeper
  std::atomic<std::uint32_t> sleepers_{0};  // announced threads, between steps 1 and 3
};

// How a wait that Python code is in ended.
enum class Waited : unsigned char {
  Ready,        // `look` returned true
  TimedOut,     // the deadline passed first (after one last look)
  Interrupted,  // a signal handler raised; its exception is pending
};

// Runs the protocol until `look()` returns true or the deadline passes.
// `look` may act (take an item, claim a slot) and is called again after
// every wake-up and once more at the deadline. The caller must be attached:
// on the main thread, a signal that breaks the sleep runs its handlers, and
// one that raises (KeyboardInterrupt for Ctrl-C) ends the wait with its
// exception pending. The handlers are checked after every wake-up whose
// look failed, not only after a sleep a signal broke: a signal that lands
// while the thread is awake between two sleeps (woken by a change that did
// not make `look` true) would otherwise wait for the next wake-up, or
// forever. A wake-up that finds the condition true ends the wait without
// them: they run at the thread's next check (the interpreter's, between two
// instructions), as for a signal that comes while the thread runs; a thread
// woken for work (a worker) does not pay that check, about a microsecond
// after a sleep. A caller that gives up (TimedOut, Interrupted) after a
// wake-up meant for one waiter passes it on if the condition holds.
template <class Look>
Waited park_until(ParkingSpot& spot, const Deadline& deadline, Look&& look) {
  if (look()) return Waited::Ready;
  for (;;) {
    if (deadline.passed()) return Waited::TimedOut;
    std::uint32_t ticket = spot.announce();
    if (look()) {
      spot.withdraw();
      return Waited::Ready;
    }
    spot.sleep(ticket, deadline);
    if (look()) return Waited::Ready;
    if (PyErr_CheckSignals() < 0) return Waited::Interrupted;
  }
}

}  // namespace morvata
