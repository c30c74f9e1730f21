// MpmcChannel: a first-in first-out channel of Python object references for
// any number of sending and receiving threads, bounded or unbounded.
//
// Storage is a chain of fixed-size segments, allocated as items arrive, so a
// channel reserves nothing for its capacity in advance. Senders and receivers
// have separate locks on separate cache lines and meet only through two
// monotonic counters: `sent` (items ever accepted) and `received` (items ever
// taken). A receiver only reads slots below `sent`, and a segment is freed
// once the senders have moved on to the next, the receivers have left it and
// no batch taker is still reading the slots it claimed there.
//
// No Python object is ever released while a lock of the channel is held: a
// refused item is handed back to the caller, and a received one passes to it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <sched.h>
#include <utility>

#include "mutex.hpp"
#include "object_ref.hpp"

namespace morvata {

enum class SendStatus : unsigned char { Sent, Full, Disconnected };
enum class RecvStatus : unsigned char { Item, Empty, Disconnected };

// What a send gives back: the status and, unless sent, the item itself.
struct SendResult {
  SendStatus status;
  ObjectRef item;
};

namespace channel_detail {

class Core {
  static constexpr std::uint32_t kSlots = 126;  // items per segment

 public:
  explicit Core(std::uint64_t capacity) noexcept : capacity_(capacity) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Releases every item still queued, oldest first. No lock may be held.
  ~Core() {
    Segment* seg = head_ ? head_ : first_.load(std::memory_order_acquire);
    std::uint32_t used = head_ ? head_used_ : 0;
    std::uint64_t left = sent_.load(std::memory_order_acquire) - received_.load(std::memory_order_relaxed);
    while (seg != nullptr) {
      for (; left > 0 && used < kSlots; ++used, --left) ObjectRef::steal(seg->slots[used]).reset();
      used = 0;
      delete std::exchange(seg, seg->next.load(std::memory_order_acquire));
    }
  }

  SendResult try_send(ObjectRef item) {
    Guard g(send_lock_);
    // Checked under the send lock, which disconnect() also takes: once a
    // receiver sees the flag, every send that will ever land has landed.
    if (disconnected_.load(std::memory_order_relaxed)) return {SendStatus::Disconnected, std::move(item)};
    std::uint64_t sent = sent_.load(std::memory_order_relaxed);
    // `received` only grows, so a stale copy can only make the channel look
    // fuller than it is: re-read the receivers' line only when it looks full.
    if (capacity_ != 0 && sent - received_seen_ >= capacity_) {
      received_seen_ = received_.load(std::memory_order_acquire);
      if (sent - received_seen_ >= capacity_) return {SendStatus::Full, std::move(item)};
    }
    if (tail_used_ == kSlots) grow();
    tail_->slots[tail_used_++] = item.release();
    sent_.store(sent + 1, std::memory_order_release);  // publishes the slot to receivers
    return {SendStatus::Sent, {}};
  }

  RecvStatus try_recv(ObjectRef& out) {
    Segment* retired = nullptr;
    RecvStatus status;
    {
      Guard g(recv_lock_);
      bool disconnected = disconnected_.load(std::memory_order_acquire);
      std::uint64_t received = received_.load(std::memory_order_relaxed);
      if (received == available(received)) {
        status = disconnected ? RecvStatus::Disconnected : RecvStatus::Empty;
      } else {
        out = take_next(retired);
        received_.store(received + 1, std::memory_order_release);
        status = RecvStatus::Item;
      }
    }
    free_chain(retired);
    return status;
  }

  // The most items one try_recv_many takes: they then span at most three
  // segments.
  static constexpr std::uint64_t kMaxMany = 2 * kSlots;

  // Receives up to min(limit(queued), kMaxMany) items, oldest first, as one
  // contiguous run of the channel's order, handing each to `sink`. `limit`
  // sees the exact number queued at the claim; neither may fail or run
  // Python code. Returns how many were received.
  //
  // Only the claim happens under the lock: the run's slots are pinned in
  // their segments and the read position moves past them. The items are
  // read out after the lock, so batch takers hold it for a few steps instead
  // of a hundred moves.
  template <class Limit, class Sink>
  std::uint64_t try_recv_many(Limit&& limit, Sink&& sink) {
    struct Span {
      Segment* seg;
      std::uint32_t begin, end;
    };
    Span spans[3];
    int n_spans = 0;
    Segment* retired = nullptr;
    std::uint64_t count;
    {
      // Batch takers wait out each other's claims rather than park.
      Guard g(recv_lock_, Guard::Patient{});
      std::uint64_t received = received_.load(std::memory_order_relaxed);
      std::uint64_t queued = available(received) - received;
      count = queued == 0 ? 0 : std::min({limit(queued), kMaxMany, queued});
      for (std::uint64_t left = count; left > 0;) {
        Segment* seg = enter_next(retired);
        auto take = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, kSlots - head_used_));
        seg->users.fetch_add(1, std::memory_order_relaxed);  // under the lock: it cannot be retired yet
        spans[n_spans++] = {seg, head_used_, head_used_ + take};
        head_used_ += take;
        left -= take;
      }
      received_.store(received + count, std::memory_order_release);
    }
    free_chain(retired);
    for (int i = 0; i < n_spans; ++i) {
      const Span& sp = spans[i];
      for (std::uint32_t k = sp.begin; k < sp.end; ++k) sink(ObjectRef::steal(sp.seg->slots[k]));
      if (sp.seg->users.fetch_sub(1, std::memory_order_acq_rel) == (kRetired | 1)) delete sp.seg;
    }
    return count;
  }

