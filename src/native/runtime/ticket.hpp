// Ticket's API for native code of this module (the executor's submit and its
// workers' run step). None of these raises; each needs the thread attached.
#pragma once

#include "base/object_ref.hpp"
#include "base/python.hpp"
#include "module_state.hpp"

namespace morvata::runtime::ticket {

// Whether `obj` is a Ticket of this module.
bool is_ticket(const ModuleState& state, PyObject* obj) noexcept;

// A new ticket holding `task` (a reference of its own).
// Throws std::bad_alloc when memory runs out.
ObjectRef create(const ModuleState& state, PyObject* task);

// The ticket's task, taken out (the ticket is empty after), or empty if
// another thread took it first: of every thread that takes, exactly one gets it.
ObjectRef take(PyObject* ticket) noexcept;

}  // namespace morvata::runtime::ticket
