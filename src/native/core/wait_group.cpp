// RawAsyncWaitGroup: a counter of outstanding work with registered waiters,
// handed back by the call that brings the counter to zero.
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "base/frame.hpp"
#include "base/mutex.hpp"
#include "classes.hpp"

namespace morvata {
namespace {

// The registered waiters, oldest first: a singly linked chain whose nodes are
// allocated before the lock is taken, so appending, removing and taking the
// whole chain under the lock allocate nothing and release nothing.
class WaiterList {
 public:
  struct Node {
    Pair waiter;  // (companion, future)
    Node* next = nullptr;
  };

  WaiterList() noexcept = default;
  WaiterList(WaiterList&& o) noexcept
      : head_(std::exchange(o.head_, nullptr)),
        tail_(std::exchange(o.tail_, &o.head_)),
        size_(std::exchange(o.size_, 0)) {
    if (head_ == nullptr) tail_ = &head_;
  }
  WaiterList& operator=(WaiterList&&) = delete;
  // Releases every waiter still held (companion, then future), oldest first.
  ~WaiterList() {
    while (Node* n = head_) {
      head_ = n->next;
      delete n;
    }
  }

  void append(std::unique_ptr<Node> node) noexcept {
    *tail_ = node.release();
    tail_ = &(*tail_)->next;
    ++size_;
  }

  // Moves out every entry whose future is `fut` (by identity), keeping the
  // order of the rest.
  WaiterList remove(PyObject* fut) noexcept {
    WaiterList removed;
    Node** link = &head_;
    while (*link != nullptr) {
      Node* n = *link;
      if (n->waiter.second.get() == fut) {
        *link = n->next;
        n->next = nullptr;
        --size_;
        removed.append(std::unique_ptr<Node>(n));
      } else {
        link = &n->next;
      }
    }
    tail_ = link;  // the scan ends on the chain's terminating link
    return removed;
  }

  bool empty() const noexcept { return head_ == nullptr; }
  std::size_t size() const noexcept { return size_; }

  // Takes the oldest entry; the list must not be empty.
  Pair pop() noexcept {
    std::unique_ptr<Node> n(head_);
    head_ = n->next;
    if (head_ == nullptr) tail_ = &head_;
    --size_;
    return std::move(n->waiter);
  }

 private:
  Node* head_ = nullptr;
  Node** tail_ = &head_;  // the link the next node goes into
  std::size_t size_ = 0;
};

// A list of (companion, future) tuples, in registration order.
//
// Built by appending to an empty list rather than with PyList_New(n): on the
// free-threaded 3.14 interpreter, PyList_New(n > 0) whose item array cannot be
// allocated frees the uninitialised array pointer of its half-made list.
ObjectRef to_python(WaiterList waiters) {
  ObjectRef list = checked(PyList_New(0));
  while (!waiters.empty()) {
    ObjectRef entry = morvata::to_python(waiters.pop());
    if (PyList_Append(list.get(), entry.get()) < 0) allocation_failed();
  }
  return list;
}

// The record of a RawAsyncWaitGroup. `lock` guards `counter` and `waiters`
// and is held only for integer arithmetic and list steps. Invariant: whenever
// `counter` is 0, `waiters` is empty.
class WaitGroup {
 public:
  using Waiters = std::optional<WaiterList>;

  static Result<std::unique_ptr<WaitGroup>> create() { return std::make_unique<WaitGroup>(); }

  Result<Waiters> add(std::int64_t delta) {
    Guard g(lock_);
    if (delta < 0) {
      // The magnitude of the most negative delta has no signed form.
      std::uint64_t m = std::uint64_t{0} - static_cast<std::uint64_t>(delta);
      if (counter_ < m) {
        return Error::fixed(ErrorClass::Runtime, "WaitGroup counter went negative: add() with negative delta");
      }
      return lower(m);
    }
    std::uint64_t up = static_cast<std::uint64_t>(delta);
    if (counter_ > std::numeric_limits<std::uint64_t>::max() - up) {
      return Error::fixed(ErrorClass::Runtime, "WaitGroup counter overflowed: add() with positive delta");
    }
    counter_ += up;
    return Waiters{};
  }

