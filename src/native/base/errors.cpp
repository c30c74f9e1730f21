// Reading the interpreter's pending exception for a diagnostic: the one
// service of the error layer that touches the interpreter.
#include "errors.hpp"

namespace morvata {

std::string describe_pending_exception() {
  ObjectRef exc = ObjectRef::steal(PyErr_GetRaisedException());
  if (!exc) return "no exception was set";
  std::string out;
  ObjectRef type_name = ObjectRef::steal(PyType_GetQualName(Py_TYPE(exc.get())));
  if (type_name) {
    if (const char* s = PyUnicode_AsUTF8(type_name.get())) out = s;
  }
  ObjectRef text = ObjectRef::steal(PyObject_Str(exc.get()));
  if (text) {
    if (const char* s = PyUnicode_AsUTF8(text.get()); s && *s) out += std::string(out.empty() ? "" : ": ") + s;
  }
  PyErr_Clear();
  return out.empty() ? "unknown error" : out;
}

}  // namespace morvata
