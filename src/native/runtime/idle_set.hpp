// IdleSet's API for native code (a worker loop in this module): the same
// steps as its Python methods, on an IdleSet object whose worker index the
// caller has checked (index_fits). Each needs a thread attached to the
// interpreter, except where said, and none raises.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/python.hpp"
#include "module_state.hpp"

namespace morvata::runtime::idle_set {

// The most workers a set holds (a power of two): the executor's limit on
// max_workers, exported to Python as the module's MAX_WORKERS.
constexpr std::int64_t kMaxWorkers = std::int64_t{1} << 20;

// Whether `obj` is an IdleSet of this module.
bool is_idle_set(const ModuleState& state, PyObject* obj) noexcept;

// Whether `worker` is an index of the set `obj`.
bool index_fits(PyObject* obj, std::size_t worker) noexcept;

// prepare(worker): announces the worker about to sleep.
void prepare(PyObject* obj, std::size_t worker) noexcept;

// cancel(worker): withdraws the announcement. True if a looker's place had
// been handed to the worker (pass_looking): the caller holds it now, and
// hands it on (pass_looking) or ends it (end_looking, then a look).
bool cancel(PyObject* obj, std::size_t worker) noexcept;

// rest(worker): sleeps (detached) until woken and stays announced. False if
// a signal's handler raised (the exception is pending: the caller returns
// it); the announcement then ended, as the method's does.
bool rest(PyObject* obj, std::size_t worker) noexcept;

// linger(worker, seconds): spins, detached, on the worker's own slot until
// it is woken or `seconds` have passed; whether it was woken. The
// announcement stays: rest follows (at once, if woken).
bool linger(PyObject* obj, std::size_t worker, double seconds) noexcept;

// What wake_one found.
enum class Woke : unsigned char {
  Nobody,   // nobody announced: nobody woken
  Looker,   // a looker will look again: nobody woken
  Awake,    // an announced worker that had not gone to sleep, woken by a store
  Sleeper,  // an announced worker woken from its sleep (a futex wake): it
            // looks only after the kernel has run it again, tens of
            // microseconds later at best
};

// wake_one(): wakes one announced worker, if any, unless a looker will
// look again; what it found. The bool form: whether one was woken or a
// looker counted.
Woke wake_one_how(PyObject* obj) noexcept;
bool wake_one(PyObject* obj) noexcept;

// wake_one() for a producer whose work was made visible by a seq-cst
// read-modify-write (a channel send's claim): no fence of its own.
Woke wake_one_after_claim(PyObject* obj) noexcept;

// begin_looking(worker): counts the announced worker a looker, if a place
// was handed to it or fewer than the most are; whether it did.
// end_looking(): ends it; the worker looks once more before it parks (see
// idle_set.cpp). pass_looking(worker): hands the looker's place to another
// announced worker, woken for it, instead of ending it; false if none is
// announced. None needs the thread attached.
bool begin_looking(PyObject* obj, std::size_t worker) noexcept;
void end_looking(PyObject* obj) noexcept;
bool pass_looking(PyObject* obj, std::size_t worker) noexcept;

// Whether a looker's place is counted now (a seq-cst read): for an
// announced worker, whose own look a place begun after its announcement
// covers (see worker.cpp).
bool looker_counted(PyObject* obj) noexcept;

}  // namespace morvata::runtime::idle_set