  Result<Waiters> done() {
    Guard g(lock_);
    if (counter_ == 0) {
      return Error::fixed(ErrorClass::Runtime, "WaitGroup counter went negative: too many done() calls");
    }
    return lower(1);
  }

  // False when registered; true (keeping nothing) when the counter is already 0.
  Result<bool> register_waiter(Pair waiter) {
    auto node = std::make_unique<WaiterList::Node>(WaiterList::Node{std::move(waiter)});
    {
      Guard g(lock_);
      if (counter_ != 0) {
        waiters_.append(std::move(node));
        return false;
      }
    }
    return true;  // `node` and its references go here, after the lock
  }

  Result<bool> unregister_waiter(PyObject* fut) {
    ObjectRef hold = ObjectRef::new_ref(fut);
    WaiterList removed = [&] {
      Guard g(lock_);
      return waiters_.remove(fut);
    }();
    return !removed.empty();  // released after the lock, before `hold`
  }

 private:
  // Lowers the counter by m (at most counter_), taking every waiter if it
  // reaches 0. Called with the lock held; constant time.
  Waiters lower(std::uint64_t m) {
    counter_ -= m;
    if (counter_ != 0) return std::nullopt;
    return Waiters{std::in_place, std::move(waiters_)};
  }

  Mutex lock_;
  std::uint64_t counter_ = 0;  // guarded by lock_
  WaiterList waiters_;         // guarded by lock_
};

const CallSignature new_sig{"RawAsyncWaitGroup", "__new__", 0, {}};
const CallSignature add_sig{"RawAsyncWaitGroup", "add", 1, {"delta"}};
const CallSignature register_sig{"RawAsyncWaitGroup", "register_waiter", 1, {"waiter"}};
const CallSignature unregister_sig{"RawAsyncWaitGroup", "unregister_waiter", 1, {"fut"}};

PyMethodDef methods[] = {
    fastcall_method<&WaitGroup::add, add_sig>(
        "add($self, delta)\n--\n\n"
        "Add `delta` to the counter (Go `sync.WaitGroup.Add` semantics).\n\n"
        "Negative deltas are legal, but the counter must never go below zero:\n"
        "an `add()` that would underflow raises `RuntimeError`.\n"
        "When the counter reaches zero the registered waiters are returned so that the caller can wake them."),
    noargs_method<&WaitGroup::done>("done", "done($self)\n--\n\n"),
    fastcall_method<&WaitGroup::register_waiter, register_sig>(
        "register_waiter($self, waiter)\n--\n\n"
        "Registers a waiter that will be notified when the counter reaches zero.\n\n"
        "Returns `true` if the counter is already zero (waiter is not registered\n"
        "and the caller should proceed immediately). Returns `false` if the waiter\n"
        "was registered and will be notified by a future `done()` call."),
    fastcall_method<&WaitGroup::unregister_waiter, unregister_sig>(
        "unregister_waiter($self, fut)\n--\n\n"
        "Removes a previously registered waiter by future identity.\n\n"
        "Returns `true` if the waiter was still queued and is now removed,\n"
        "`false` if it had already been handed over by a `done()`-to-zero."),
    {nullptr, nullptr, 0, nullptr},
};

const CallSignature* const signatures[] = {&add_sig, &register_sig, &unregister_sig, nullptr};

}  // namespace

const ClassDef raw_async_wait_group_class = {
    "RawAsyncWaitGroup",
    "RawAsyncWaitGroup()\n--\n\n",
    methods,
    sizeof(Boxed<WaitGroup>),
    constructor_entry<WaitGroup, new_sig>,
    dealloc_entry<WaitGroup>,
    signatures,
};

}  // namespace morvata
