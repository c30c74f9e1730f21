// Binding, conversion and raising for the entry frame.
#include "frame.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "exception_slot.hpp"

namespace morvata {
namespace {

// "Class.function()" (or "function()" for a module function), the name
// binding errors use.
ObjectRef display_name(const CallSignature& sig) {
  if (sig.class_name == nullptr) return checked(PyUnicode_FromFormat("%s()", sig.function));
  return checked(PyUnicode_FromFormat("%s.%s()", sig.class_name, sig.function));
}

// Sets a TypeError with `message` (a new reference to a str).
void set_type_error(ObjectRef message) { PyErr_SetObject(PyExc_TypeError, message.get()); }

// How many parameters must be given.
Py_ssize_t required_count(const CallSignature& sig) { return sig.required == kAllRequired ? sig.count : sig.required; }

bool too_many_positional(const CallSignature& sig, Py_ssize_t given) {
  ObjectRef name = display_name(sig);
  const char* verb = given == 1 ? "was" : "were";
  Py_ssize_t required = required_count(sig);
  if (required == sig.count) {
    set_type_error(checked(PyUnicode_FromFormat("%U takes %zd positional arguments but %zd %s given", name.get(),
                                                sig.count, given, verb)));
  } else {
    set_type_error(checked(PyUnicode_FromFormat("%U takes from %zd to %zd positional arguments but %zd %s given",
                                                name.get(), required, sig.count, given, verb)));
  }
  return false;
}

bool positional_only_by_keyword(const CallSignature& sig, Py_ssize_t param) {
  ObjectRef name = display_name(sig);
  set_type_error(checked(PyUnicode_FromFormat("%U got some positional-only arguments passed as keyword arguments: '%s'",
                                              name.get(), sig.names[param])));
  return false;
}

bool unexpected_keyword(const CallSignature& sig, PyObject* key) {
  ObjectRef name = display_name(sig);
  const char* format = PyUnicode_Check(key) ? "%U got an unexpected keyword argument '%U'"
                                            : "%U got an unexpected keyword argument '%R'";
  set_type_error(checked(PyUnicode_FromFormat(format, name.get(), key)));
  return false;
}

bool multiple_values(const CallSignature& sig, Py_ssize_t param) {
  ObjectRef name = display_name(sig);
  set_type_error(
      checked(PyUnicode_FromFormat("%U got multiple values for argument '%s'", name.get(), sig.names[param])));
  return false;
}

// Reports every empty slot of `out` as missing; the list of names is built only here.
bool missing_arguments(const CallSignature& sig, PyObject* const* out) {
  Py_ssize_t missing[kMaxParams];
  Py_ssize_t count = 0;
  for (Py_ssize_t i = 0; i < required_count(sig); ++i) {
    if (out[i] == nullptr) missing[count++] = i;
  }
  std::string names;
  for (Py_ssize_t k = 0; k < count; ++k) {
    if (k > 0) names += (count == 2) ? " and " : (k == count - 1 ? ", and " : ", ");
    names += '\'';
    names += sig.names[missing[k]];
    names += '\'';
  }
  ObjectRef name = display_name(sig);
  set_type_error(checked(PyUnicode_FromFormat("%U missing %zd required positional argument%s: %s", name.get(), count,
                                              count == 1 ? "" : "s", names.c_str())));
  return false;
}

// The parameter index `key` names, or -1.
Py_ssize_t find_param(const CallSignature& sig, PyObject* key) {
  for (Py_ssize_t i = 0; i < sig.count; ++i) {
    if (key == sig.interned[i].load(std::memory_order_relaxed)) return i;
  }
  if (!PyUnicode_Check(key)) return -1;
  for (Py_ssize_t i = 0; i < sig.count; ++i) {
    // False for a name that is not valid UTF-8 text, which then counts as unexpected.
    if (PyUnicode_EqualToUTF8(key, sig.names[i])) return i;
  }
  return -1;
}

bool place_keyword(const CallSignature& sig, PyObject* key, PyObject* value, PyObject** out) {
  Py_ssize_t i = find_param(sig, key);
  if (i < 0) return unexpected_keyword(sig, key);
  if (i < sig.positional_only) return positional_only_by_keyword(sig, i);
  if (out[i] != nullptr) return multiple_values(sig, i);
  out[i] = value;
  return true;
}

bool place_positional(const CallSignature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject** out) {
  if (nargs > sig.count) return too_many_positional(sig, nargs);
  for (Py_ssize_t i = 0; i < sig.count; ++i) out[i] = i < nargs ? args[i] : nullptr;
  return true;
}

bool all_present(const CallSignature& sig, PyObject* const* out) {
  for (Py_ssize_t i = 0; i < required_count(sig); ++i) {
    if (out[i] == nullptr) return missing_arguments(sig, out);
  }
  return true;
}

// The qualified name of a type, or the placeholder when it cannot be read.
ObjectRef qualname_of(PyTypeObject* type) {
  ObjectRef name = ObjectRef::steal(PyType_GetQualName(type));
  if (!name) {
    PyErr_Clear();
    name = checked(PyUnicode_FromString("<failed to extract type name>"));
  }
  return name;
}

}  // namespace

// Sets the wrong-type TypeError for `obj` against `expected`.
bool set_wrong_type(PyObject* obj, PyTypeObject* expected) {
  ObjectRef want = qualname_of(expected);
  if (obj == Py_None) {
    set_type_error(checked(PyUnicode_FromFormat("'None' is not an instance of '%U'", want.get())));
  } else {
    ObjectRef got = qualname_of(Py_TYPE(obj));
    set_type_error(checked(PyUnicode_FromFormat("'%U' object is not an instance of '%U'", got.get(), want.get())));
  }
  return false;
}

void intern_names(const CallSignature& sig) {
  for (Py_ssize_t i = 0; i < sig.count; ++i) {
    if (sig.interned[i].load(std::memory_order_relaxed) != nullptr) continue;
    // Interned strings are immortal, so the pointer stays valid for the process.
    PyObject* name = PyUnicode_InternFromString(sig.names[i]);
    if (name == nullptr) {
      PyErr_Clear();  // only a fast path; matching falls back to comparing text
      continue;
    }
    sig.interned[i].store(name, std::memory_order_relaxed);
  }
}

bool bind_vector_general(const CallSignature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                         PyObject** out) {
  nargs = PyVectorcall_NARGS(nargs);
  if (!place_positional(sig, args, nargs, out)) return false;
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      if (!place_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out)) return false;
    }
  }
  return all_present(sig, out);
}

