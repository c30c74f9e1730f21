// NativeWorkerPool: the queueing core of a pool whose workers are Python
// threads. One unbounded global queue, one bounded inbox per worker and one
// local deque per worker; workers take batches from the global queue into
// their own deque and never take from another worker.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/frame.hpp"
#include "base/mutex.hpp"
#include "classes.hpp"
#include "metrics.hpp"
#include "pool_closed_error.hpp"

namespace morvata {
namespace {

constexpr std::uint64_t kInboxCapacity = 256;
constexpr std::uint64_t kMaxBatch = 128;

Error none_task() { return Error::fixed(ErrorClass::Type, "pool task cannot be None"); }

// A growable ring-buffer FIFO of owned task references. Starts with no
// storage. Not synchronised: each one is guarded by its worker's deque lock.
class TaskDeque {
 public:
  TaskDeque() noexcept = default;
  TaskDeque(const TaskDeque&) = delete;
  TaskDeque& operator=(const TaskDeque&) = delete;
  // Releases the remaining tasks front to back; no lock may be held.
  ~TaskDeque() {
    while (len_ != 0) pop_front().reset();
    delete[] buf_;
  }

  std::size_t size() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }

  // Makes room for `count` tasks in all, so the pushes that follow cannot fail.
  void reserve(std::size_t count) {
    if (count <= cap_) return;
    std::size_t cap = std::max<std::size_t>(cap_ * 2, 8);
    while (cap < count) cap *= 2;
    auto* buf = new PyObject*[cap];
    for (std::size_t i = 0; i < len_; ++i) buf[i] = buf_[(head_ + i) & (cap_ - 1)];
    delete[] std::exchange(buf_, buf);
    cap_ = cap;
    head_ = 0;
  }
  // Needs room made by reserve().
  void push_back(ObjectRef task) noexcept {
    buf_[(head_ + len_) & (cap_ - 1)] = task.release();
    ++len_;
  }
  ObjectRef pop_front() noexcept {
    ObjectRef task = ObjectRef::steal(buf_[head_]);
    head_ = (head_ + 1) & (cap_ - 1);
    --len_;
    return task;
  }

 private:
  PyObject** buf_ = nullptr;
  std::size_t cap_ = 0;  // 0 or a power of two
  std::size_t head_ = 0;
  std::size_t len_ = 0;
};

// One worker's deque and the lock that guards it, on a line of its own.
struct alignas(64) LocalDeque {
  Mutex lock;
  TaskDeque tasks;  // guarded by lock
};

// The record of a NativeWorkerPool. Lock order: local-senders lock or a deque
// lock, then the metrics lock (the channels have no lock: their operations
// are lock-free). The global-sender lock is never held with another pool
// lock, nor two deque locks at once.
class WorkerPool {
 public:
  static Result<std::unique_ptr<WorkerPool>> create(std::uint64_t num_threads) {
    auto pool = std::unique_ptr<WorkerPool>(new WorkerPool(num_threads));
    constexpr std::size_t entry = std::max({sizeof(Sender), sizeof(Receiver), sizeof(LocalDeque)});
    if (num_threads > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / entry) {
      MORVATA_FAIL("capacity overflow");
    }
    auto [global_sender, global_receiver] = make_channel(0);
    pool->global_sender_ = std::move(global_sender);
    pool->global_receiver_ = std::move(global_receiver);
    std::size_t n = static_cast<std::size_t>(num_threads);
    pool->local_senders_.reserve(n);
    pool->local_receivers_.reserve(n);
    if (n != 0) pool->local_deques_.reset(new LocalDeque[n]);
    for (std::size_t i = 0; i < n; ++i) {
      auto [sender, receiver] = make_channel(kInboxCapacity);
      pool->local_senders_.push_back(std::move(sender));
      pool->local_receivers_.push_back(std::move(receiver));
    }
    return pool;
  }

  // Releases in a fixed order: the queues' handles, the deques with their
  // tasks, then the metrics object.
  ~WorkerPool() {
    global_sender_.reset();
    global_receiver_.reset();
    for (Sender& s : local_senders_) s.reset();
    local_receivers_.clear();
    local_deques_.reset();
    metrics_.reset();
  }

  // Refuses further pushes; queued tasks stay and are still handed out.
  Status close() {
    {
      Guard g(global_sender_lock_);
      global_sender_.reset();  // disconnects the global queue
    }
    {
      Guard g(local_senders_lock_);
      for (Sender& s : local_senders_) s.reset();  // in index order
      local_senders_.clear();
    }
    // Release: a worker that reads the flag with acquire also sees every
    // push that got in before the senders went.
    closed_.store(true, std::memory_order_release);
    return ok();
  }

