// Channel: a first-in first-out channel on the base's lock-free MPMC channel,
// whose send and receive can wait (threads and coroutines alike, as waiters
// of its two notifiers, notifier.hpp), with a close() that is ordered with
// every send; select() over several channels' sends and receives, for
// threads, and the Waiter class through which the package's coroutines wait
// (on one channel or in select_async).
//
// close() marks the channel closed, then waits out every channel operation
// still in progress (the reclamation domain's readers): each send either saw
// the mark and was refused, or had landed by then. Only after that is the
// channel sealed, and only a sealed, empty channel answers ChannelClosed to
// a receiver, so no item of a send that returned normally is left behind.
#include "base/channel.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/frame.hpp"
#include "base/parking.hpp"
#include "base/reclaim.hpp"
#include "channel.hpp"
#include "module_state.hpp"
#include "notifier.hpp"

namespace morvata::runtime {
namespace {

enum class Got : unsigned char { Item, Empty, Closed };
enum class Put : unsigned char { Sent, Full, Closed };

// The channel's ends synchronise themselves; the flags are atomics; the
// notifiers guard their own lists. `errors` belongs to the module that made
// the channel's class and outlives the channel.
class Channel {
 public:
  Channel(const ModuleState& errors, std::pair<Sender, Receiver> ends, std::uint64_t capacity)
      : errors_(errors),
        sender_(std::move(ends.first)),
        receiver_(std::move(ends.second)),
        maxsize_(capacity),
        items_(this, has_items),
        room_(this, has_room) {}

  static Result<std::unique_ptr<Channel>> create(CreatingType type, std::optional<std::int64_t> maxsize) {
    // As in queue.Queue, a maxsize of 0 or less means unbounded.
    std::uint64_t capacity = maxsize.value_or(0) > 0 ? static_cast<std::uint64_t>(*maxsize) : 0;
    return std::make_unique<Channel>(state_of(type.type), make_channel(capacity), capacity);
  }

  Status send_nowait(PyObject* arg) {
    ObjectRef item = ObjectRef::new_shared_ref(arg);
    switch (put(item)) {
      case Put::Sent:
        return ok();
      case Put::Full:
        return full();
      case Put::Closed:
        break;
    }
    return closed();
  }

  Result<ObjectRef> recv_nowait() {
    ObjectRef item;
    switch (take(item)) {
      case Got::Item:
        return item;
      case Got::Empty:
        return empty();
      case Got::Closed:
        break;
    }
    return closed();
  }

  Status send(PyObject* arg, QueueTimeout timeout) {
    ObjectRef item = ObjectRef::new_shared_ref(arg);
    Put p = Put::Full;
    Waited how = wait_cases(
        1, [&](std::uint32_t) -> Notifier& { return room_; }, timeout.deadline,
        [&]() -> std::optional<std::uint32_t> {
          if ((p = put(item)) == Put::Full) return std::nullopt;
          return 0;
        });
    if (how == Waited::Interrupted) return capture_pending();
    if (how == Waited::TimedOut) return full();
    if (p == Put::Closed) return closed();
    return ok();
  }

  Result<ObjectRef> recv(QueueTimeout timeout) {
    ObjectRef item;
    Status got = wait_item(timeout.deadline, item);
    if (!got.ok()) return std::move(got.error());
    return item;
  }

  // One item as recv() takes it, then up to `max_items` in all, in order, in
  // one claim.
  Result<ObjectRef> recv_many(std::int64_t max_items, QueueTimeout timeout) {
    if (max_items < 1) return Error::fixed(ErrorClass::Value, "max_items must be at least 1");
    // The list is grown before anything is taken, to the most one call can
    // give, so that no received item can be lost to a failed allocation;
    // the slots that stay unused are cut off at the end.
    const Py_ssize_t room = static_cast<Py_ssize_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(max_items), 1 + channel_detail::Core::kMaxMany));
    ObjectRef list = ObjectRef::steal(PyList_New(0));
    if (!list) return capture_pending();
    for (Py_ssize_t i = 0; i < room; ++i) {
      if (PyList_Append(list.get(), Py_None) < 0) return capture_pending();
    }
    ObjectRef first;
    Status got = wait_item(timeout.deadline, first);
    if (!got.ok()) return std::move(got.error());
    Py_ssize_t count = 0;
    // Each replaces an immortal None, so nothing is released.
    PyList_SET_ITEM(list.get(), count++, first.release());
    std::uint64_t more = receiver_.try_recv_many(
        [&](std::uint64_t queued) { return std::min<std::uint64_t>(queued, static_cast<std::uint64_t>(room - 1)); },
        [&](ObjectRef item) { PyList_SET_ITEM(list.get(), count++, item.release()); });
    if (maxsize_ != 0) {
      for (std::uint64_t i = 0; i < more; ++i) room_.notify_one();
    }
    // The unused slots are cut off by lowering the size alone, which cannot
    // fail (shrinking through the list's own operations may reallocate, and
    // fail with the items already taken): the list keeps the capacity it grew
    // to, and the slots past its size hold the immortal None, which needs no
    // release.
    Py_SET_SIZE(list.get(), count);
    return list;
  }

