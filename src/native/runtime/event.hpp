// Event's API for native code of this module (a map's chunk runner).
#pragma once

#include "base/python.hpp"
#include "module_state.hpp"

namespace morvata::runtime::event {

// Whether `obj` is an Event of this module.
bool is_event(const ModuleState& state, PyObject* obj) noexcept;

// Whether the flag of the Event `obj` is set (acquire): what set() published
// before it is visible after a true answer. Needs no attached thread.
bool is_set(PyObject* obj) noexcept;

}  // namespace morvata::runtime::event
