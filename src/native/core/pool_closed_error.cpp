// ThreadPoolClosedError, made once per process: the core refuses to load in a
// subinterpreter, so only the main interpreter ever holds it.
#include "pool_closed_error.hpp"

#include "base/exception_slot.hpp"

namespace morvata {
namespace {

ExceptionSlot closed_slot;

}  // namespace

PyObject* thread_pool_closed_error() {
  return get_or_create(closed_slot, "_morvata_core.ThreadPoolClosedError", nullptr, PyExc_Exception, true);
}

}  // namespace morvata
