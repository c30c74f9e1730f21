// Channel's API for native code of this module (the executor's submit and
// its workers' looks): the same steps as send_nowait and recv_nowait, with
// no method call and no exception for a full, empty or closed channel. Each
// needs the thread attached (a waiter woken by the step may be a coroutine,
// whose callback runs here); neither leaves an exception pending.
#pragma once

#include "base/object_ref.hpp"
#include "base/python.hpp"
#include "module_state.hpp"

namespace morvata::runtime::channel {

// Whether `obj` is a Channel of this module, of exactly that class.
bool is_exact_channel(const ModuleState& state, PyObject* obj) noexcept;

// What try_send did with the item.
enum class Sent : unsigned char { Sent, Full, Closed };

// send_nowait(item) on the Channel `obj`.
Sent try_send(PyObject* obj, PyObject* item);

// recv_nowait() on the Channel `obj`: the item, or empty when there is none
// (empty, or closed).
ObjectRef try_recv(PyObject* obj);

// Whether the Channel `obj` was closed (its closed attribute).
bool is_closed(PyObject* obj) noexcept;

// Whether the Channel `obj`'s head item has been written: a hint for a
// worker that polls, read without the lines every send writes (the tail),
// so that the poll does not take them from the submitting thread. False
// also while a send is between its claim and its write, true also for an
// item another thread is taking: a poll that sees true takes with
// try_recv, and the look that decides to sleep is a try_recv.
bool head_written(PyObject* obj) noexcept;

}  // namespace morvata::runtime::channel
