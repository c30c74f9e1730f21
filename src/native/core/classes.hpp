// The module's four classes: how each is described to the interpreter and how
// its class object is reached.
#pragma once

#include <cstddef>

#include "base/errors.hpp"
#include "base/frame.hpp"

namespace morvata {

struct CallSignature;

enum class ClassId : unsigned char { AtomicMetrics, NativeWorkerPool, FastChannel, RawAsyncWaitGroup };
inline constexpr std::size_t kClassCount = 4;

// Everything needed to build one class object from a spec.
struct ClassDef {
  const char* name;      // the class name; the spec name is "morvata._morvata_core." + name
  const char* doc;       // text signature, "--", empty line, body
  PyMethodDef* methods;  // null-terminated, in registration order
  Py_ssize_t basicsize;  // size of an instance
  newfunc tp_new;
  destructor tp_dealloc;
  const CallSignature* const* signatures;  // null-terminated; names interned when the class is built
};

extern const ClassDef atomic_metrics_class;
extern const ClassDef native_worker_pool_class;
extern const ClassDef fast_channel_class;
extern const ClassDef raw_async_wait_group_class;

// The class object of `id`, built on first use; a borrowed reference that
// lives for the rest of the process.
Result<PyObject*> class_object(ClassId id);

// An argument checked to be an instance of class C (borrowed for the call).
template <ClassId C>
struct InstanceOf {
  PyObject* obj = nullptr;
};

bool convert_instance(PyObject* obj, ClassId cls, PyObject*& out);

template <ClassId C>
struct Param<InstanceOf<C>> {
  static bool convert(PyObject* obj, InstanceOf<C>& out) { return convert_instance(obj, C, out.obj); }
};

}  // namespace morvata
