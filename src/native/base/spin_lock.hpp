// SpinLock: a one-byte lock whose waiters never detach from the interpreter.
// For critical sections of a few steps that must not strand a thread parked
// detached (the reclamation domain, taken inside read sections; waiter lists
// taken by senders and receivers).
#pragma once

#include <sched.h>

#include <atomic>

#include "cpu_relax.hpp"

namespace morvata {

// Waiters re-read the byte before each attempt and yield now and then, in
// case the holder has lost its core. Not re-entrant; never run Python code
// (a finaliser) while holding it.
class SpinLock {
 public:
  void lock() noexcept {
    for (unsigned spins = 0; held_.exchange(true, std::memory_order_acquire);) {
      do {
        if (++spins % kSpinsPerYield == 0) {
          sched_yield();
        } else {
          cpu_relax();
        }
      } while (held_.load(std::memory_order_relaxed));
    }
  }
  void unlock() noexcept { held_.store(false, std::memory_order_release); }
  bool is_held() const noexcept { return held_.load(std::memory_order_relaxed); }
  // Only for the child of fork(), where no other thread exists.
  void reset() noexcept { held_.store(false, std::memory_order_relaxed); }

 private:
  static constexpr unsigned kSpinsPerYield = 64;
  std::atomic<bool> held_{false};
};

// Holds a SpinLock for the guard's scope.
class [[nodiscard]] SpinGuard {
 public:
  explicit SpinGuard(SpinLock& l) noexcept : l_(l) { l_.lock(); }
  SpinGuard(const SpinGuard&) = delete;
  SpinGuard& operator=(const SpinGuard&) = delete;
  ~SpinGuard() { l_.unlock(); }

 private:
  SpinLock& l_;
};

}  // namespace morvata