  Status close() {
    if (!closed_.exchange(true, std::memory_order_seq_cst)) {
      sender_.disconnect();
      reclaim::wait_for_readers();  // every send in progress lands or is refused
      sealed_.store(true, std::memory_order_release);
    } else {
      while (!sealed_.load(std::memory_order_acquire)) sched_yield();
    }
    items_.notify_all();
    room_.notify_all();
    return ok();
  }

  Result<std::uint64_t> qsize() { return receiver_.len(); }
  Result<std::uint64_t> maxsize() { return maxsize_; }
  Result<bool> is_closed() { return closed_.load(std::memory_order_acquire); }
  // Whether the head item has been written (a hint: channel::head_written).
  bool head_written() const noexcept { return receiver_.head_written(); }
  Result<bool> is_empty() { return receiver_.len() == 0; }
  Result<bool> is_full() { return maxsize_ != 0 && receiver_.len() >= maxsize_; }
  // The threads and coroutines enlisted to wait for room, and for an item.
  Result<std::uint64_t> waiting_senders() { return room_.waiting(); }
  Result<std::uint64_t> waiting_receivers() { return items_.waiting(); }

  // Where a receive case (or a send case) waits.
  Notifier& items() noexcept { return items_; }
  Notifier& room() noexcept { return room_; }

  Error full() const { return Error::of_class(errors_.full, nullptr); }
  Error empty() const { return Error::of_class(errors_.empty, nullptr); }
  Error closed() const { return Error::of_class(errors_.channel_closed, "Channel is closed"); }

  // One receive that never waits: an item (into `out`), empty, or closed
  // once the channel is sealed and empty.
  Got take(ObjectRef& out) {
    Notifier* wake = nullptr;
    Got g = take_quiet(out, wake);
    if (wake != nullptr) wake->notify_enlisted();
    return g;
  }

  // take() without its wake-up, for select(), which must not run a
  // coroutine's callback while it reads its cases in place: when the item
  // taken made room that a sender is enlisted for, `wake` is set to the
  // notifier the caller must call (notify_enlisted) afterwards.
  [[gnu::always_inline]] Got take_quiet(ObjectRef& out, Notifier*& wake) {
    RecvResult r = receiver_.try_recv();
    if (r.status == RecvStatus::Item) [[likely]] {
      if (maxsize_ != 0 && room_.has_waiters()) wake = &room_;
      out = std::move(r.item);
      return Got::Item;
    }
    if (!closed_.load(std::memory_order_acquire)) return Got::Empty;
    return take_closed(out);
  }

  // take_quiet()'s common end, for select()'s first look: true with an
  // item taken into `out`; false, with nothing taken, when there is none
  // (the channel is empty, or closed: take_quiet() tells which).
  [[gnu::always_inline]] bool take_ready(ObjectRef& out, Notifier*& wake) {
    RecvResult r = receiver_.try_recv();
    if (r.status != RecvStatus::Item) [[unlikely]]
      return false;
    if (maxsize_ != 0 && room_.has_waiters()) wake = &room_;
    out = std::move(r.item);
    return true;
  }

  // take_quiet() once the channel is closed: a close() in progress is
  // waiting out the last sends, a few steps each; after it, everything that
  // was sent is visible.
  [[gnu::noinline]] Got take_closed(ObjectRef& out) {
    while (!sealed_.load(std::memory_order_acquire)) sched_yield();
    RecvResult r = receiver_.try_recv();
    if (r.status == RecvStatus::Item) {
      out = std::move(r.item);
      return Got::Item;
    }
    return Got::Closed;
  }

  // One send that never waits; a refused item stays in `item`.
  Put put(ObjectRef& item) {
    Notifier* wake = nullptr;
    Put p = put_quiet(item, wake);
    if (wake != nullptr) wake->notify_enlisted();
    return p;
  }

  // put() without its wake-up, as take_quiet().
  Put put_quiet(ObjectRef& item, Notifier*& wake) {
    SendResult r = sender_.try_send(std::move(item));
    if (r.status == SendStatus::Sent) [[likely]] {
      if (items_.has_waiters()) wake = &items_;
      return Put::Sent;
    }
    item = std::move(r.item);
    return r.status == SendStatus::Full ? Put::Full : Put::Closed;
  }

  // Waits for one item, as recv() does.
  Status wait_item(const Deadline& deadline, ObjectRef& out) {
    Got g = Got::Empty;
    Waited how = wait_cases(
        1, [&](std::uint32_t) -> Notifier& { return items_; }, deadline,
        [&]() -> std::optional<std::uint32_t> {
          if ((g = take(out)) == Got::Empty) return std::nullopt;
          return 0;
        });
    if (how == Waited::Interrupted) return capture_pending();
    if (how == Waited::TimedOut) return empty();
    if (g == Got::Closed) return closed();
    return ok();
  }

 private:
  // The notifiers' conditions, for passing a wake-up on: an item queued;
  // room for one (a bounded channel not full).
  static bool has_items(const void* self) noexcept { return static_cast<const Channel*>(self)->receiver_.len() != 0; }
  static bool has_room(const void* self) noexcept {
    const Channel& ch = *static_cast<const Channel*>(self);
    return ch.maxsize_ == 0 || ch.receiver_.len() < ch.maxsize_;
  }

