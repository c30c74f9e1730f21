// What other native code of this module may ask of the executor's workers.
#pragma once

#include "base/python.hpp"

namespace morvata::runtime::worker {

// The IdleSet of the executor whose worker runs a call on this thread right
// now (inside Worker.run), or null: a thread-local, so it needs no lock.
PyObject* running_for() noexcept;

}  // namespace morvata::runtime::worker
