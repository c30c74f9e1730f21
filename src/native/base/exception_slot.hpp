// ExceptionSlot: an exception class a module makes on first use and keeps for
// the life of the process.
#pragma once

#include <atomic>
#include <mutex>

#include "python.hpp"

namespace morvata {

// `cls` is written once, inside `once`, and read lock-free afterwards
// (acquire pairs with the release store). A slot is a plain global of the
// module that defines it, so each module copy of the base has its own.
struct ExceptionSlot {
  std::once_flag once;
  std::atomic<PyObject*> cls{nullptr};
};

// Returns the slot's class, creating it on first use (borrowed, never freed).
// A failure to make it is an internal failure, or, for the internal-failure
// class itself (`creation_failure_is_internal` false), ends the process.
PyObject* get_or_create(ExceptionSlot& slot, const char* qualname, const char* doc, PyObject* base,
                        bool creation_failure_is_internal);

// The native_runtime.InternalFailure class, created on first use; borrowed, never freed.
PyObject* internal_failure_class();

}  // namespace morvata