  const ModuleState& errors_;
  Sender sender_;
  Receiver receiver_;
  const std::uint64_t maxsize_;                  // 0: unbounded
  alignas(64) std::atomic<bool> closed_{false};  // set first by close(), never cleared
  std::atomic<bool> sealed_{false};              // set once no send can land any more
  Notifier items_;                               // receivers waiting for an item
  Notifier room_;                                // senders waiting for room (bounded channels)
};

// ---- select ------------------------------------------------------------------

// One case of a select: a receive from `channel`, or a send of `item` to it.
// Borrowed, from the container of the cases, which holds them for the call.
struct Case {
  Channel* channel;
  PyObject* object;  // the channel's Python object
  PyObject* item;    // null for a receive

  Notifier& notifier() const noexcept { return item != nullptr ? channel->room() : channel->items(); }
};

// The class or a direct subclass (the package's Channel) at once; any other
// subclass through its MRO.
[[gnu::always_inline]] inline bool is_channel(PyObject* obj, PyTypeObject* type) noexcept {
  PyTypeObject* t = Py_TYPE(obj);
  return t == type || t->tp_base == type || PyType_IsSubtype(t, type);
}

// Whether `c` is a case: a channel, or a (channel, item) tuple.
[[gnu::always_inline]] inline bool is_case(PyObject* c, PyTypeObject* type) noexcept {
  return is_channel(c, type) ||
         (PyTuple_Check(c) && PyTuple_GET_SIZE(c) == 2 && is_channel(PyTuple_GET_ITEM(c, 0), type));
}

// The case `c`, which is_case() accepted.
[[gnu::always_inline]] inline Case case_of(PyObject* c) noexcept {
  if (!PyTuple_Check(c)) return {&record_of<Channel>(c), c, nullptr};
  PyObject* ch = PyTuple_GET_ITEM(c, 0);
  return {&record_of<Channel>(ch), ch, PyTuple_GET_ITEM(c, 1)};
}

// Reads one case into `out`; false if it is neither form. Runs no Python
// code.
bool read_case(PyObject* c, PyTypeObject* type, Case& out) noexcept {
  if (!is_case(c, type)) return false;
  out = case_of(c);
  return true;
}

constexpr Py_ssize_t kMostCases = 65536;

Error no_cases() { return Error::fixed(ErrorClass::Value, "select() needs at least one case"); }
Error too_many_cases() { return Error::fixed(ErrorClass::Value, "select() takes at most 65536 cases"); }
Error bad_case() {
  return Error::fixed(ErrorClass::Type,
                      "a select() case is a Channel (to receive from) or a (Channel, item) tuple (to send)");
}

// The cases of one select that waits, read from its argument. The tuple they
// are read from (the argument itself, or a copy of any other iterable, so
// that nothing changes under the call) holds every channel and item for as
// long as the Cases live.
class Cases {
 public:
  Cases() = default;
  Cases(const Cases&) = delete;
  Cases& operator=(const Cases&) = delete;

  Status read(const ModuleState& state, PyObject* cases) {
    tuple_ = PyTuple_CheckExact(cases) ? ObjectRef::new_ref(cases) : ObjectRef::steal(PySequence_Tuple(cases));
    if (!tuple_) return capture_pending();
    PyObject* const* items = &PyTuple_GET_ITEM(tuple_.get(), 0);
    const Py_ssize_t n = PyTuple_GET_SIZE(tuple_.get());
    if (n == 0) return no_cases();
    if (n > kMostCases) return too_many_cases();
    if (n > kInline) {
      heap_.reset(new Case[n]);
      data_ = heap_.get();
    }
    auto* type = reinterpret_cast<PyTypeObject*>(state.channel_type);
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!read_case(items[i], type, data_[i])) return bad_case();
    }
    count_ = static_cast<std::uint32_t>(n);
    return ok();
  }

  std::uint32_t size() const noexcept { return count_; }
  const Case* data() const noexcept { return data_; }
  const Case& operator[](std::uint32_t i) const noexcept { return data_[i]; }
  // The tuple that holds the cases' channels and items.
  ObjectRef take_holder() noexcept { return std::move(tuple_); }

 private:
  static constexpr Py_ssize_t kInline = 8;
  ObjectRef tuple_;  // holds the cases
  std::uint32_t count_ = 0;
  Case inline_[kInline];
  std::unique_ptr<Case[]> heap_;
  Case* data_ = inline_;
};

// A number below `n`, from the calling thread's own generator: a 64-bit
// linear congruential one whose increment is the address of the thread's
// state (odd-ed), so that each thread runs a sequence of its own, and whose
// high half is scaled to `n`. Random enough that no case of a select is
// favoured, a few instructions, and no state shared between threads.
[[gnu::always_inline]] inline std::uint32_t random_below(std::uint32_t n) noexcept {
  // Initial-exec: a direct load, where the general model calls into the loader.
  [[gnu::tls_model("initial-exec")]] static thread_local std::uint64_t state = 0;
  state = state * 6364136223846793005ULL + (reinterpret_cast<std::uintptr_t>(&state) | 1);
  return static_cast<std::uint32_t>(((state >> 32) * n) >> 32);
}

// What one select completed: the case, and the item it received; or that it
// ends with ChannelClosed (a send case's channel is closed, or every case
// is a receive from a closed, drained channel: `index` is then the count).
struct Outcome {
  std::uint32_t index = 0;
  ObjectRef item;
  ObjectRef index_object;  // the int `index`, from kInPlace on (small_index() gives the ones below)
  bool closed = false;
};

