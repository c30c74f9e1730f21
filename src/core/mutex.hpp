// Mutex: the core's one-byte lock, with a scoped guard.
//
// Taken by a compare-and-swap from 0 to 1; a contended lock is spun on,
// re-reading the byte, then waited for on a futex, detached from the
// interpreter. Two rules keep a fork() from inheriting a lock that no thread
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
#include "futex.hpp"
#include "python.hpp"

namespace morvata {

namespace mutex_detail {

// The words contended locks wait on, shared by address hash: an unlock bumps
// its word and wakes whoever waits there (a waiter for another lock that
// shares it just looks again).
struct alignas(64) ParkingWord {
  std::atomic<std::uint32_t> seq{0};
  // Threads that may be about to sleep or asleep on `seq`; cleared by the
  // unlock that wakes them all. Only ever too high (one wasted wake-up).
  std::atomic<std::uint32_t> sleepers{0};
};
inline ParkingWord parking_words[64];

inline ParkingWord& parking_word(const void* lock) noexcept {
  auto a = reinterpret_cast<std::uintptr_t>(lock);
  return parking_words[(a >> 6 ^ a >> 12) % 64];
}

// How many core locks the calling thread holds.
[[gnu::tls_model("initial-exec")]] inline thread_local unsigned locks_held = 0;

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
    if (state_.exchange(kFree, std::memory_order_seq_cst) == kContended) [[unlikely]] wake();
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
    mutex_detail::ParkingWord& word = mutex_detail::parking_word(this);
    for (;;) {
      // The word first: an unlock after this read bumps it, so the sleep
      // below cannot miss it.
      std::uint32_t seen = word.seq.load(std::memory_order_seq_cst);
      if (state_.exchange(kContended, std::memory_order_seq_cst) == kFree) return;
      if (mutex_detail::locks_held != 0 || PyThreadState_GetUnchecked() == nullptr) {
        sched_yield();  // holding another lock (or not a Python thread): never detach
        continue;
      }
      // Counted before the second look at the byte: an unlock that comes
      // after it sees the sleeper and bumps the word.
      word.sleepers.fetch_add(1, std::memory_order_seq_cst);
      if (state_.exchange(kContended, std::memory_order_seq_cst) == kFree) return;
      Py_BEGIN_ALLOW_THREADS futex::wait(word.seq, seen, nullptr);
      Py_END_ALLOW_THREADS
    }
  }

  // After an unlock that found the byte contended: wakes every sleeper on
  // the word with one system call, and none while nobody is counted, so a
  // holder that keeps the lock busy pays for one wake-up per sleep.
  void wake() noexcept {
    mutex_detail::ParkingWord& word = mutex_detail::parking_word(this);
    if (word.sleepers.load(std::memory_order_seq_cst) == 0 || word.sleepers.exchange(0) == 0) return;
    word.seq.fetch_add(1, std::memory_order_seq_cst);
    futex::wake(word.seq, INT32_MAX);
  }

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
