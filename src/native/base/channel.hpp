// The lock-free channel (make_channel, its Sender and Receiver ends on a
// shared channel_detail::Core): a first-in first-out channel of Python object
// references for any number of sending and receiving threads, bounded or
// unbounded, with no lock: every send and receive is a few atomic steps.
//
// Items live at positions 0, 1, 2, ... in a chain of fixed-size segments,
// allocated as items arrive, so a channel reserves nothing for its capacity
// in advance. A sender claims the next position by moving the shared tail
// past it (an increment on an unbounded channel, a compare-and-swap that
// checks the bound on a bounded one), then writes its item into the
// position's slot; a receiver takes the item at the head once it is
// written, by moving the shared head past it. The claims give one order,
// first in first out, for all threads.
//
// Each side's atomic read-modify-writes stay on lines the other side does
// not read on its common path: the tail line is the senders', the head line
// the receivers'. What crosses over is the slot itself, written with a plain
// store, the head, which senders of a bounded channel read only when it
// looks full, and the tail, which receivers read only when the head slot is
// empty.
//
// A slot is written once. Between a sender's claim and its write the slot
// is still empty (and, rarely, its segment not yet linked); a receiver that
// meets it there waits those few steps out, so that Empty always means that
// no send has claimed the head position.
//
// Segments that every receiver has left are freed through the reclamation
// domain (reclaim.hpp), since a slow thread may still be reading one.
//
// The claims (of a position by a sender, of the head by a receiver) and the
// reads that decide empty or full are sequentially consistent, which costs
// nothing on x86: an owner that keeps a seq-cst count of sleeping waiters
// can then read it right after an operation, with no fence, and either see
// a waiter that announced itself or have the waiter's check see the claim.
//
// No Python object is ever released inside the channel: a refused item is
// handed back to the caller, and a received one passes to it, returned by
// value so that no call can drop an object it overwrites.
//
// Segments are allocated through the interpreter's raw allocator, which any
// thread may call; a send that cannot get its segment is refused before its
// claim with std::bad_alloc, and the channel stays as it was.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

#include "cpu_relax.hpp"
#include "object_ref.hpp"
#include "python.hpp"
#include "reclaim.hpp"

namespace morvata {

enum class SendStatus : unsigned char { Sent, Full, Disconnected };
enum class RecvStatus : unsigned char { Item, Empty, Disconnected };

// What a send gives back: the status and, unless sent, the item itself.
struct SendResult {
  SendStatus status;
  ObjectRef item;
};

// What a receive gives back: the status and, for Item, the item itself.
struct RecvResult {
  RecvStatus status;
  ObjectRef item;
};

namespace channel_detail {

class Core {
  static constexpr std::uint64_t kSlots = 128;  // items per segment, a power of two

 public:
  explicit Core(std::uint64_t capacity) noexcept : capacity_(capacity) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Releases every item still queued, oldest first, and frees the segments
  // not yet retired. No other thread may be using the channel.
  ~Core() {
    std::uint64_t pos = head_.load(std::memory_order_acquire);
    const std::uint64_t end = tail_.load(std::memory_order_acquire);
    Segment* seg = resolve(head_seg_);
    while (seg != nullptr) {
      for (; pos < end && pos < seg->first + kSlots; ++pos) {
        ObjectRef::steal(seg->slot(pos).load(std::memory_order_acquire)).reset();
      }
      pos = std::max(pos, seg->first + kSlots);
      Segment::destroy(std::exchange(seg, seg->next.load(std::memory_order_acquire)));
    }
  }

  [[gnu::always_inline]] SendResult try_send(ObjectRef item) {
    reclaim::ReadSection section;
    // The owner of the channel serialises disconnection with its sends, so a
    // send that passes this test lands before any receiver sees the flag.
    if (disconnected_.load(std::memory_order_acquire)) return {SendStatus::Disconnected, std::move(item)};
    if (capacity_ == 0) return send_unbounded(std::move(item));
    // Bounded: the claim is a compare-and-swap, so that the bound is checked
    // for the very position taken.
    std::uint64_t t = tail_.load(std::memory_order_relaxed);
    Backoff backoff;
    for (;;) {
      if (looks_full(t) && is_full(t)) return {SendStatus::Full, std::move(item)};
      // The segment comes before the claim: once a position is claimed,
      // nothing may keep its item from being written.
      Segment* seg = segment_for_send(t);
      if (seg->first > t) {  // t is behind: its segment is full and the senders left it
        t = tail_.load(std::memory_order_relaxed);
        continue;
      }
      if (tail_.compare_exchange_weak(t, t + 1, std::memory_order_seq_cst, std::memory_order_relaxed)) {
        seg->slot(t).store(item.release(), std::memory_order_release);
        return {SendStatus::Sent, {}};
      }
      backoff.pause();
    }
  }