  // The number of items queued at this moment.
  std::uint64_t len() const noexcept {
    // `received` first: `sent` read afterwards can only be larger, never smaller.
    std::uint64_t received = received_.load(std::memory_order_acquire);
    return sent_.load(std::memory_order_acquire) - received;
  }

  bool is_disconnected() const noexcept { return disconnected_.load(std::memory_order_acquire); }

  void disconnect() noexcept {
    Guard g(send_lock_);
    disconnected_.store(true, std::memory_order_release);
  }

  // Drops one of the two ends; the second one frees the channel.
  static void drop_end(Core* core) {
    core->disconnect();
    if (core->ends_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete core;
  }

 private:
  static constexpr std::uint32_t kRetired = 1u << 31;
  // One link of the chain. `next` is written once, by the sender that fills
  // the segment, before any item of the next segment is published.
  //
  // `users` counts batch takers still reading claimed slots out of the
  // segment, plus kRetired once the read position has left it. Whoever
  // brings it to exactly kRetired (the leaving receiver, or the last of
  // those readers) frees the segment.
  struct Segment {
    std::atomic<Segment*> next{nullptr};
    std::atomic<std::uint32_t> users{0};
    PyObject* slots[kSlots];  // owned references in [first unread, first unwritten)
  };

  // How far receivers may read: `sent`, re-read from the senders' line only
  // when the copy already seen is used up. Called with the receive lock held.
  std::uint64_t available(std::uint64_t received) noexcept {
    if (received == sent_seen_) sent_seen_ = sent_.load(std::memory_order_acquire);
    return sent_seen_;
  }

  // The segment holding the oldest item, which must exist. A segment left
  // behind with no batch taker still reading it is pushed on `retired`,
  // chained through its own `next`, for the caller to free after the lock;
  // otherwise the last of those readers frees it. Called with the receive
  // lock held.
  Segment* enter_next(Segment*& retired) noexcept {
    if (head_ == nullptr) {
      head_ = first_.load(std::memory_order_acquire);
    } else if (head_used_ == kSlots) {
      // The next item is in the next segment, so the senders have linked it
      // and will never touch this one again.
      Segment* done = std::exchange(head_, head_->next.load(std::memory_order_acquire));
      head_used_ = 0;
      if (done->users.fetch_or(kRetired, std::memory_order_acq_rel) == 0) {
        done->next.store(retired, std::memory_order_relaxed);
        retired = done;
      }
    }
    return head_;
  }

  // Takes the oldest item, which must exist. Called with the receive lock held.
  ObjectRef take_next(Segment*& retired) noexcept {
    Segment* seg = enter_next(retired);
    return ObjectRef::steal(seg->slots[head_used_++]);
  }

  static void free_chain(Segment* seg) noexcept {
    while (seg != nullptr) delete std::exchange(seg, seg->next.load(std::memory_order_relaxed));
  }

  // Starts a new tail segment; called with the send lock held.
  void grow() {
    auto* seg = new Segment;
    if (tail_ == nullptr) {
      first_.store(seg, std::memory_order_release);
    } else {
      tail_->next.store(seg, std::memory_order_release);
    }
    tail_ = seg;
    tail_used_ = 0;
  }

  // Sender side, one cache line: guarded by send_lock_.
  alignas(64) Mutex send_lock_;
  Segment* tail_ = nullptr;       // segment being filled
  std::uint32_t tail_used_ = kSlots;  // slots written in tail_ (full when there is no tail yet)
  std::uint64_t received_seen_ = 0;     // a past value of received_, for the bound check

  // Receiver side, one cache line: guarded by recv_lock_.
  alignas(64) Mutex recv_lock_;
  Segment* head_ = nullptr;    // segment being read; null until the first receive
  std::uint32_t head_used_ = 0;  // slots read in head_
  std::uint64_t sent_seen_ = 0;  // a past value of sent_, at least received_

  // The two positions each have a line of their own: the other side reads
  // them (a receiver finding the channel empty, a sender finding it full),
  // and such reads should not take away the line that holds the lock and
  // the cursor of the side that writes them.
  alignas(64) std::atomic<std::uint64_t> sent_{0};      // written under send_lock_, read anywhere
  alignas(64) std::atomic<std::uint64_t> received_{0};  // written under recv_lock_, read anywhere

  // Rarely written: set once or at the end of the channel's life.
  alignas(64) std::atomic<Segment*> first_{nullptr};  // the first segment, published by the first send
  std::atomic<bool> disconnected_{false};  // set under send_lock_, never cleared
  std::atomic<int> ends_{2};               // ends still held
  const std::uint64_t capacity_;           // 0 for unbounded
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
  SendResult send(ObjectRef item) {
    for (;;) {
      SendResult r = core_->try_send(std::move(item));
      if (r.status != SendStatus::Full) return r;
      item = std::move(r.item);
      Py_BEGIN_ALLOW_THREADS sched_yield();
      Py_END_ALLOW_THREADS
    }
  }
};

// The receiving end.
class Receiver : public ChannelEnd {
 public:
  using ChannelEnd::ChannelEnd;

  // Never waits: an item (into `out`), empty, or disconnected once empty.
  RecvStatus try_recv(ObjectRef& out) { return core_->try_recv(out); }
  // Up to limit(queued) items into `sink`, claimed under one hold of the
  // channel's lock.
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
