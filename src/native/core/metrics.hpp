// AtomicMetrics: six per-worker counters, each in its own 64-byte line.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/errors.hpp"

namespace morvata {

// One counter on a line of its own, so workers updating their own counters
// never write to a shared line.
struct alignas(64) CounterSlot {
  std::atomic<std::uint64_t> value{0};
};
static_assert(sizeof(CounterSlot) == 64);

// The record of an AtomicMetrics object. Needs no lock: every change is one
// relaxed atomic operation on one counter, and no counter publishes other data.
// Arithmetic wraps modulo 2**64; indexes at or above num_threads are ignored.
class AtomicMetrics {
 public:
  enum Kind : unsigned { Active, Completed, GlobalPull, Park, InjectionQueueDepth, RemoteSchedule, kKinds };

  // Fails with the internal failure "capacity overflow" above 2**57 - 1 workers.
  static Result<std::unique_ptr<AtomicMetrics>> create(std::uint64_t num_threads);

  template <Kind K>
  Status inc(std::uint64_t index) {
    add(K, index);
    return ok();
  }
  template <Kind K>
  Result<std::uint64_t> get(std::uint64_t index) const {
    const CounterSlot* s = slot(K, index);
    return s ? s->value.load(std::memory_order_relaxed) : 0;
  }
  Status dec_active(std::uint64_t index);
  Status set_injection_queue_depth(std::uint64_t index, std::uint64_t depth) {
    store(InjectionQueueDepth, index, depth);
    return ok();
  }

  // The operations a pool records with; out-of-range indexes change nothing.
  void add(Kind kind, std::uint64_t index) noexcept {
    if (CounterSlot* s = slot(kind, index)) s->value.fetch_add(1, std::memory_order_relaxed);
  }
  void store(Kind kind, std::uint64_t index, std::uint64_t value) noexcept {
    if (CounterSlot* s = slot(kind, index)) s->value.store(value, std::memory_order_relaxed);
  }

 private:
  explicit AtomicMetrics(std::uint64_t n) : n_(n) {}
  CounterSlot* slot(Kind kind, std::uint64_t index) const noexcept {
    return index < n_ ? &counters_[kind][index] : nullptr;
  }

  std::uint64_t n_;                                  // fixed at construction
  std::unique_ptr<CounterSlot[]> counters_[kKinds];  // each exactly n_ slots (null when n_ is 0)
};

}  // namespace morvata