// The most cases select() reads where they are, and the ints small_index()
// gives.
constexpr Py_ssize_t kInPlace = 64;

// The int `i`, below kInPlace: the interpreter's own small int (static and
// immortal, the same object in every interpreter, so that getting it cannot
// fail and its reference needs no count), read from a table filled as they
// are first used.
[[gnu::always_inline]] inline PyObject* small_index(std::uint32_t i) noexcept {
  static std::atomic<PyObject*> table[kInPlace] = {};
  PyObject* small = table[i].load(std::memory_order_relaxed);
  if (small == nullptr) [[unlikely]] {
    small = PyLong_FromUnsignedLong(i);
    table[i].store(small, std::memory_order_relaxed);
  }
  return small;
}

// How one try of one case went: it completed (or, a send to a closed
// channel, ends the select with ChannelClosed); it cannot proceed now; or
// it never can (a receive from a closed, drained channel).
enum class Tried : unsigned char { Done, Open, Drained };

// Tries case `c`, the `i`th, once, into `out`.
//
// The int of an index from kInPlace on is made before the case is tried, so
// that a failed allocation leaves the case as it was (an item taken could
// not be put back in its place). Such an index is never read in place, so
// the int is never dropped under the list's lock.
[[gnu::always_inline]] inline Tried try_case(const Case& c, std::uint32_t i, Outcome& out, Notifier*& wake) {
  ObjectRef index;
  if (i >= kInPlace) [[unlikely]]
    index = checked(PyLong_FromUnsignedLong(i));
  if (c.item != nullptr) {
    ObjectRef item = ObjectRef::new_shared_ref(c.item);
    Put p = c.channel->put_quiet(item, wake);
    if (p == Put::Full) return Tried::Open;
    out.index = i;
    out.index_object = std::move(index);
    out.closed = p == Put::Closed;
    return Tried::Done;
  }
  switch (c.channel->take_quiet(out.item, wake)) {
    case Got::Item:
      out.index = i;
      out.index_object = std::move(index);
      return Tried::Done;
    case Got::Empty:
      return Tried::Open;
    case Got::Closed:
      break;
  }
  return Tried::Drained;
}

// try_cases() past its first case, `first`, which did not complete (`open`:
// it may later).
[[gnu::noinline]] std::optional<std::uint32_t> try_other_cases(const Case* cases, std::uint32_t n, std::uint32_t first,
                                                               bool open, Outcome& out, Notifier*& wake) {
  constexpr std::uint32_t kInline = 64;
  std::uint32_t inline_order[kInline] = {};  // zeroed: the compiler cannot see that the loop below fills it
  std::unique_ptr<std::uint32_t[]> heap_order;
  std::uint32_t* order = inline_order;
  if (n > kInline) {
    heap_order.reset(new std::uint32_t[n]);
    order = heap_order.get();
  }
  for (std::uint32_t i = 0; i < n; ++i) order[i] = i;
  std::swap(order[0], order[first]);
  for (std::uint32_t k = 1; k < n; ++k) {
    std::swap(order[k], order[k + random_below(n - k)]);
    const std::uint32_t i = order[k];
    Tried t = try_case(cases[i], i, out, wake);
    if (t == Tried::Done) return i;
    open = open || t == Tried::Open;
  }
  if (!open) {
    out.index = n;
    out.closed = true;
    return n;
  }
  return std::nullopt;
}

// Tries the cases once each, in a random order, until one completes: the
// case that did (or, ending with ChannelClosed, any value), or nothing if
// none could. The order is a shuffle drawn as it goes, and the first case
// drawn is tried before the rest of it is made: with cases ready, that one
// completes most calls. The wake-up the completed case owes (to a sender
// enlisted for the room its receive made, or a receiver for the item its
// send queued) is left in `wake`, for the caller to make once it no longer
// reads the cases.
[[gnu::always_inline]] inline std::optional<std::uint32_t> try_cases(const Case* cases, std::uint32_t n, Outcome& out,
                                                                     Notifier*& wake) {
  const std::uint32_t first = random_below(n);
  Tried t = try_case(cases[first], first, out, wake);
  if (t == Tried::Done) [[likely]]
    return first;
  return try_other_cases(cases, n, first, t == Tried::Open, out, wake);
}

// try_cases() with its wake-up made, for cases the caller holds.
std::optional<std::uint32_t> try_held_cases(const Cases& cases, Outcome& out) {
  Notifier* wake = nullptr;
  std::optional<std::uint32_t> done = try_cases(cases.data(), cases.size(), out, wake);
  if (wake != nullptr) wake->notify_enlisted();
  return done;
}

// What select()'s first look found: a case completed (its pair made);
// the select ends with ChannelClosed, or refuses its cases (none, or one
// that is not a case), or fails for want of memory (MemoryError pending);
// none can complete now; or the cases are not read in place (Cases reads
// them).
enum class Looked : unsigned char { Done, Closed, NoCases, BadCase, NoMemory, NotReady, NotRead };

