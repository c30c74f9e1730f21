// The process-wide reclamation domain.
#include "reclaim.hpp"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

#include "mutex.hpp"

namespace morvata::reclaim {
namespace {

// Every record ever made, newest first. Records are never freed: a thread
// that exits gives its record back for the next thread to take.
std::atomic<Record*> records{nullptr};

// Retired memory waiting for two epoch advances, oldest first; guarded by
// `retire_lock`, which is held only for list steps and the record scan.
Mutex retire_lock;
Retirable* retired_head = nullptr;
Retirable* retired_tail = nullptr;

// Memory this thread retired and has not yet handed to the domain, newest
// first: the domain's lock is taken once per kLocalBatch retirements.
constexpr unsigned kLocalBatch = 16;
thread_local Retirable* local_retired = nullptr;
thread_local unsigned local_count = 0;

void flush_local() noexcept;

// Hands over what the thread still holds and gives its record back when the
// thread exits.
struct ThreadExit {
  ~ThreadExit() {
    flush_local();
    if (Record* r = thread_record) {
      thread_record = nullptr;
      r->announced.store(0, std::memory_order_release);
      r->owned.store(false, std::memory_order_release);
    }
  }
};

// Whether every open section announced `epoch`; called with retire_lock held.
bool all_sections_in(std::uint64_t epoch) noexcept {
  for (Record* r = records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    std::uint64_t a = r->announced.load(std::memory_order_seq_cst);
    if (a != 0 && a != epoch + 1) return false;
  }
  return true;
}

}  // namespace

Record* register_thread() noexcept {
  static thread_local ThreadExit exit_hook;
  (void)exit_hook;  // touching it arms its destructor for this thread
  Record* r = records.load(std::memory_order_acquire);
  for (; r != nullptr; r = r->next) {
    bool free = false;
    if (r->owned.compare_exchange_strong(free, true, std::memory_order_acquire)) break;
  }
  if (r == nullptr) {
    r = new (std::nothrow) Record;
    if (r == nullptr) {
      std::fputs("morvata: out of memory for a thread's reclamation record\n", stderr);
      std::abort();
    }
    r->owned.store(true, std::memory_order_relaxed);
    Record* head = records.load(std::memory_order_relaxed);
    do {
      r->next = head;
    } while (!records.compare_exchange_weak(head, r, std::memory_order_release, std::memory_order_relaxed));
  }
  thread_record = r;
  return r;
}

void retire(Retirable* item, void (*free_fn)(Retirable*)) noexcept {
  item->free_ = free_fn;
  item->retired_next = local_retired;
  local_retired = item;
  if (++local_count >= kLocalBatch) flush_local();
}

namespace {

// Moves the thread's retired memory to the domain, stamped with the current
// epoch (no earlier than when it was retired, so never freed too soon), and
// frees what two advances have made safe.
void flush_local() noexcept {
  Retirable* batch = std::exchange(local_retired, nullptr);
  local_count = 0;
  if (batch == nullptr) return;
  // Orders the callers' unlinking before the scan of the announcements.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  Retirable* ready = nullptr;
  {
    Guard g(retire_lock);
    std::uint64_t epoch = global_epoch.load(std::memory_order_relaxed);
    Retirable* last = batch;
    for (Retirable* r = batch; r != nullptr; r = r->retired_next) {
      r->retired_epoch = epoch;
      last = r;
    }
    (retired_tail ? retired_tail->retired_next : retired_head) = batch;
    retired_tail = last;
    if (all_sections_in(epoch)) {
      epoch += 2;
      global_epoch.store(epoch, std::memory_order_seq_cst);
    }
    // Whatever was retired two advances ago can no longer be seen.
    Retirable** link = &retired_head;
    while (*link != nullptr && (*link)->retired_epoch + 4 <= epoch) link = &(*link)->retired_next;
    if (link != &retired_head) {
      ready = retired_head;
      retired_head = *link;
      *link = nullptr;
      if (retired_head == nullptr) retired_tail = nullptr;
    }
  }
  while (ready != nullptr) {
    Retirable* next = ready->retired_next;
    ready->free_(ready);
    ready = next;
  }
}

}  // namespace

}  // namespace morvata::reclaim