bool bind_tuple(const CallSignature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  if (!place_positional(sig, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), out)) return false;
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    // The dictionary belongs to this call alone, so iterating it needs no lock.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!place_keyword(sig, key, value, out)) return false;
    }
  }
  return all_present(sig, out);
}

bool convert_u64(PyObject* obj, std::uint64_t& out) {
  unsigned long long v;
  if (PyLong_Check(obj)) {
    v = PyLong_AsUnsignedLongLong(obj);
  } else {
    ObjectRef index = ObjectRef::steal(PyNumber_Index(obj));
    if (!index) return false;
    v = PyLong_AsUnsignedLongLong(index.get());
  }
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

namespace {

// Reads a timeout as a number of seconds; false with the TypeError the
// stdlib's `timeout <op> 0` comparison raises for a value of another type.
bool timeout_seconds(PyObject* obj, const char* op, double& out) {
  out = PyFloat_AsDouble(obj);
  if (out != -1.0 || !PyErr_Occurred()) return true;
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
  PyErr_Clear();
  ObjectRef type = qualname_of(Py_TYPE(obj));
  set_type_error(
      checked(PyUnicode_FromFormat("'%s' not supported between instances of '%U' and 'int'", op, type.get())));
  return false;
}

// The longest timeout the interpreter's clock can hold (threading.TIMEOUT_MAX):
// the stdlib's waits refuse a longer one with this OverflowError.
constexpr double kTimeoutMax = 9223372036.0;
bool timeout_too_large() {
  PyErr_SetString(PyExc_OverflowError, "timestamp out of range for C PyTime_t");
  return false;
}

}  // namespace

bool convert_queue_timeout(PyObject* obj, Deadline& out) {
  if (obj == Py_None) {
    out = Deadline::never();
    return true;
  }
  double seconds;
  if (!timeout_seconds(obj, "<", seconds)) return false;
  if (!(seconds >= 0)) {  // negative, or NaN
    PyErr_SetString(PyExc_ValueError, "'timeout' must be a non-negative number");
    return false;
  }
  if (seconds > kTimeoutMax) return timeout_too_large();
  out = Deadline::after(seconds);
  return true;
}

bool convert_lock_timeout(PyObject* obj, Deadline& out) {
  if (obj == Py_None) {
    out = Deadline::never();
    return true;
  }
  double seconds;
  if (!timeout_seconds(obj, ">", seconds)) return false;
  if (seconds > kTimeoutMax) return timeout_too_large();
  out = Deadline::after(seconds > 0 ? seconds : 0);  // NaN and zero or less: do not wait
  return true;
}

bool convert_i64(PyObject* obj, std::int64_t& out) {
  long long v = PyLong_AsLongLong(obj);
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool convert_pair(PyObject* obj, Pair& out) {
  if (!PyTuple_Check(obj)) return set_wrong_type(obj, &PyTuple_Type);
  Py_ssize_t size = PyTuple_GET_SIZE(obj);
  if (size != 2) {
    PyErr_SetObject(
        PyExc_ValueError,
        checked(PyUnicode_FromFormat("expected tuple of length 2, but got tuple of length %zd", size)).get());
    return false;
  }
  out.first = ObjectRef::new_ref(PyTuple_GET_ITEM(obj, 0));
  out.second = ObjectRef::new_ref(PyTuple_GET_ITEM(obj, 1));
  return true;
}

void note_argument(const char* name) {
  ObjectRef exc = ObjectRef::steal(PyErr_GetRaisedException());
  if (!exc) return;
  ObjectRef note = ObjectRef::steal(PyUnicode_FromFormat("while processing '%s'", name));
  ObjectRef added = note ? ObjectRef::steal(PyObject_CallMethod(exc.get(), "add_note", "O", note.get())) : ObjectRef();
  // The first exception is what matters; a note that cannot be added is dropped.
  if (!added) PyErr_Clear();
  PyErr_SetRaisedException(exc.release());
}

PyObject* raise(Error error) {
  PyObject* cls = nullptr;
  switch (error.cls()) {
    case ErrorClass::Raised:
      PyErr_SetRaisedException(error.take_exception().release());
      return nullptr;
    case ErrorClass::Thrown: {
      // As the raise statement: an instance is raised as it is (its traceback
      // stays) and an exception class is instantiated, each chained to the
      // exception being handled; anything else is a TypeError.
      ObjectRef exc = error.take_exception();
      PyObject* obj = exc.get();
      if (PyExceptionInstance_Check(obj)) {
        PyErr_SetObject(PyExceptionInstance_Class(obj), obj);
      } else if (PyExceptionClass_Check(obj)) {
        PyErr_SetNone(obj);
      } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
      }
      return nullptr;
    }
    case ErrorClass::Given:
      cls = error.given_class();
      break;
    case ErrorClass::Index:
      cls = PyExc_IndexError;
      break;
    case ErrorClass::Runtime:
      cls = PyExc_RuntimeError;
      break;
    case ErrorClass::Type:
      cls = PyExc_TypeError;
      break;
    case ErrorClass::Value:
      cls = PyExc_ValueError;
      break;
  }
  const char* text = error.message();
  if (text == nullptr) {
    PyErr_SetNone(cls);
    return nullptr;
  }
  ObjectRef message = checked(PyUnicode_FromStringAndSize(text, static_cast<Py_ssize_t>(std::strlen(text))));
  PyErr_SetObject(cls, message.get());
  return nullptr;
}

void raise_internal_failure(const char* message, const char* file, int line) noexcept {
  try {
    if (message == nullptr) message = "a failure in native code reached the interpreter";
    std::fprintf(stderr, "morvata: internal failure on thread %lu at %s:%d: %s\n",
                 static_cast<unsigned long>(pthread_self()), file, line, message);
    PyObject* cls = internal_failure_class();
    ObjectRef args = checked(Py_BuildValue("(s)", message));
    PyErr_SetObject(cls, args.get());
  } catch (...) {
    std::fputs("morvata: an uncaught failure reached the boundary to the interpreter; aborting\n", stderr);
    std::abort();
  }
}

Error capture_pending() {
  PyObject* exc = PyErr_GetRaisedException();
  if (exc == nullptr) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    exc = PyErr_GetRaisedException();
  }
  return Error::raised(ObjectRef::steal(exc));
}

void allocation_failed() {
  if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
  MORVATA_FAIL("PyObject pointer is null");
}

ObjectRef checked(PyObject* made) {
  if (made == nullptr) allocation_failed();
  return ObjectRef::steal(made);
}

}  // namespace morvata