  [[gnu::always_inline]] RecvResult try_recv() {
    reclaim::ReadSection section;
    // Read before the slot: every send that lands before the flag is set is
    // then seen below, so Disconnected is only reported once it is empty.
    bool disconnected = disconnected_.load(std::memory_order_acquire);
    std::uint64_t h = head_.load(std::memory_order_acquire);
    Backoff backoff;
    for (;;) {
      Segment* seg = segment_for_recv(h);
      if (seg != nullptr && seg->first > h) {  // the head moved on since h was read
        h = head_.load(std::memory_order_acquire);
        continue;
      }
      PyObject* obj = seg != nullptr ? seg->slot(h).load(std::memory_order_acquire) : nullptr;
      if (obj == nullptr) {
        // Empty only if no sender has claimed h yet. One that has is a few
        // steps from writing it (or, rarely, from linking its segment), and
        // answering Empty meanwhile would hide the items of sends that
        // claimed later positions and have returned.
        if (tail_.load(std::memory_order_seq_cst) <= h) {
          return {disconnected ? RecvStatus::Disconnected : RecvStatus::Empty, {}};
        }
        if (seg == nullptr) {
          backoff.pause();
          continue;
        }
        obj = wait_for(seg->slot(h));
      }
      // A slot never changes once written, so whoever moves the head past h
      // owns the item read from it.
      if (head_.compare_exchange_weak(h, h + 1, std::memory_order_seq_cst, std::memory_order_acquire)) {
        return {RecvStatus::Item, ObjectRef::steal(obj)};
      }
      backoff.pause();
    }
  }

  // Whether the item at the head has been written: a hint for a receiver
  // that polls an empty channel. It reads the head, its segment and its
  // slot, never the tail: a poll then holds no line that a send writes on
  // its common path but the slot the next send fills, which that send
  // needs anyway. A send between its claim and its write reads as no item,
  // and an item taken meanwhile by another receiver as one: only try_recv
  // tells an empty channel from a busy one.
  bool head_written() const noexcept {
    reclaim::ReadSection section;
    const std::uint64_t h = head_.load(std::memory_order_acquire);
    Segment* seg = resolve(head_seg_);
    // The head's segment is not the root's yet (the head just crossed
    // into the next one): say yes, and let try_recv move the root.
    if (seg == nullptr || h - seg->first >= kSlots) return seg != nullptr;
    return seg->slot(h).load(std::memory_order_acquire) != nullptr;
  }

  // The most items one try_recv_many takes.
  static constexpr std::uint64_t kMaxMany = 2 * kSlots;

  // Receives up to min(limit(queued), kMaxMany) items, oldest first, as one
  // contiguous run of the channel's order, handing each to `sink`. `limit`
  // sees the number queued at the claim; neither may fail or run Python
  // code. Returns how many were received.
  template <class Limit, class Sink>
  std::uint64_t try_recv_many(Limit&& limit, Sink&& sink) {
    reclaim::ReadSection section;
    std::uint64_t h = head_.load(std::memory_order_acquire);
    std::uint64_t count;
    Segment* seg;
    Backoff backoff;
    for (;;) {
      std::uint64_t queued = tail_.load(std::memory_order_seq_cst) - h;
      if (queued == 0) return 0;
      // Found before the claim: once the head has moved on, later receivers
      // may take the segment off the root, though it stays readable for the
      // rest of the section.
      seg = segment_for_recv(h);
      if (seg == nullptr) {  // claimed by a sender that is linking the segment after its claim
        backoff.pause();
        continue;
      }
      if (seg->first > h) {
        h = head_.load(std::memory_order_acquire);
        continue;
      }
      count = std::min({limit(queued), kMaxMany, queued});
      if (count == 0) return 0;
      if (head_.compare_exchange_weak(h, h + count, std::memory_order_seq_cst, std::memory_order_acquire)) break;
    }
    // The run [h, h + count) is this call's alone. Its senders have claimed
    // every position in it; one still between its claim and its write is a
    // few steps from done.
    for (std::uint64_t pos = h, end = h + count; pos < end;) {
      if (pos == seg->first + kSlots) seg = wait_for(seg->next);
      for (std::uint64_t stop = std::min(end, seg->first + kSlots); pos < stop; ++pos) {
        std::atomic<PyObject*>& slot = seg->slot(pos);
        PyObject* obj = slot.load(std::memory_order_acquire);
        if (obj == nullptr) [[unlikely]]
          obj = wait_for(slot);
        sink(ObjectRef::steal(obj));
      }
    }
    return count;
  }

