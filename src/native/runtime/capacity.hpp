// Capacity's API for native code (a worker loop in this module). Neither
// function raises.
#pragma once

#include <cstdint>

#include "base/python.hpp"
#include "module_state.hpp"

namespace morvata::runtime::capacity {

// Whether `obj` is a Capacity of this module.
bool is_capacity(const ModuleState& state, PyObject* obj) noexcept;

// Whether the count of the Capacity `obj` is above its size (seq-cst read):
// more workers may take a call than the executor should keep running.
bool above_size(PyObject* obj) noexcept;

// Whether the count of the Capacity `obj` is below its size (seq-cst read):
// a worker may be added.
bool below_size(PyObject* obj) noexcept;

// The count of the Capacity `obj` (seq-cst read).
std::uint64_t count(PyObject* obj) noexcept;

}  // namespace morvata::runtime::capacity
