// Futex waits and wakes on a 32-bit atomic word (Linux), for threads that
// sleep detached from the interpreter without any of its locks.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <ctime>

namespace morvata::futex {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

// How a wait ended: woken (or the word had already changed), timed out, or
// interrupted by a signal.
enum class Wake : unsigned char { Woken, TimedOut, Interrupted };

// Sleeps while `*word == expected`, at most until `deadline` on the
// monotonic clock (null: no limit). Spurious returns are possible; callers
// re-check the word. Must be called with the thread detached.
inline Wake wait(std::atomic<std::uint32_t>& word, std::uint32_t expected, const timespec* deadline) noexcept {
  long rc = syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, expected, deadline,
                    nullptr, FUTEX_BITSET_MATCH_ANY);
  if (rc == 0) return Wake::Woken;
  if (errno == ETIMEDOUT) return Wake::TimedOut;
  if (errno == EINTR) return Wake::Interrupted;
  return Wake::Woken;  // EAGAIN: the word had changed
}

// Wakes up to `count` threads sleeping on `word`.
inline void wake(std::atomic<std::uint32_t>& word, int count) noexcept {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// The monotonic time `seconds` from now.
inline timespec deadline_after(double seconds) noexcept {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  double whole = std::floor(seconds);
  long nanos = now.tv_nsec + static_cast<long>((seconds - whole) * 1e9);
  timespec d;
  d.tv_sec = now.tv_sec + static_cast<time_t>(whole) + nanos / 1000000000L;
  d.tv_nsec = nanos % 1000000000L;
  return d;
}

}  // namespace morvata::futex
