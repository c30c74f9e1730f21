// Epoch-based reclamation: memory that threads read without a lock (the
// channel's segments) is freed only once no thread can still be reading it.
//
// A thread reads such memory only inside a ReadSection, which announces the
// global epoch it started in. Memory unlinked from every shared root is
// retired with the epoch of its retirement; the epoch advances only when
// every open section has announced the current one, so after two advances
// no section that could have seen the memory is still open, and it is freed.
// Sections are short (a few steps of a channel operation, never Python code),
// so the epoch keeps moving.
//
// Scope: one domain per extension module. Each module links its own copy of
// the base library, and the domain's globals (`domain`, `thread_record`) are
// declared module-local and defined once, in reclaim.cpp, so each module has
// exactly one domain and no two modules share any part of one. That is enough:
// a channel's segments are only ever read and retired by the code of the
// module that made the channel. Each thread owns one record per domain, made
// on its first section and handed to a later thread when it exits.
#pragma once

#include <atomic>
#include <cstdint>

#include "fence.hpp"
#include "module_local.hpp"
#include "spin_lock.hpp"

namespace morvata::reclaim {

// Something that can be retired: the domain chains it through these fields,
// which its owner never touches, and calls `free_` when it is safe.
struct Retirable {
  Retirable* retired_next = nullptr;
  std::uint64_t retired_epoch = 0;
  void (*free_)(Retirable*) = nullptr;
};

// A thread's announcement. `announced` is 0 outside a section, else the
// epoch the section started in plus one (epochs are even). Written only by
// the owning thread, read by retiring threads.
struct alignas(64) Record {
  std::atomic<std::uint64_t> announced{0};
  std::atomic<bool> owned{false};  // held by a live thread
  Record* next = nullptr;          // the domain's list; fixed once published
};

// The domain's shared state.
struct Domain {
  // The global epoch, always even; advanced under `retire_lock`.
  alignas(64) std::atomic<std::uint64_t> global_epoch{0};
  // Whether the process-wide barrier (Linux membarrier) stands in for the
  // fence of every read section: then a section orders its announcement
  // before its reads with a compiler barrier only, and each thread that
  // scans the announcements first makes every running thread of the process
  // execute a full barrier. Scans are rare (a retirement batch, a channel's
  // close); sections run on every operation. Decided when the module is
  // loaded, before any section can run, and never changed after.
  bool asymmetric_fences = false;
  // What the fences of both sides read-modify-write instead under
  // ThreadSanitizer (fence.hpp); never otherwise touched.
  std::atomic<std::uint32_t> fence_word{0};
  // Every record ever made, newest first. Records are never freed: a thread
  // that exits gives its record back for the next thread to take.
  std::atomic<Record*> records{nullptr};
  // Taken inside read sections (a receive retires the segment it leaves), so
  // it never detaches its thread from the interpreter: a thread parked
  // detached inside a section would not hold up the interpreter's
  // stop-the-world before fork(), and the child would inherit its
  // announcement and a lock that no thread of the child will release. Held
  // only for list steps and one scan of the records; guards the two below.
  alignas(64) SpinLock retire_lock;
  // Retired memory waiting for two epoch advances, oldest first.
  Retirable* retired_head = nullptr;
  Retirable* retired_tail = nullptr;
};

// This module's domain (reclaim.cpp).
MORVATA_MODULE_LOCAL extern Domain domain;

// The calling thread's record in this module's domain, or null before its
// first section. Read on every channel operation, so it uses the
// initial-exec model: one load from the thread pointer instead of a call
// into the dynamic loader. Its 8 bytes come from the static TLS space the
// loader keeps for modules opened later.
MORVATA_MODULE_LOCAL [[gnu::tls_model("initial-exec")]] extern thread_local Record* thread_record;

// Gives the calling thread a record, reused or new. Never fails: a thread
// that cannot get one aborts the process, since nothing could be reclaimed
// safely without it.
MORVATA_MODULE_LOCAL Record* register_thread() noexcept;

// Retires `r`: `free_fn` runs once every section that may still read it has
// ended. The calling thread keeps it with the next few it retires (or until
// it exits) and hands them to the domain together, which frees them on a
// later handover by any thread. Called after `r` was unlinked from every
// shared root, inside or outside a section.
MORVATA_MODULE_LOCAL void retire(Retirable* r, void (*free_fn)(Retirable*)) noexcept;

// Returns once every read section that was open when it was called has
// ended (sections opened later may still be running). An owner that sets a
// flag and then calls this knows that every operation either saw the flag
// or was over by the time this returns: a section reads shared state only
// after its announcement and a fence. Called outside any section.
MORVATA_MODULE_LOCAL void wait_for_readers() noexcept;

// A scope in which the calling thread may read retirable memory reached
// from shared roots. Not re-entrant.
class [[nodiscard]] ReadSection {
 public:
  ReadSection() noexcept {
    Record* r = thread_record;
    if (r == nullptr) [[unlikely]]
      r = register_thread();
    record_ = r;
    // Acquire: having seen an epoch, the section also sees every unlinking
    // that came before it was reached. The fence orders the announcement
    // before this thread's loads of any root; the retiring side fences
    // between its unlinking and its scan (heavy_barrier), so either the scan
    // sees this section or the section sees the unlinking.
    r->announced.store(domain.global_epoch.load(std::memory_order_acquire) + 1, std::memory_order_relaxed);
    if (domain.asymmetric_fences) [[likely]] {
      std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
      seq_cst_fence(domain.fence_word);
    }
  }
  ~ReadSection() { record_->announced.store(0, std::memory_order_release); }
  ReadSection(const ReadSection&) = delete;
  ReadSection& operator=(const ReadSection&) = delete;

 private:
  Record* record_;
};

}  // namespace morvata::reclaim
