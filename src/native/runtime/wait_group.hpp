// WaitGroup's API for native code of this module (the executor's submit).
#pragma once

#include <cstdint>

#include "base/errors.hpp"
#include "base/python.hpp"
#include "module_state.hpp"

namespace morvata::runtime::wait_group {

// Whether `obj` is a WaitGroup of this module.
bool is_wait_group(const ModuleState& state, PyObject* obj) noexcept;

// The counter of the WaitGroup `obj` (seq-cst read, as its count attribute).
std::uint64_t count(PyObject* obj) noexcept;

// add(delta) on the WaitGroup `obj`, as its method (an error if the counter
// would go negative).
Status add(PyObject* obj, std::int64_t delta);

}  // namespace morvata::runtime::wait_group
