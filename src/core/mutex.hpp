// Mutex: the interpreter's one-byte PyMutex (spins, then parks the thread
// detached from the interpreter), with a scoped guard.
#pragma once

#include <atomic>
#include <cstdint>

#include "python.hpp"

namespace morvata {

// Not re-entrant. Hold it for a few container or counter steps only, and never
// run Python code (a finaliser, __index__) while holding it.
class Mutex {
 public:
  Mutex() noexcept = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() noexcept { PyMutex_Lock(&m_); }
  void unlock() noexcept { PyMutex_Unlock(&m_); }

  // For waiting on a section that is long by this core's standards (a batch
  // of moves, a microsecond or two): watches the lock for about that long
  // before parking, since a contended PyMutex_Lock yields and parks at once
  // and the wake-up costs more than the wait. The byte's encoding (bit 0
  // locked, bit 1 threads parked) is the one of the interpreter's inline fast
  // path; taking the lock here keeps bit 1, and unlock() wakes the parked.
  // Polling callers must not use it: spinning pollers starve the holder.
  void lock_patiently() noexcept {
    std::atomic_ref<std::uint8_t> bits(m_._bits);
    std::uint8_t v = bits.load(std::memory_order_relaxed);
    for (int spin = 0; spin < kPatience; ++spin) {
      if ((v & kLocked) == 0) {
        if (bits.compare_exchange_weak(v, v | kLocked, std::memory_order_acquire, std::memory_order_relaxed)) {
          return;
        }
        continue;
      }
      relax();
      v = bits.load(std::memory_order_relaxed);
    }
    PyMutex_Lock(&m_);
  }

 private:
  static_assert(sizeof(PyMutex) == 1);
  static constexpr std::uint8_t kLocked = 1;
  static constexpr int kPatience = 1000;

  static void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  PyMutex m_{};
};

// Holds a Mutex for the guard's scope.
class [[nodiscard]] Guard {
 public:
  struct Patient {};
  explicit Guard(Mutex& m) noexcept : m_(m) { m_.lock(); }
  Guard(Mutex& m, Patient) noexcept : m_(m) { m_.lock_patiently(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() { m_.unlock(); }

 private:
  Mutex& m_;
};

}  // namespace morvata
