// The AtomicMetrics class: construction and its method table.
#include "metrics.hpp"

#include "base/frame.hpp"
#include "classes.hpp"

namespace morvata {

// The bound is checked before anything is allocated. At the largest accepted count, 2**57 - 1, one
// array takes (2**57 - 1) * 64 = 2**63 - 64 bytes; one more worker would make it 2**63.
Result<std::unique_ptr<AtomicMetrics>> AtomicMetrics::create(std::uint64_t num_threads) {
  // One array of 64-byte slots may take at most 2**63 - 64 bytes.
  if (num_threads > (std::uint64_t{1} << 57) - 1) MORVATA_FAIL("capacity overflow");
  // Owned from here on, so if a later array allocation throws, the arrays already made are freed
  // with the object.
  std::unique_ptr<AtomicMetrics> m(new AtomicMetrics(num_threads));
  // With no workers the arrays stay null. That is never dereferenced, because slot() finds no
  // index below 0 and returns null first.
  if (num_threads != 0) {
    for (auto& array : m->counters_) array.reset(new CounterSlot[num_threads]);
  }
  return m;
}

// Moves one unit from Active to Completed for the worker. Nothing checks that Active was raised
// before: a call at 0 wraps it to 2**64 - 1 and still adds to Completed.
Status AtomicMetrics::dec_active(std::uint64_t index) {
  CounterSlot* active = slot(Active, index);
  if (active == nullptr) return ok();
  // Two separate atomic steps: a reader may see the lowered active first.
  active->value.fetch_sub(1, std::memory_order_relaxed);
  // Needs no null check: the index passed the same bound above, and n_ is fixed.
  slot(Completed, index)->value.fetch_add(1, std::memory_order_relaxed);
  return ok();
}

namespace {

using M = AtomicMetrics;

const CallSignature new_sig{"AtomicMetrics", "__new__", 1, {"num_threads"}};
// The variable and the Python-visible name come from one token, so they cannot drift apart:
// INDEX_SIG(get_park) defines get_park_sig with the name "get_park".
#define INDEX_SIG(fn) const CallSignature fn##_sig{"AtomicMetrics", #fn, 1, {"index"}};
INDEX_SIG(inc_active)
INDEX_SIG(dec_active)
INDEX_SIG(get_active)
INDEX_SIG(get_completed)
INDEX_SIG(inc_global_pull)
INDEX_SIG(get_global_pull)
INDEX_SIG(inc_park)
INDEX_SIG(get_park)
INDEX_SIG(get_injection_queue_depth)
INDEX_SIG(inc_remote_schedule)
INDEX_SIG(get_remote_schedule)
#undef INDEX_SIG
const CallSignature set_injection_queue_depth_sig{"AtomicMetrics", "set_injection_queue_depth", 2, {"index", "depth"}};

// Each row pairs a counter kind with a signature by hand; a mismatched pair would still compile
// and use another counter.
PyMethodDef methods[] = {
    fastcall_method<&M::inc<M::Active>, inc_active_sig>("inc_active($self, index)\n--\n\n"),
    fastcall_method<&M::dec_active, dec_active_sig>("dec_active($self, index)\n--\n\n"),
    fastcall_method<&M::get<M::Active>, get_active_sig>("get_active($self, index)\n--\n\n"),
    fastcall_method<&M::get<M::Completed>, get_completed_sig>("get_completed($self, index)\n--\n\n"),
    fastcall_method<&M::inc<M::GlobalPull>, inc_global_pull_sig>("inc_global_pull($self, index)\n--\n\n"),
    fastcall_method<&M::get<M::GlobalPull>, get_global_pull_sig>("get_global_pull($self, index)\n--\n\n"),
    fastcall_method<&M::inc<M::Park>, inc_park_sig>("inc_park($self, index)\n--\n\n"),
    fastcall_method<&M::get<M::Park>, get_park_sig>("get_park($self, index)\n--\n\n"),
    fastcall_method<&M::set_injection_queue_depth, set_injection_queue_depth_sig>(
        "set_injection_queue_depth($self, index, depth)\n--\n\n"),
    fastcall_method<&M::get<M::InjectionQueueDepth>, get_injection_queue_depth_sig>(
        "get_injection_queue_depth($self, index)\n--\n\n"),
    fastcall_method<&M::inc<M::RemoteSchedule>, inc_remote_schedule_sig>("inc_remote_schedule($self, index)\n--\n\n"),
    fastcall_method<&M::get<M::RemoteSchedule>, get_remote_schedule_sig>("get_remote_schedule($self, index)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

// build_class walks this list up to the null to intern names, so a signature used above must also
// appear here.
const CallSignature* const signatures[] = {
    &new_sig,
    &inc_active_sig,
    &dec_active_sig,
    &get_active_sig,
    &get_completed_sig,
    &inc_global_pull_sig,
    &get_global_pull_sig,
    &inc_park_sig,
    &get_park_sig,
    &set_injection_queue_depth_sig,
    &get_injection_queue_depth_sig,
    &inc_remote_schedule_sig,
    &get_remote_schedule_sig,
    nullptr,
};

}  // namespace

const ClassDef atomic_metrics_class = {
    "AtomicMetrics",
    "AtomicMetrics(num_threads)\n--\n\n",
    methods,
    sizeof(Boxed<AtomicMetrics>),
    constructor_entry<AtomicMetrics, new_sig>,
    dealloc_entry<AtomicMetrics>,
    signatures,
};

}  // namespace morvata
