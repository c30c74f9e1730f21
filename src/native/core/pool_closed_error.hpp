// ThreadPoolClosedError: the core's one exception class.
#pragma once

#include "base/errors.hpp"

namespace morvata {

// The class, created on first use (module execution makes it, before any
// pool exists); borrowed, never freed.
PyObject* thread_pool_closed_error();

// The error value a closed pool's operations return.
inline Error pool_closed(const char* message = "Pool is closed") {
  return Error::of_class(thread_pool_closed_error(), message);
}

}  // namespace morvata