// The list of cases held still (nothing for a tuple), until end(). The
// list's own lock is what a critical section on it takes; an uncontended
// one is taken here with one compare-and-swap and released with another,
// which is what most of a critical section's cost is not. Holding it so is
// safe because nothing in between waits, detaches or runs Python code: no
// thread can come to need it back from this one. When it is taken (by
// another thread, or by a critical section this thread is already inside,
// as a sort's key function calling select on the list it sorts), the
// critical section proper is entered, which waits for the lock, or knows
// that this thread holds it already.
class CasesSection {
 public:
  CasesSection(PyObject* cases, bool list) noexcept : mutex_(list ? &cases->ob_mutex : nullptr) {
    if (mutex_ == nullptr) return;
    std::uint8_t unlocked = 0;
    if (std::atomic_ref<std::uint8_t>(mutex_->_bits)
            .compare_exchange_strong(unlocked, 1, std::memory_order_acquire, std::memory_order_relaxed)) [[likely]] {
      return;
    }
    PyCriticalSection_Begin(&section_, cases);
    in_section_ = true;
  }
  CasesSection(const CasesSection&) = delete;
  CasesSection& operator=(const CasesSection&) = delete;
  ~CasesSection() { end(); }
  void end() noexcept {
    if (mutex_ == nullptr) return;
    if (in_section_) {
      PyCriticalSection_End(&section_);
    } else {
      PyMutex_Unlock(mutex_);  // wakes a thread that parked on it meanwhile
    }
    mutex_ = nullptr;
  }

 private:
  PyMutex* mutex_;  // the list's lock while held; null for a tuple, or once ended
  bool in_section_ = false;
  PyCriticalSection section_;
};

ModuleState& module_state(PyObject* module) { return *static_cast<ModuleState*>(PyModule_GetState(module)); }

// A first look past its common end (the case drawn first, `first`, a
// receive that took an item): that case tried in full, then the others,
// read where they are, in a random order, as try_cases(). `done_object` is
// set to the completed case's channel.
[[gnu::noinline]] std::optional<std::uint32_t> look_further(PyObject* const* items, std::uint32_t count,
                                                            std::uint32_t first, Outcome& out, Notifier*& wake,
                                                            PyObject*& done_object) {
  Case cases[kInPlace] = {};  // zeroed: the compiler cannot see that the loop below fills what is read
  for (std::uint32_t i = 0; i < count; ++i) cases[i] = case_of(items[i]);
  done_object = cases[first].object;
  Tried t = try_case(cases[first], first, out, wake);
  if (t == Tried::Done) return first;
  std::optional<std::uint32_t> done = try_other_cases(cases, count, first, t == Tried::Open, out, wake);
  if (done && *done < count) done_object = cases[*done].object;
  return done;
}

// The wake-up a completed case owes, made while `kept` (null for cases in a
// tuple, which the caller holds) keeps its channel alive.
[[gnu::noinline]] void notify_holding(Notifier& wake, [[maybe_unused]] ObjectRef kept) { wake.notify_enlisted(); }

// select()'s first look, for its common call: an exact list or tuple of at
// most kInPlace cases, read where they are and tried once, without taking a
// reference to any case. (A channel's reference count is shared by every
// thread that uses the channel: a reference taken and dropped per case and
// call would cost more than the rest of the select.) A tuple cannot change,
// and its caller holds it for the call. A list is held still (CasesSection)
// so that no other thread changes it meanwhile; no Python code may run in
// there, which is why the completed case's wake-up (a coroutine's callback,
// maybe) is made afterwards, with a reference to that case's channel held
// across it. The (index, item) pair of a completed case is set in `pair`;
// it is made before anything is tried, so that a failed allocation loses
// no item, and its index is one of the first kInPlace ints, which are
// static.
[[gnu::always_inline]] inline Looked look_in_place(const ModuleState& state, PyObject* arg, ObjectRef& pair) {
  const bool list = PyList_CheckExact(arg);
  if (!list && !PyTuple_CheckExact(arg)) [[unlikely]]
    return Looked::NotRead;
  PyObject* const new_pair = PyTuple_New(2);
  if (new_pair == nullptr) [[unlikely]]
    return Looked::NoMemory;
  ObjectRef made = ObjectRef::steal(new_pair);  // released after the section when unused
  Notifier* wake = nullptr;
  PyObject* kept = nullptr;  // a new reference to the completed case's channel, for its wake-up
  ObjectRef item;
  std::uint32_t index;
  {
    CasesSection section(arg, list);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(arg);
    if (n == 0) [[unlikely]]
      return Looked::NoCases;
    if (n > kInPlace) [[unlikely]]
      return Looked::NotRead;
    PyObject* const* items = PySequence_Fast_ITEMS(arg);
    auto* type = reinterpret_cast<PyTypeObject*>(state.channel_type);
    // Every case is checked before any is tried, so that a bad one is
    // refused however the others stand; only the case drawn first is read
    // (with cases ready, that one completes most calls), the others when it
    // does not complete.
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!is_case(items[i], type)) [[unlikely]]
        return Looked::BadCase;
    }
    const auto count = static_cast<std::uint32_t>(n);
    index = random_below(count);
    PyObject* done_object = items[index];
    if (PyTuple_Check(done_object) || !record_of<Channel>(done_object).take_ready(item, wake)) [[unlikely]] {
      Outcome out;
      std::optional<std::uint32_t> done = look_further(items, count, index, out, wake, done_object);
      if (!done) return Looked::NotReady;
      if (out.closed) return Looked::Closed;  // nothing to wake: no case completed
      index = out.index;
      item = std::move(out.item);
    }
    // Taken while the list still holds the channel: the wake-up below comes
    // after the section, when it may not.
    if (wake != nullptr && list) [[unlikely]]
      kept = Py_NewRef(done_object);
  }
  if (wake != nullptr) [[unlikely]]
    notify_holding(*wake, ObjectRef::steal(kept));
  PyTuple_SET_ITEM(made.get(), 0, small_index(index));
  PyTuple_SET_ITEM(made.get(), 1, item ? item.release() : Py_None);  // None is immortal
  pair = std::move(made);
  return Looked::Done;
}

