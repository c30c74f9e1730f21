// Mutex: the interpreter's one-byte PyMutex (spins, then parks the thread
// detached from the interpreter), with a scoped guard.
#pragma once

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

 private:
  PyMutex m_{};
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
