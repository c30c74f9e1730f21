// Mutex: the core's one-byte lock, with a scoped guard.
//
// Taken by a compare-and-swap from 0 to 1; a contended lock is spun on,
// re-reading the byte, then waited for by the parking protocol
// (parking.hpp), detached from the interpreter. Two rules keep a fork() from inheriting a lock that no thread
// of the child will ever release:
//   - the byte is only ever taken while the thread is attached, so the
//     interpreter's stop-the-world before fork() waits for every taker to be
//     done (a woken waiter re-attaches before it tries again, and nothing
//     hands the lock to a sleeping thread);
//   - a thread that already holds a core lock never detaches to wait for
//     another: it spins and yields instead, since a thread parked detached
//     while holding a lock would let fork() go ahead with that lock held.
// The interpreter's own PyMutex hands the lock to a parked waiter, which can
// then be detached while it owns it; hence a lock of our own.
#pragma once

#include <sched.h>

#include <atomic>
#include <cstdint>

#include "cpu_relax.hpp"
#include "module_local.hpp"
#include "parking.hpp"
#include "python.hpp"

namespace morvata {

namespace mutex_detail {

// The spots contended locks park on, shared by address hash (mutex.cpp): an
// unlock wakes whoever waits there, and a waiter for another lock that shares
// the spot just looks again.
MORVATA_MODULE_LOCAL ParkingSpot& parking_spot(const void* lock) noexcept;

// How many core locks the calling thread holds (mutex.cpp).
MORVATA_MODULE_LOCAL [[gnu::tls_model("initial-exec")]] extern thread_local unsigned locks_held;

}  // namespace mutex_detail

// Not re-entrant. Hold it for a few container or counter steps only, and
// never run Python code (a finaliser, __index__) while holding it.
class Mutex {
 public:
  Mutex() noexcept = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() noexcept {
    std::uint8_t free = 0;
    if (!state_.compare_exchange_strong(free, kLocked, std::memory_order_acquire, std::memory_order_relaxed))
        [[unlikely]] {
      lock_contended();
    }
    ++mutex_detail::locks_held;
  }

  void unlock() noexcept {
    --mutex_detail::locks_held;
    if (state_.exchange(kFree, std::memory_order_seq_cst) == kContended) [[unlikely]]
      wake();
  }

 private:
  static constexpr std::uint8_t kFree = 0, kLocked = 1, kContended = 2;  // kContended: a waiter may sleep
  static constexpr int kSpinRounds = 4;
  static constexpr int kSpinPauses = 1024;

  [[gnu::noinline]] void lock_contended() noexcept {
    // Spin in long pauses between reads: a waiter that reads the byte often
    // pulls its line away from the holder between every two of its steps,
    // and the pair then runs slower than one thread. Pauses, unlike
    // sched_yield(), cost the same however busy the machine is.
    for (int round = 0; round < kSpinRounds; ++round) {
      for (int k = 0; k < kSpinPauses; ++k) cpu_relax();
      std::uint8_t free = kFree;
      if (state_.load(std::memory_order_relaxed) == kFree &&
          state_.compare_exchange_strong(free, kLocked, std::memory_order_acquire, std::memory_order_relaxed)) {
        return;
      }
    }
    // The parking protocol, with the lock byte as the condition: a waiter
    // marks the byte contended, so the unlock that frees it wakes the spot.
    ParkingSpot& spot = mutex_detail::parking_spot(this);
    for (;;) {
      if (state_.exchange(kContended, std::memory_order_seq_cst) == kFree) return;
      if (mutex_detail::locks_held != 0 || PyThreadState_GetUnchecked() == nullptr) {
        sched_yield();  // holding another lock (or not a Python thread): never detach
        continue;
      }
      std::uint32_t ticket = spot.announce();
      if (state_.exchange(kContended, std::memory_order_seq_cst) == kFree) {
        spot.withdraw();
        return;
      }
      // A signal only breaks the sleep: its handlers run once the caller is
      // back in the interpreter, and the lock is still wanted.
      (void)spot.sleep(ticket, Deadline::never());
    }
  }

  // After an unlock that found the byte contended: wakes every thread parked
  // on the spot (others may wait there for other locks), none while nobody
  // is announced.
  void wake() noexcept { mutex_detail::parking_spot(this).wake_all(); }

  std::atomic<std::uint8_t> state_{kFree};
};

// Holds a Mutex for the guard's scope.
class [[nodiscard]] Guard {
 public:
  explicit Guard(Mutex& m) noexcept : m_(m) { m_.lock(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() { m_.unlock(); }

 private:
  Mutex& m_;
};

}  // namespace morvata