Error closed_error(const ModuleState& state) { return Error::of_class(state.channel_closed, "Channel is closed"); }
Error timed_out() { return Error::of_class(PyExc_TimeoutError, nullptr); }

// (index, item) for what `out` completed, in `pair` (a new tuple of two,
// made before the case was tried), or its ChannelClosed.
Result<ObjectRef> completed(const ModuleState& state, Outcome& out, ObjectRef pair) {
  if (out.closed) return closed_error(state);
  PyTuple_SET_ITEM(pair.get(), 0, out.index < kInPlace ? small_index(out.index) : out.index_object.release());
  PyTuple_SET_ITEM(pair.get(), 1, out.item ? out.item.release() : Py_None);  // None is immortal
  return pair;
}

// What a first look that completed nothing leaves to do: its error, or the
// wait (nothing for try_select(), `timeout` for select()).
[[gnu::noinline]] Result<ObjectRef> after_look(const ModuleState& state, PyObject* cases_arg, Looked looked,
                                               std::optional<QueueTimeout> timeout) {
  switch (looked) {
    case Looked::Done:  // not reached: the caller returns the pair
    case Looked::Closed:
      return closed_error(state);
    case Looked::NoCases:
      return no_cases();
    case Looked::BadCase:
      return bad_case();
    case Looked::NoMemory:
      return capture_pending();
    case Looked::NotReady:
      if (!timeout) return ObjectRef();  // None
      if (timeout->deadline.passed()) return timed_out();
      break;
    case Looked::NotRead:
      break;
  }
  Cases cases;
  if (Status read = cases.read(state, cases_arg); !read.ok()) return std::move(read.error());
  ObjectRef made = checked(PyTuple_New(2));
  Outcome out;
  if (!timeout) {
    if (!try_held_cases(cases, out)) return ObjectRef();  // None
  } else {
    Waited how = wait_cases(
        cases.size(), [&](std::uint32_t i) -> Notifier& { return cases[i].notifier(); }, timeout->deadline,
        [&] { return try_held_cases(cases, out); });
    if (how == Waited::Interrupted) return capture_pending();
    if (how == Waited::TimedOut) return timed_out();
  }
  return completed(state, out, std::move(made));
}

Result<ObjectRef> select(PyObject* module, PyObject* cases_arg, QueueTimeout timeout) {
  const ModuleState& state = module_state(module);
  ObjectRef pair;
  Looked looked = look_in_place(state, cases_arg, pair);
  if (looked == Looked::Done) [[likely]]
    return pair;
  return after_look(state, cases_arg, looked, timeout);
}

// select() that never waits: None if no case can complete now.
Result<ObjectRef> try_select(PyObject* module, PyObject* cases_arg) {
  const ModuleState& state = module_state(module);
  ObjectRef pair;
  Looked looked = look_in_place(state, cases_arg, pair);
  if (looked == Looked::Done) return pair;
  return after_look(state, cases_arg, looked, std::nullopt);
}

// select(cases) with no timeout, select_entry()'s common call, in one
// frame (flattened: what it calls is inlined, but for the paths past a first
// look that completed a case, which are kept out of line), which
// select_entry() reaches with a jump. A first look that completes a case
// answers without a Result.
[[gnu::noinline, gnu::flatten]] PyObject* select_now_entry(PyObject* module, PyObject* cases_arg) noexcept {
  return enter<PyObject*>(nullptr, [&]() -> PyObject* {
    const ModuleState& state = module_state(module);
    ObjectRef pair;
    Looked looked = look_in_place(state, cases_arg, pair);
    if (looked == Looked::Done) [[likely]]
      return pair.release();
    return finish(after_look(state, cases_arg, looked, QueueTimeout{}));
  });
}

// ---- the waiter of a coroutine ---------------------------------------------------

// A coroutine's waiter (notifier.hpp), made with its wake-up callback: the
// package's async layer enlists it with the notifiers of its cases, awaits
// the callback, and leaves. One coroutine uses it: a call while another is
// running on it is refused. `busy_` is the only field another thread could
// race on; the rest is the running call's.
class CoroutineWaiter {
 public:
  CoroutineWaiter(const ModuleState& state, Waiter* waiter) noexcept : state_(state), waiter_(waiter) {}
  ~CoroutineWaiter() { leave_all(); }

  static Result<std::unique_ptr<CoroutineWaiter>> create(CreatingType type, PyObject* callback) {
    if (!PyCallable_Check(callback)) return Error::fixed(ErrorClass::Type, "the callback must be callable");
    return std::make_unique<CoroutineWaiter>(state_of(type.type), Waiter::make(ObjectRef::new_ref(callback)));
  }