  Result<bool> is_closed() {
    if (closed_.load(std::memory_order_relaxed)) return true;
    Guard g(global_sender_lock_);
    return !global_sender_ || global_sender_.is_disconnected();
  }

  Result<bool> is_drained() {
    if (global_receiver_.len() != 0) return false;
    for (std::size_t i = 0; i < n_; ++i) {
      LocalDeque& d = local_deques_[i];
      Guard g(d.lock);
      if (!d.tasks.empty()) return false;
    }
    for (const Receiver& inbox : local_receivers_) {
      if (inbox.len() != 0) return false;
    }
    return true;
  }

  Status set_metrics(InstanceOf<ClassId::AtomicMetrics> metrics) {
    ObjectRef replaced = ObjectRef::new_ref(metrics.obj);
    {
      Guard g(metrics_lock_);
      std::swap(metrics_, replaced);
    }
    return ok();  // the replaced object is released here, after the lock
  }

  Status push_global(PyObject* task) { return insert_global(ObjectRef::new_shared_ref(task)); }

  Status push_local(std::uint64_t index, PyObject* task) {
    ObjectRef ref = ObjectRef::new_shared_ref(task);
    if (task == Py_None) return none_task();
    if (closed_.load(std::memory_order_relaxed)) return pool_closed();
    SendResult sent;
    {
      Guard g(local_senders_lock_);
      if (local_senders_.empty()) return pool_closed();
      if (index >= local_senders_.size()) return Error::fixed(ErrorClass::Runtime, "Worker index out of range");
      sent = local_senders_[index].try_send(std::move(ref));
      if (sent.status == SendStatus::Sent) {
        record(AtomicMetrics::RemoteSchedule, index);
        return ok();
      }
    }
    // A full inbox overflows to the global queue, with no metric recorded.
    if (sent.status == SendStatus::Full) return insert_global(std::move(sent.item));
    return pool_closed();  // the handed-back task is released after the lock
  }

  // The next task for worker `index`, or None when there is none right now.
  Result<ObjectRef> pop_work(std::uint64_t index) {
    if (index < n_) {
      if (ObjectRef task = take_local(index)) return task;
      RecvResult got = local_receivers_[index].try_recv();
      if (got.status == RecvStatus::Item) return std::move(got.item);
    }
    if (!closed_.load(std::memory_order_acquire)) {
      record_with_depth(AtomicMetrics::Park, index, 1);
      return ObjectRef();
    }
    // Closed: done for good only when none of this worker's sources has a
    // task. The inbox counts too, so a push_local that got in while close
    // ran is never stranded behind the error.
    std::size_t own = 0;
    if (index < n_) {
      LocalDeque& d = local_deques_[index];
      Guard g(d.lock);
      own = d.tasks.size();
    }
    if (own != 0 || global_receiver_.len() != 0 || (index < n_ && local_receivers_[index].len() != 0)) {
      return ObjectRef();
    }
    return pool_closed("Pool is closed and drained");
  }

 private:
  explicit WorkerPool(std::uint64_t n) : n_(static_cast<std::size_t>(n)) {}

  // Counts this call among the global-queue pullers for its scope, if admitted.
  class Admission {
   public:
    Admission(std::atomic<std::uint64_t>& pullers, std::uint64_t limit) : pullers_(pullers) {
      // Counted first, compared after: a call turned away is counted briefly.
      admitted_ = pullers_.fetch_add(1, std::memory_order_acq_rel) < limit;
      if (!admitted_) pullers_.fetch_sub(1, std::memory_order_acq_rel);
    }
    ~Admission() {
      if (admitted_) pullers_.fetch_sub(1, std::memory_order_acq_rel);
    }
    bool admitted() const noexcept { return admitted_; }

   private:
    std::atomic<std::uint64_t>& pullers_;
    bool admitted_;
  };

  // The front of the worker's deque, refilled from the global queue when empty.
  ObjectRef take_local(std::size_t index) {
    LocalDeque& d = local_deques_[index];
    Guard g(d.lock);
    if (!d.tasks.empty()) return d.tasks.pop_front();
    bool closed = closed_.load(std::memory_order_acquire);
    if (closed) {
      pull_batch(d, index, true);
    } else {
      Admission admission(global_pullers_, std::max<std::uint64_t>(1, n_ / 2));
      if (admission.admitted()) pull_batch(d, index, false);
    }
    return d.tasks.empty() ? ObjectRef() : d.tasks.pop_front();
  }

