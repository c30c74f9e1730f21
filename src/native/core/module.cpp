// The module definition, its execution step and the process-wide class slots.
#include <array>
#include <atomic>
#include <string>

#include "base/frame.hpp"
#include "classes.hpp"
#include "pool_closed_error.hpp"

namespace morvata {
namespace {

// One class object per class, published once and never released. Builders may
// race; the first compare-and-swap wins and the losers drop their object.
std::array<std::atomic<PyObject*>, kClassCount> class_slots{};

// The classes in the order the module lists them; ClassId indexes this table.
const ClassDef* const registry[] = {
    &atomic_metrics_class,
    &native_worker_pool_class,
    &fast_channel_class,
    &raw_async_wait_group_class,
};
static_assert(std::size(registry) == kClassCount);

const ClassDef& class_def(ClassId id) { return *registry[static_cast<std::size_t>(id)]; }

// Builds a new class object from its definition; a new reference.
Result<ObjectRef> build_class(const ClassDef& def) {
  std::string spec_name = std::string("morvata._morvata_core.") + def.name;
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(def.doc)},
      {Py_tp_new, reinterpret_cast<void*>(def.tp_new)},
      {Py_tp_methods, def.methods},
      {Py_tp_base, &PyBaseObject_Type},
      {Py_tp_dealloc, reinterpret_cast<void*>(def.tp_dealloc)},
      {0, nullptr},
  };
  PyType_Spec spec = {spec_name.c_str(), static_cast<int>(def.basicsize), 0, Py_TPFLAGS_DEFAULT, slots};
  PyObject* cls = PyType_FromSpec(&spec);
  if (cls == nullptr) return capture_pending();
  for (const CallSignature* const* sig = def.signatures; *sig != nullptr; ++sig) intern_names(**sig);
  return ObjectRef::steal(cls);
}

// The name string "__all__", made once per process and kept.
std::atomic<PyObject*> all_name{nullptr};

PyObject* all_string() {
  PyObject* name = all_name.load(std::memory_order_acquire);
  if (name != nullptr) return name;
  // Interned strings are immortal; racing threads get the same object.
  name = checked(PyUnicode_InternFromString("__all__")).release();
  all_name.store(name, std::memory_order_release);
  return name;
}

// Appends `name` to the module's __all__ (made if missing) and sets the attribute.
Status add_to_module(PyObject* module, const char* name, PyObject* value) {
  PyObject* all_key = all_string();
  ObjectRef all = ObjectRef::steal(PyObject_GetAttr(module, all_key));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return capture_pending();
    PyErr_Clear();
    all = checked(PyList_New(0));
    if (PyObject_SetAttr(module, all_key, all.get()) < 0) return capture_pending();
  }
  if (!PyList_Check(all.get())) {
    set_wrong_type(all.get(), &PyList_Type);
    return capture_pending();
  }
  ObjectRef key = checked(PyUnicode_FromString(name));
  if (PyList_Append(all.get(), key.get()) < 0) {
    MORVATA_FAIL("could not append __name__ to __all__: " + describe_pending_exception());
  }
  if (PyObject_SetAttr(module, key.get(), value) < 0) return capture_pending();
  return ok();
}

Status add_class(PyObject* module, ClassId id) {
  Result<PyObject*> cls = class_object(id);
  if (!cls.ok()) return std::move(cls.error());
  return add_to_module(module, class_def(id).name, cls.value());
}

// Fills the module; 0 on success, -1 with an exception set.
int module_exec(PyObject* module) noexcept {
  return enter<int>(-1, [&]() -> int {
    // The class objects are shared by the whole process, and objects of one
    // interpreter must never reach another, so only the main one may load us.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
      PyErr_SetString(PyExc_ImportError,
                      "morvata._morvata_core cannot be loaded in a subinterpreter: its classes are shared by "
                      "the whole process and belong to the main interpreter");
      return -1;
    }
    Status step = add_to_module(module, "ThreadPoolClosedError", thread_pool_closed_error());
    for (std::size_t id = 0; id < std::size(registry) && step.ok(); ++id) {
      step = add_class(module, static_cast<ClassId>(id));
    }
    if (!step.ok()) {
      raise(std::move(step.error()));
      return -1;
    }
    return 0;
  });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "_morvata_core", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

Result<PyObject*> class_object(ClassId id) {
  std::atomic<PyObject*>& slot = class_slots[static_cast<std::size_t>(id)];
  if (PyObject* cls = slot.load(std::memory_order_acquire)) return cls;
  Result<ObjectRef> built = build_class(class_def(id));
  if (!built.ok()) return std::move(built.error());
  PyObject* expected = nullptr;
  if (slot.compare_exchange_strong(expected, built.value().get(), std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
    return built.value().release();  // the slot keeps this reference for good
  }
  return expected;  // another thread published first; ours is dropped here
}

bool convert_instance(PyObject* obj, ClassId cls, PyObject*& out) {
  Result<PyObject*> type = class_object(cls);
  if (!type.ok()) {
    raise(std::move(type.error()));
    return false;
  }
  auto* expected = reinterpret_cast<PyTypeObject*>(type.value());
  if (!PyObject_TypeCheck(obj, expected)) return set_wrong_type(obj, expected);
  out = obj;
  return true;
}

}  // namespace morvata

PyMODINIT_FUNC PyInit__morvata_core(void) { return PyModuleDef_Init(&morvata::module_definition); }