  // Enlists the waiter for each case (as select() reads them).
  Status enlist(PyObject* cases_arg) {
    Busy busy(busy_);
    if (!busy.ok()) return in_use();
    if (count_ != 0) return Error::fixed(ErrorClass::Runtime, "the waiter is already enlisted");
    Cases cases;
    if (Status read = cases.read(state_, cases_arg); !read.ok()) return std::move(read.error());
    entries_.reset(new Enlistment[cases.size()]);
    count_ = cases.size();
    holder_ = cases.take_holder();
    for (std::uint32_t i = 0; i < count_; ++i) cases[i].notifier().enlist(entries_[i], *waiter_, i);
    return ok();
  }

  // Leaves every notifier, passing on a claim whose condition still holds.
  Status leave() {
    Busy busy(busy_);
    if (!busy.ok()) return in_use();
    leave_all();
    return ok();
  }

  // The case a notification claimed the waiter for, or None.
  Result<std::optional<std::uint64_t>> claimed() {
    std::optional<std::uint32_t> c = waiter_->claimed();
    if (!c) return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>(*c);
  }

 private:
  // Sets the flag for the call's length; not ok() if another call holds it.
  class Busy {
   public:
    explicit Busy(std::atomic<bool>& flag) noexcept : flag_(flag), ok_(!flag.exchange(true)) {}
    ~Busy() {
      if (ok_) flag_.store(false);
    }
    bool ok() const noexcept { return ok_; }

   private:
    std::atomic<bool>& flag_;
    bool ok_;
  };

  static Error in_use() { return Error::fixed(ErrorClass::Runtime, "the waiter is in use by another thread"); }

  void leave_all() {
    if (count_ == 0) return;
    runtime::leave(entries_.get(), count_, *waiter_);
    entries_.reset();
    count_ = 0;
    ObjectRef dropped = std::move(holder_);  // the channels, released after every notifier's lock
  }

  const ModuleState& state_;
  WaiterRef waiter_;
  std::atomic<bool> busy_{false};
  std::unique_ptr<Enlistment[]> entries_;  // one per case while enlisted
  std::uint32_t count_ = 0;
  ObjectRef holder_;  // keeps the enlisted channels, and so their notifiers, alive
};

const CallSignature waiter_new_sig{"Waiter", "__new__", 1, {"callback"}};
const CallSignature waiter_enlist_sig{"Waiter", "enlist", 1, {"cases"}, kAllRequired, 1};

PyMethodDef waiter_methods[] = {
    onearg_method<&CoroutineWaiter::enlist, waiter_enlist_sig>(
        "enlist($self, cases, /)\n--\n\nEnlists the waiter with the notifier of each case."),
    noargs_method<&CoroutineWaiter::leave>("leave",
                                           "leave($self, /)\n--\n\n"
                                           "Leaves every notifier; a claim a notification made is passed on\n"
                                           "if its case's condition still holds."),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef waiter_getset[] = {
    getter<&CoroutineWaiter::claimed>("claimed", "The case a notification claimed the waiter for, or None."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

int waiter_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  return 0;
}

PyType_Slot waiter_slots[] = {
    {Py_tp_doc, const_cast<char*>("Waiter(callback)\n--\n\n"
                                  "The waiter of one coroutine's wait: `callback` is called once, on the\n"
                                  "thread of the notification that claims it.")},
    {Py_tp_new, reinterpret_cast<void*>(constructor_entry<CoroutineWaiter, waiter_new_sig>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_entry<CoroutineWaiter>)},
    {Py_tp_traverse, reinterpret_cast<void*>(waiter_traverse)},
    {Py_tp_methods, waiter_methods},
    {Py_tp_getset, waiter_getset},
    {0, nullptr},
};

const CallSignature select_sig{nullptr, "select", 2, {"cases", "timeout"}, 1, 0};
const CallSignature try_select_sig{nullptr, "try_select", 1, {"cases"}, kAllRequired, 1};

// ---- the channel's class -------------------------------------------------------------

const CallSignature new_sig{"Channel", "__new__", 1, {"maxsize"}, 0};
const CallSignature send_nowait_sig{"Channel", "send_nowait", 1, {"item"}, kAllRequired, 1};
const CallSignature send_sig{"Channel", "send", 2, {"item", "timeout"}, 1, 1};
const CallSignature recv_sig{"Channel", "recv", 1, {"timeout"}, 0};
const CallSignature recv_many_sig{"Channel", "recv_many", 2, {"max_items", "timeout"}, 1, 1};

PyMethodDef methods[] = {
    onearg_method<&Channel::send_nowait, send_nowait_sig>(
        "send_nowait($self, item, /)\n--\n\nSends `item` without waiting: queue.Full if the channel is full."),
    noargs_method<&Channel::recv_nowait>(
        "recv_nowait", "recv_nowait($self, /)\n--\n\nReceives an item without waiting: queue.Empty if there is none."),
    fastcall_method<&Channel::send, send_sig>("send($self, item, /, timeout=None)\n--\n\n"
                                              "Sends `item`, waiting while the channel is full, at most `timeout`\n"
                                              "seconds (then queue.Full). ChannelClosed once the channel is closed."),
    fastcall_method<&Channel::recv, recv_sig>("recv($self, /, timeout=None)\n--\n\n"
                                              "Receives the oldest item, waiting while the channel is empty, at most\n"
                                              "`timeout` seconds (then queue.Empty). ChannelClosed once it is closed\n"
                                              "and drained."),
    fastcall_method<&Channel::recv_many, recv_many_sig>(
        "recv_many($self, max_items, /, timeout=None)\n--\n\n"
        "Waits for one item as recv() does, then takes up to `max_items` queued\n"
        "items in all, in order, in one claim; returns them as a list."),
    noargs_method<&Channel::close>("close",
                                   "close($self, /)\n--\n\n"
                                   "Closes the channel: later sends raise ChannelClosed, receivers get every\n"
                                   "queued item, then ChannelClosed. Waiting senders and receivers are woken."),
    noargs_method<&Channel::qsize>("qsize", "qsize($self, /)\n--\n\nThe number of items queued."),
    noargs_method<&Channel::is_empty>("empty",
                                      "empty($self, /)\n--\n\nWhether no item is queued (as queue.Queue.empty)."),
    noargs_method<&Channel::is_full>(
        "full", "full($self, /)\n--\n\nWhether a bounded channel holds maxsize items (as queue.Queue.full)."),
    noargs_method<&Channel::waiting_senders>("_waiting_senders", nullptr),
    noargs_method<&Channel::waiting_receivers>("_waiting_receivers", nullptr),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    getter<&Channel::maxsize>("maxsize", "The bound on queued items; 0 for unbounded."),
    getter<&Channel::is_closed>("closed", "Whether close() has been called."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// len(channel): the number queued. Cannot fail.
Py_ssize_t length(PyObject* self) noexcept { return static_cast<Py_ssize_t>(record_of<Channel>(self).qsize().value()); }

// Queued items are not visited: like the core's classes, a channel does not
// take part in the cycle collector. The GC flag is only what lets Python
// subclasses (the package's Channel) have instance dictionaries, and what
// weak references to a channel need.
int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  return 0;
}

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("Channel(maxsize=0)\n--\n\n"
                                  "A FIFO channel for threads and coroutines whose send and receive can wait.")},
    {Py_tp_new, reinterpret_cast<void*>(constructor_entry<Channel, new_sig>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_entry<Channel>)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_sq_length, reinterpret_cast<void*>(length)},
    {0, nullptr},
};

}  // namespace

