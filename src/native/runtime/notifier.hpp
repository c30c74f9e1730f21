// Notifier: the threads and coroutines waiting for one condition of a
// channel (an item to receive, or room to send).
//
// Threads park on the notifier's spot (parking.hpp): a waiter announces
// itself, checks its condition once more, then sleeps; a notification wakes
// one sleeper. Coroutines register a callback instead, which a notification
// pops and calls (it schedules the coroutine's wake-up on its loop); the
// callback count is read with the same seq-cst discipline as the spot's
// sleepers, so no coroutine's wake-up is lost either.
//
// A notification wakes one waiter of either kind, coroutines first; a waiter
// that was woken and then gives up without looking again must pass the
// wake-up on (notify_one), so that no waiter sleeps while what it waits for
// is there.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <utility>

#include "base/object_ref.hpp"
#include "base/parking.hpp"
#include "base/spin_lock.hpp"

namespace morvata::runtime {

class Notifier {
 public:
  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Where threads wait (park_until).
  ParkingSpot& spot() noexcept { return spot_; }

  // Registers a coroutine's wake-up callback; returns its token. May throw
  // std::bad_alloc, with nothing registered.
  std::uint64_t add_callback(ObjectRef callback) {
    std::uint64_t token;
    {
      SpinGuard g(lock_);
      token = ++last_token_;
      callbacks_.emplace_back(token, std::move(callback));
    }
    async_.fetch_add(1, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);  // before the caller's last check
    return token;
  }
  // Removes a registered callback; false if a notification took it first.
  bool remove_callback(std::uint64_t token) {
    ObjectRef dropped;  // released after the lock
    {
      SpinGuard g(lock_);
      for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
        if (it->first == token) {
          dropped = std::move(it->second);
          callbacks_.erase(it);
          async_.fetch_sub(1, std::memory_order_seq_cst);
          return true;
        }
      }
    }
    return false;
  }

  // Wakes one waiter, if there is one. Called after the condition was made
  // true (an item sent, room made) by a seq-cst claim on the channel, which
  // the waiters' last check reads seq-cst too: no fence is needed here.
  void notify_one() {
    if (!spot_.has_sleepers() && async_.load(std::memory_order_seq_cst) == 0) [[likely]]
      return;
    notify_slow(false);
  }
  // Wakes every waiter (the channel was closed).
  void notify_all() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    notify_slow(true);
  }

 private:
  [[gnu::noinline]] void notify_slow(bool all) {
    while (async_.load(std::memory_order_seq_cst) != 0) {
      ObjectRef callback;
      {
        SpinGuard g(lock_);
        if (callbacks_.empty()) break;
        callback = std::move(callbacks_.front().second);
        callbacks_.pop_front();
        async_.fetch_sub(1, std::memory_order_seq_cst);
      }
      // The callback schedules a wake-up on the waiter's loop. One that
      // fails (its loop is closed) woke nobody: the next waiter gets it.
      PyObject* result = PyObject_CallNoArgs(callback.get());
      if (result != nullptr) {
        Py_DECREF(result);
        if (!all) return;
      } else {
        PyErr_WriteUnraisable(callback.get());
      }
    }
    if (all) {
      spot_.wake_all();
    } else {
      spot_.wake_one();
    }
  }

  ParkingSpot spot_;                     // thread waiters
  std::atomic<std::uint32_t> async_{0};  // callbacks registered
  SpinLock lock_;                        // guards the two fields below
  std::uint64_t last_token_ = 0;
  std::deque<std::pair<std::uint64_t, ObjectRef>> callbacks_;  // oldest first
};

}  // namespace morvata::runtime