  // Moves a batch from the global queue into `d`; called with d.lock held.
  // The batch is sized from the length the channel sees at the claim itself.
  void pull_batch(LocalDeque& d, std::size_t index, bool closed) {
    d.tasks.reserve(d.tasks.size() + kMaxBatch);  // before anything is taken, so nothing is lost
    std::uint64_t moved = global_receiver_.try_recv_many(
        [&](std::uint64_t queued) { return std::min(closed ? queued : queued / n_ + 1, kMaxBatch); },
        [&](ObjectRef task) { d.tasks.push_back(std::move(task)); });
    if (moved != 0) record_with_depth(AtomicMetrics::GlobalPull, index, moved);
  }

  // Inserts a task into the global queue, or refuses it.
  Status insert_global(ObjectRef task) {
    if (task.get() == Py_None) return none_task();
    if (closed_.load(std::memory_order_relaxed)) return pool_closed();
    SendResult sent;
    {
      Guard g(global_sender_lock_);
      if (!global_sender_) return pool_closed();
      sent = global_sender_.send(std::move(task));
    }
    if (sent.status != SendStatus::Sent) return pool_closed();  // released after the lock
    return ok();
  }

  // Adds 1 to counter `kind` of worker `index` in the attached metrics.
  void record(AtomicMetrics::Kind kind, std::uint64_t index) {
    Guard g(metrics_lock_);
    // The lock keeps the object attached, and alive, for the whole recording.
    if (metrics_) record_of<AtomicMetrics>(metrics_.get()).add(kind, index);
  }

  // Adds 1 to `kind` `times` times, then stores the global queue's length.
  void record_with_depth(AtomicMetrics::Kind kind, std::uint64_t index, std::uint64_t times) {
    Guard g(metrics_lock_);
    if (!metrics_) return;
    AtomicMetrics& m = record_of<AtomicMetrics>(metrics_.get());
    for (std::uint64_t i = 0; i < times; ++i) m.add(kind, index);
    m.store(AtomicMetrics::InjectionQueueDepth, index, global_receiver_.len());
  }

  const std::size_t n_;  // num_threads; fixed

  alignas(64) Mutex global_sender_lock_;
  Sender global_sender_;      // guarded by global_sender_lock_; empty once closed
  Receiver global_receiver_;  // set at construction; the channel synchronises itself

  alignas(64) Mutex local_senders_lock_;
  std::vector<Sender> local_senders_;           // guarded by local_senders_lock_; n_ entries until close, then none
  std::vector<Receiver> local_receivers_;       // n_ entries, never changed
  std::unique_ptr<LocalDeque[]> local_deques_;  // n_ entries, never resized

  alignas(64) std::atomic<bool> closed_{false};               // set by close, never cleared
  alignas(64) std::atomic<std::uint64_t> global_pullers_{0};  // calls admitted to pull right now

  alignas(64) Mutex metrics_lock_;
  ObjectRef metrics_;  // guarded by metrics_lock_; an AtomicMetrics or empty
};

const CallSignature new_sig{"NativeWorkerPool", "__new__", 1, {"num_threads"}};
const CallSignature set_metrics_sig{"NativeWorkerPool", "set_metrics", 1, {"metrics"}};
const CallSignature push_global_sig{"NativeWorkerPool", "push_global", 1, {"task"}};
const CallSignature push_local_sig{"NativeWorkerPool", "push_local", 2, {"index", "task"}};
const CallSignature pop_work_sig{"NativeWorkerPool", "pop_work", 1, {"index"}};

PyMethodDef methods[] = {
    noargs_method<&WorkerPool::close>("close", "close($self)\n--\n\n"),
    fastcall_method<&WorkerPool::set_metrics, set_metrics_sig>("set_metrics($self, metrics)\n--\n\n"),
    noargs_method<&WorkerPool::is_closed>("is_closed", "is_closed($self)\n--\n\n"),
    noargs_method<&WorkerPool::is_drained>("is_drained", "is_drained($self)\n--\n\n"),
    fastcall_method<&WorkerPool::push_global, push_global_sig>("push_global($self, task)\n--\n\n"),
    fastcall_method<&WorkerPool::push_local, push_local_sig>("push_local($self, index, task)\n--\n\n"),
    fastcall_method<&WorkerPool::pop_work, pop_work_sig>("pop_work($self, index)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

const CallSignature* const signatures[] = {&new_sig,        &set_metrics_sig, &push_global_sig,
                                           &push_local_sig, &pop_work_sig,    nullptr};

}  // namespace

const ClassDef native_worker_pool_class = {
    "NativeWorkerPool",
    "NativeWorkerPool(num_threads)\n--\n\n"
    "The native worker pool core for zero-overhead task queueing and work stealing.",
    methods,
    sizeof(Boxed<WorkerPool>),
    constructor_entry<WorkerPool, new_sig>,
    dealloc_entry<WorkerPool>,
    signatures,
};

}  // namespace morvata