  // The number of items queued at some instant during the call, counting
  // sends that have claimed their position and are about to write it; never
  // more than the bound. The head is read on both sides of the tail: if it
  // did not move, tail - head was the count when the tail was read. A
  // reader that keeps losing that race to receivers takes the last pair,
  // which can only overstate the count, so it is clamped to the bound.
  std::uint64_t len() const noexcept {
    std::uint64_t h = head_.load(std::memory_order_acquire);
    std::uint64_t count = 0;
    for (int tries = 0; tries < kLenTries; ++tries) {
      const std::uint64_t t = tail_.load(std::memory_order_seq_cst);
      const std::uint64_t again = head_.load(std::memory_order_seq_cst);
      count = t - h;  // the head never passes the tail, and h was read first
      if (again == h) break;
      h = again;
    }
    return capacity_ != 0 ? std::min(count, capacity_) : count;
  }

  bool is_disconnected() const noexcept { return disconnected_.load(std::memory_order_acquire); }

  void disconnect() noexcept { disconnected_.store(true, std::memory_order_release); }

  // Drops one of the two ends; the second one frees the channel.
  static void drop_end(Core* core) {
    core->disconnect();
    if (core->ends_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete core;
  }

 private:
  // Positions [first, first + kSlots). `next` is set once, by the first
  // sender to link the following segment (ahead of need or on need).
  struct Segment : reclaim::Retirable {
    explicit Segment(std::uint64_t first_position) noexcept : first(first_position) {}

    // A new segment from the raw allocator, or null when memory runs out.
    static Segment* try_create(std::uint64_t first_position) noexcept {
      void* mem = PyMem_RawMalloc(sizeof(Segment));
      return mem != nullptr ? new (mem) Segment(first_position) : nullptr;
    }
    // The same, for a caller that refuses its operation when memory runs out.
    static Segment* create(std::uint64_t first_position) {
      if (Segment* seg = try_create(first_position)) return seg;
      throw std::bad_alloc();
    }
    static void destroy(Segment* seg) noexcept {
      seg->~Segment();
      PyMem_RawFree(seg);
    }

    const std::uint64_t first;
    std::atomic<Segment*> next{nullptr};
    // Null until written, then the item's owned reference, which stays in
    // the slot after it is received: the head position says which are queued.
    std::atomic<PyObject*> slots[kSlots] = {};

    // The slot of position `pos`, which must be in this segment. Consecutive
    // positions are a line's width apart (16 rows of 8 slots, taken in
    // turn), so senders writing neighbouring positions at once, and the
    // receivers reading them, do not fight over one line.
    std::atomic<PyObject*>& slot(std::uint64_t pos) noexcept {
      std::uint64_t i = pos - first;
      return slots[((i % kLines) * kPerLine) | (i / kLines)];
    }
    static constexpr std::uint64_t kPerLine = 64 / sizeof(PyObject*);
    static constexpr std::uint64_t kLines = kSlots / kPerLine;
    static_assert(kLines * kPerLine == kSlots && (kSlots & (kSlots - 1)) == 0);
  };

  static void free_segment(reclaim::Retirable* r) noexcept { Segment::destroy(static_cast<Segment*>(r)); }

  // A root's segment: a null root stands for the first segment, itself null
  // until the first send.
  Segment* resolve(const std::atomic<Segment*>& root) const noexcept {
    Segment* seg = root.load(std::memory_order_acquire);
    return seg != nullptr ? seg : first_.load(std::memory_order_acquire);
  }

  // Unbounded: positions are claimed by an increment, which never has to be
  // retried however many senders there are. The segment search starts from
  // the tail root as read before the claim, which cannot be past the
  // position claimed after it. Called inside a read section.
  //
  // A claimed position must be written, so the segment it lands in has to
  // exist by then. The sender of a segment's middle position links the next
  // one ahead of need; if that allocation fails, the segment is noted in
  // ahead_missing_ and sends take the checked path, which makes the segment
  // before its claim and refuses the item when it cannot.
  SendResult send_unbounded(ObjectRef item) {
    if (ahead_missing_.load(std::memory_order_relaxed) != nullptr) [[unlikely]] {
      return send_unbounded_checked(std::move(item));
    }
    Segment* seg = tail_seg_.load(std::memory_order_acquire);
    if (seg == nullptr) [[unlikely]]
      seg = first_segment();
    const std::uint64_t t = tail_.fetch_add(1, std::memory_order_seq_cst);
    while (t - seg->first >= kSlots) [[unlikely]]
      seg = advance_after_claim(seg);
    seg->slot(t).store(item.release(), std::memory_order_release);
    if (t - seg->first == kSlots / 2 && seg->next.load(std::memory_order_acquire) == nullptr) [[unlikely]] {
      link_ahead(seg);
    }
    return {SendStatus::Sent, {}};
  }

  // An unbounded send while a segment's look-ahead link is missing: the
  // claim is a compare-and-swap, made only once the segment it lands in and
  // the one after it (past the middle) exist, so running out of memory
  // refuses the send with std::bad_alloc and nothing claimed.
  [[gnu::noinline]] SendResult send_unbounded_checked(ObjectRef item) {
    std::uint64_t t = tail_.load(std::memory_order_relaxed);
    Backoff backoff;
    for (;;) {
      Segment* seg = segment_for_send(t);
      if (seg->first > t) {
        t = tail_.load(std::memory_order_relaxed);
        continue;
      }
      if (t - seg->first >= kSlots / 2 && seg->next.load(std::memory_order_acquire) == nullptr) {
        link_next(seg, Segment::create(seg->first + kSlots));
      }
      if (tail_.compare_exchange_weak(t, t + 1, std::memory_order_seq_cst, std::memory_order_relaxed)) {
        seg->slot(t).store(item.release(), std::memory_order_release);
        return {SendStatus::Sent, {}};
      }
      backoff.pause();
    }
  }

  // Links a segment after `seg` ahead of need; on failure notes `seg` so
  // that later sends make sure of the link before they claim.
  void link_ahead(Segment* seg) noexcept {
    if (Segment* fresh = Segment::try_create(seg->first + kSlots)) {
      link_next(seg, fresh);
    } else {
      ahead_missing_.store(seg, std::memory_order_relaxed);
    }
  }

  // The segment after `seg`, for a sender that claimed a position past it
  // on the fast path: made here if no sender has linked it yet. Reached only
  // when more senders than half a segment claimed positions between one
  // sender's look at ahead_missing_ and its claim while the look-ahead link
  // was failing. The claim cannot be turned back, so a failed allocation is
  // retried (other senders may link it meanwhile) until memory is found.
  Segment* advance_after_claim(Segment* seg) noexcept {
    Segment* next = seg->next.load(std::memory_order_acquire);
    while (next == nullptr) [[unlikely]] {
      if (Segment* fresh = Segment::try_create(seg->first + kSlots)) {
        next = link_next(seg, fresh);
        break;
      }
      sched_yield();
      next = seg->next.load(std::memory_order_acquire);
    }
    // Moved before anything is written in `next` (see segment_for_send).
    Segment* expected = seg;
    tail_seg_.compare_exchange_strong(expected, next, std::memory_order_acq_rel, std::memory_order_relaxed);
    return next;
  }

  // Links `fresh` after `seg` unless another sender linked one first, which
  // then wins and `fresh` is freed. Returns the segment after `seg`. A
  // missing look-ahead link noted for `seg` is no longer missing.
  Segment* link_next(Segment* seg, Segment* fresh) noexcept {
    Segment* next = nullptr;
    if (seg->next.compare_exchange_strong(next, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
      next = fresh;
    } else {
      Segment::destroy(fresh);
    }
    Segment* noted = seg;
    ahead_missing_.compare_exchange_strong(noted, nullptr, std::memory_order_relaxed, std::memory_order_relaxed);
    return next;
  }

  // Whether position t is at least `capacity` past the last head seen; a
  // stale head only makes the channel look fuller than it is.
  bool looks_full(std::uint64_t t) const noexcept {
    std::uint64_t h = head_seen_.load(std::memory_order_relaxed);
    return t >= h && t - h >= capacity_;
  }

  // Whether a send at position t would exceed the bound, by the current head.
  // Senders that find the channel full tend to ask again at once; pausing
  // before reading the head keeps them from pulling the receivers' line away
  // between every two receives.
  bool is_full(std::uint64_t t) noexcept {
    for (int i = 0; i < kFullPause; ++i) cpu_relax();
    std::uint64_t h = head_.load(std::memory_order_seq_cst);
    head_seen_.store(h, std::memory_order_relaxed);
    return t >= h && t - h >= capacity_;
  }

  // The segment holding position t, made and linked if need be, or a later
  // one if t is behind the tail root. The tail root is moved onto a segment
  // before any item is written in it, so a segment the receivers leave is
  // no longer reachable from either root.
  Segment* segment_for_send(std::uint64_t t) {
    Segment* raw = tail_seg_.load(std::memory_order_acquire);
    if (raw != nullptr && t - raw->first < kSlots) [[likely]]
      return raw;
    const std::uint64_t want = t - t % kSlots;
    Segment* seg = raw != nullptr ? raw : first_segment();
    while (seg->first < want) {
      Segment* next = seg->next.load(std::memory_order_acquire);
      if (next == nullptr) next = link_next(seg, Segment::create(seg->first + kSlots));
      if (tail_seg_.compare_exchange_strong(raw, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
        raw = next;
      }
      seg = raw != nullptr ? raw : first_segment();
    }
    // The tail root only moves to a segment some sender needed for a
    // position it had read from the tail, so the tail has reached the start
    // of the segment returned.
    return seg;
  }

  // The first segment, made by the first send; also points the tail root at
  // it before anything is written there.
  Segment* first_segment() {
    Segment* seg = first_.load(std::memory_order_acquire);
    if (seg == nullptr) {
      Segment* fresh = Segment::create(0);
      if (first_.compare_exchange_strong(seg, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
        seg = fresh;
      } else {
        Segment::destroy(fresh);
      }
    }
    Segment* none = nullptr;
    tail_seg_.compare_exchange_strong(none, seg, std::memory_order_acq_rel, std::memory_order_acquire);
    return seg;
  }

  // The segment holding position h, which the head has reached, or null if
  // that segment is not linked yet. Segments every receiver has left are
  // unlinked from both roots and retired on the way. The result starts
  // after h if the head has moved on since h was read.
  Segment* segment_for_recv(std::uint64_t h) noexcept {
    Segment* raw = head_seg_.load(std::memory_order_acquire);
    if (raw != nullptr && h - raw->first < kSlots) [[likely]]
      return raw;
    const std::uint64_t want = h - h % kSlots;
    Segment* seg = raw != nullptr ? raw : first_.load(std::memory_order_acquire);
    while (seg != nullptr && seg->first < want) {
      Segment* next = seg->next.load(std::memory_order_acquire);
      if (next == nullptr) return nullptr;
      // The head is past every position of `seg`, so the senders have moved
      // on too; make sure their root has, then take the segment off ours.
      Segment* expected = seg;
      tail_seg_.compare_exchange_strong(expected, next, std::memory_order_acq_rel, std::memory_order_relaxed);
      if (head_seg_.compare_exchange_strong(raw, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
        reclaim::retire(seg, free_segment);
        raw = next;
      }
      seg = raw != nullptr ? raw : first_.load(std::memory_order_acquire);
    }
    return seg;
  }

  // The value of `link` once it is set: a claimed slot's item or the
  // segment after one holding claimed positions, which their sender is a
  // few steps from writing. A sender descheduled between its steps is
  // yielded to.
  template <class T>
  static T* wait_for(std::atomic<T*>& link) noexcept {
    for (int spins = 0;; ++spins) {
      if (T* value = link.load(std::memory_order_acquire)) return value;
      if (spins < kSpinsBeforeYield) {
        cpu_relax();
      } else {
        sched_yield();
      }
    }
  }

  static constexpr int kSpinsBeforeYield = 64;
  static constexpr int kLenTries = 8;
  static constexpr int kFullPause = 16;

  // After a lost race for a position: waits a little longer each time, so
  // that threads contending for one line take turns instead of passing it
  // back and forth for nothing.
  class Backoff {
   public:
    void pause() noexcept {
      for (unsigned i = 0; i < spins_; ++i) cpu_relax();
      if (spins_ < kMaxSpins) spins_ *= 2;
    }

   private:
    static constexpr unsigned kMaxSpins = 64;
    unsigned spins_ = 1;
  };

  // Sender side, one cache line: written by every send.
  alignas(64) std::atomic<std::uint64_t> tail_{0};  // positions below are claimed; written once claimed
  std::atomic<Segment*> tail_seg_{nullptr};         // segment of the tail, or null for the first one
  std::atomic<std::uint64_t> head_seen_{0};         // a past value of head_, for the bound check

  // Receiver side, one cache line: written by every receive.
  alignas(64) std::atomic<std::uint64_t> head_{0};  // positions below are received; never past tail_
  std::atomic<Segment*> head_seg_{nullptr};         // segment of the head, or null for the first one

  // Rarely written: set once or at the end of the channel's life.
  alignas(64) std::atomic<Segment*> first_{nullptr};  // the first segment, made by the first send
  std::atomic<Segment*> ahead_missing_{nullptr};      // a segment whose look-ahead link failed, or null
  std::atomic<bool> disconnected_{false};             // set once, never cleared
  std::atomic<int> ends_{2};                          // ends still held
  const std::uint64_t capacity_;                      // 0 for unbounded
};

}  // namespace channel_detail

// What both ends share: ownership of one end of a channel. Move-only;
// dropping an end disconnects the channel, and the last end frees it.
class ChannelEnd {
 public:
  ChannelEnd() noexcept = default;
  explicit ChannelEnd(channel_detail::Core* core) noexcept : core_(core) {}
  ChannelEnd(ChannelEnd&& o) noexcept : core_(std::exchange(o.core_, nullptr)) {}
  ChannelEnd& operator=(ChannelEnd&& o) noexcept {
    ChannelEnd old(std::move(*this));
    core_ = std::exchange(o.core_, nullptr);
    return *this;
  }
  ~ChannelEnd() { reset(); }

  void reset() {
    if (core_) channel_detail::Core::drop_end(std::exchange(core_, nullptr));
  }
  explicit operator bool() const noexcept { return core_ != nullptr; }
  std::uint64_t len() const noexcept { return core_->len(); }
  bool is_disconnected() const noexcept { return core_->is_disconnected(); }
  // Marks the channel disconnected while both ends stay: later sends are
  // refused. Sends already past their test may still land; an owner that
  // needs them done waits out the readers (reclaim::wait_for_readers).
  void disconnect() noexcept { core_->disconnect(); }

 protected:
  channel_detail::Core* core_ = nullptr;
};

// The sending end.
class Sender : public ChannelEnd {
 public:
  using ChannelEnd::ChannelEnd;

  // Never waits: sent, full (item given back) or disconnected (item given back).
  SendResult try_send(ObjectRef item) { return core_->try_send(std::move(item)); }
  // Waits, detached from the interpreter, while a bounded channel is full;
  // an unbounded channel never is.
  [[gnu::always_inline]] SendResult send(ObjectRef item) {
    SendResult r = core_->try_send(std::move(item));
    if (r.status != SendStatus::Full) [[likely]]
      return r;
    return send_waiting(std::move(r.item));
  }

 private:
  [[gnu::noinline]] SendResult send_waiting(ObjectRef item) {
    for (;;) {
      Py_BEGIN_ALLOW_THREADS
        sched_yield();
      Py_END_ALLOW_THREADS
      SendResult r = core_->try_send(std::move(item));
      if (r.status != SendStatus::Full) return r;
      item = std::move(r.item);
    }
  }
};

// The receiving end.
class Receiver : public ChannelEnd {
 public:
  using ChannelEnd::ChannelEnd;

  // Never waits: an item, empty, or disconnected once empty.
  [[gnu::always_inline]] RecvResult try_recv() { return core_->try_recv(); }
  // Whether the head item has been written (Core::head_written: a hint).
  bool head_written() const noexcept { return core_->head_written(); }
  // Up to limit(queued) items into `sink`, claimed in one step.
  template <class Limit, class Sink>
  std::uint64_t try_recv_many(Limit&& limit, Sink&& sink) {
    return core_->try_recv_many(std::forward<Limit>(limit), std::forward<Sink>(sink));
  }
};

// A new channel holding at most `capacity` items (0: unbounded).
inline std::pair<Sender, Receiver> make_channel(std::uint64_t capacity) {
  auto* core = new channel_detail::Core(capacity);
  return {Sender(core), Receiver(core)};
}

}  // namespace morvata
