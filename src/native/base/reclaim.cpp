// The reclamation domain of the module this copy of the base is linked into.
#include "reclaim.hpp"

#include <linux/membarrier.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

namespace morvata::reclaim {

Domain domain;
thread_local Record* thread_record = nullptr;

namespace {

// Short names for the domain's fields, which only this file touches.
std::atomic<Record*>& records = domain.records;
SpinLock& retire_lock = domain.retire_lock;
Retirable*& retired_head = domain.retired_head;
Retirable*& retired_tail = domain.retired_tail;
std::atomic<std::uint64_t>& global_epoch = domain.global_epoch;
bool& asymmetric_fences = domain.asymmetric_fences;

// Memory this thread retired and has not yet handed to the domain, newest
// first: the domain's lock (and the process-wide barrier before its scan,
// which interrupts every running thread of the process) is taken once per
// kLocalBatch retirements. 128 segments of 128 items: at most about 130 KB
// held back per thread.
constexpr unsigned kLocalBatch = 128;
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

long membarrier(int cmd) noexcept { return syscall(SYS_membarrier, cmd, 0, 0); }

// Registers the process for expedited barriers; whether it may use them.
bool register_membarrier() noexcept {
  long supported = membarrier(MEMBARRIER_CMD_QUERY);
  if (supported < 0 || !(supported & MEMBARRIER_CMD_PRIVATE_EXPEDITED)) return false;
  return membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
}

// The scanning side's fence: a process-wide barrier when sections use a
// compiler barrier only, else a plain seq-cst fence (paired with the
// sections' through `fence_word` under ThreadSanitizer: fence.hpp).
void heavy_barrier() noexcept {
  seq_cst_fence(domain.fence_word);
  if (asymmetric_fences && membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0) {
    // Sections rely on this barrier: a process that cannot have it has no
    // safe way to free their memory.
    std::fputs("morvata: the process-wide memory barrier failed\n", stderr);
    std::abort();
  }
}

}  // namespace

void wait_for_readers() noexcept {
  // Orders the caller's flag before the reads of the announcements.
  heavy_barrier();
  // Advance the epoch as a retirement would, once every open section has
  // announced the current one.
  std::uint64_t epoch;
  for (unsigned spins = 0;; ++spins) {
    {
      SpinGuard g(retire_lock);
      epoch = global_epoch.load(std::memory_order_relaxed);
      if (all_sections_in(epoch)) {
        global_epoch.store(epoch + 2, std::memory_order_seq_cst);
        break;
      }
    }
    if (spins % 64 == 63) sched_yield();
  }
  // Wait out every section that began before the advance, whatever epoch
  // it announced: one that read the epoch long ago may publish an older
  // value only now, and it may already be past the caller's flag. Sections
  // that began after the advance announce epoch + 3.
  for (Record* r = records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    for (unsigned spins = 0;; ++spins) {
      std::uint64_t a = r->announced.load(std::memory_order_seq_cst);
      if (a == 0 || a > epoch + 1) break;
      if (spins % 64 == 63) sched_yield();
    }
  }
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
  heavy_barrier();
  Retirable* ready = nullptr;
  {
    SpinGuard g(retire_lock);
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

// In the child of fork() only the forking thread exists. The interpreter
// stops every attached thread before it forks, and no thread detaches
// inside a section or under the lock, so when the fork came through
// os.fork() no other record is inside a section and the lock is free. The
// other threads' records are given back, so their announcements cannot hold
// the epoch, and their unflushed retirements are lost with them (a few
// segments each, never freed). A fork that did not stop the interpreter's
// threads may find the lock held mid-update: the retired list is then
// abandoned, not trusted, and the lock made fresh.
void after_fork_child() noexcept {
  // The child is a new process: its registration for expedited barriers
  // must be made again before any section of it can rely on them.
  if (asymmetric_fences && !register_membarrier()) {
    std::fputs("morvata: the process-wide memory barrier is not available after fork()\n", stderr);
    std::abort();
  }
  Record* own = thread_record;
  for (Record* r = records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    if (r == own) continue;
    r->announced.store(0, std::memory_order_relaxed);
    r->owned.store(false, std::memory_order_relaxed);
  }
  if (retire_lock.is_held()) {
    retired_head = retired_tail = nullptr;
    retire_lock.reset();
  }
}

// Registered once, when the module is loaded: a pthread_atfork handler runs
// in the child of every fork, whoever made it, before the child can run any
// channel operation; extension modules are never unloaded, so the handler
// stays valid for the life of the process.
[[maybe_unused]] const int fork_handler_registered = pthread_atfork(nullptr, nullptr, after_fork_child);

// Decided before the module's first section: the module is being loaded.
[[maybe_unused]] const bool asymmetric_decided = (asymmetric_fences = register_membarrier());

}  // namespace

}  // namespace morvata::reclaim
