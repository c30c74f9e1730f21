// Seq-cst fences in a form ThreadSanitizer follows.
//
// Every seq-cst fence of this code orders a thread's write before its later
// reads, against another thread that does the same the other way round (a
// producer publishes work, then reads whether a worker is idle; the worker
// counts itself idle, then looks for work): of the two, at least one sees
// the other's write. gcc's ThreadSanitizer does not instrument
// std::atomic_thread_fence (its -Wtsan warning): the fence still runs, but
// the sanitizer learns nothing from it.
//
// Under the sanitizer a fence is instead a seq-cst read-modify-write (that
// changes nothing) of each atomic word the caller names, words that the
// other side changes by seq-cst read-modify-writes as well (a count both
// sides update, or a word kept for the purpose). Two read-modify-writes of
// one word are ordered in its modification order, and the later reads the
// value of the earlier (or of a read-modify-write after it), so the earlier
// synchronizes with the later: whichever thread comes first, its write
// happens before the other's reads. That is the fence's guarantee, as a
// happens-before edge that the sanitizer follows. A locked read-modify-write
// is a full barrier on the processors this runs on (x86-64, arm64), so the
// instrumented build keeps the ordering on the hardware too. The release
// build keeps the fence, which writes no line that other threads read.
#pragma once

#include <atomic>

namespace morvata {

// A seq-cst fence; under ThreadSanitizer a seq-cst read-modify-write of
// each of `words` (see above).
template <class... Words>
[[gnu::always_inline]] inline void seq_cst_fence([[maybe_unused]] Words&... words) noexcept {
#if defined(__SANITIZE_THREAD__)
  (words.fetch_add(0, std::memory_order_seq_cst), ...);
#else
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// A seq-cst load of `word` whose side of such a pairing needs no fence in
// the release build: the write before it is a seq-cst operation, and the
// other side's fence orders its own write before its reads. Under
// ThreadSanitizer it is a read-modify-write too, so that the pairing is
// one of two read-modify-writes of `word` there as well.
template <class T>
[[gnu::always_inline]] inline T paired_load(std::atomic<T>& word) noexcept {
#if defined(__SANITIZE_THREAD__)
  return word.fetch_add(0, std::memory_order_seq_cst);
#else
  return word.load(std::memory_order_seq_cst);
#endif
}

}  // namespace morvata
