// hand_over(obj): the same object, returned as a reference counted in its
// shared field. On this build a reference taken by the thread that made an
// object lives in that thread's local count, and a drop by any other thread
// is handed back to the maker (a lock on its queue, the maker interrupted):
// with many workers dropping what one thread made, they queue on that lock.
// A reference counted in the shared field is dropped anywhere at the cost of
// one atomic operation, and the object is freed by whoever drops it last.
#include "base/object_ref.hpp"
#include "module_state.hpp"

namespace morvata::runtime {
namespace {

// Cannot fail: it takes a reference and returns it.
PyObject* hand_over(PyObject*, PyObject* obj) noexcept { return ObjectRef::new_shared_ref(obj).release(); }

}  // namespace

PyMethodDef module_functions[] = {
    {"hand_over", hand_over, METH_O,
     "hand_over(obj, /)\n--\n\n"
     "Returns `obj` as a reference that any thread can drop cheaply: for\n"
     "objects made on one thread and released on another."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace morvata::runtime