PyType_Spec waiter_spec = {"morvata._morvata_runtime.Waiter", sizeof(Boxed<CoroutineWaiter>), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, waiter_slots};

// select() with its arguments bound and converted by the frame's entry.
[[gnu::noinline]] PyObject* select_bound_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                               PyObject* kwnames) noexcept {
  return function_entry<&select, select_sig>(module, args, nargs, kwnames);
}

// select()'s entry. Its common call, the cases alone and by position, goes
// straight to select() with no timeout; any other through the frame's
// entry, which binds and converts its arguments.
PyObject* select_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  if (kwnames == nullptr && PyVectorcall_NARGS(nargs) == 1) [[likely]]
    return select_now_entry(module, args[0]);
  return select_bound_entry(module, args, nargs, kwnames);
}

PyMethodDef channel_functions[] = {
    {"select", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(select_entry)), METH_FASTCALL | METH_KEYWORDS,
     "select(cases, timeout=None)\n--\n\n"
     "Waits until one of `cases` can proceed, completes exactly that one, and\n"
     "returns (index, item): its index in `cases` and the received item (None\n"
     "for a send).\n\n"
     "A Channel in `cases` is a receive case, a (channel, item) tuple a send\n"
     "case. No item is taken from, or put into, any other case's channel. When\n"
     "several cases are ready one is chosen at random, so none starves. A\n"
     "receive from a channel that is closed and drained is never chosen; when\n"
     "every case is such a receive, ChannelClosed is raised, so that\n\n"
     "    while True:\n"
     "        index, item = select(channels)\n\n"
     "drains a fan-in until every producer has closed its channel. A send case\n"
     "on a closed channel raises ChannelClosed when it is chosen. `timeout` is\n"
     "in seconds (None: no limit; 0: complete a ready case or raise at once);\n"
     "when it passes, TimeoutError is raised. Ctrl-C ends the wait as it ends\n"
     "recv()."},
    function_def<&try_select, try_select_sig>("try_select(cases, /)\n--\n\n"
                                              "select() without waiting: None if no case can proceed now."),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Spec channel_spec = {"morvata._morvata_runtime.Channel", sizeof(Boxed<Channel>), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_MANAGED_WEAKREF,
                            slots};

namespace channel {
bool is_exact_channel(const ModuleState& state, PyObject* obj) noexcept {
  return reinterpret_cast<PyObject*>(Py_TYPE(obj)) == state.channel_type;
}
Sent try_send(PyObject* obj, PyObject* item) {
  ObjectRef held = ObjectRef::new_shared_ref(item);
  switch (record_of<Channel>(obj).put(held)) {
    case Put::Sent:
      return Sent::Sent;
    case Put::Full:
      return Sent::Full;
    case Put::Closed:
      break;
  }
  return Sent::Closed;
}
ObjectRef try_recv(PyObject* obj) {
  ObjectRef item;
  (void)record_of<Channel>(obj).take(item);
  return item;
}
bool is_closed(PyObject* obj) noexcept { return record_of<Channel>(obj).is_closed().value(); }
bool head_written(PyObject* obj) noexcept { return record_of<Channel>(obj).head_written(); }
}  // namespace channel

}  // namespace morvata::runtime
