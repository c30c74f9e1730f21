// Timeouts and detached sleeps shared by the runtime module's classes.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>

#include "../futex.hpp"
#include "../python.hpp"

namespace morvata::runtime {

// A timeout argument: None (or missing) for no limit, else a non-negative
// number of seconds. Returns false with an exception set for a bad one.
inline bool parse_timeout(PyObject* arg, bool& limited, timespec& deadline) {
  limited = false;
  if (arg == nullptr || arg == Py_None) return true;
  double seconds = PyFloat_AsDouble(arg);
  if (seconds == -1.0 && PyErr_Occurred()) return false;
  if (std::isnan(seconds)) {
    PyErr_SetString(PyExc_ValueError, "'timeout' must be a non-negative number");
    return false;
  }
  if (seconds < 0) {
    PyErr_SetString(PyExc_ValueError, "'timeout' must be a non-negative number");
    return false;
  }
  if (seconds > 1e9) return true;  // longer than any process lives: no limit
  limited = true;
  deadline = futex::deadline_after(seconds);
  return true;
}

// Binds a call of `fname` taking `positional` required positional arguments
// and one optional argument `name` (by position or keyword) into `optional`
// (null when not given). False with the TypeError set otherwise.
inline bool bind_optional(const char* fname, const char* name, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames, Py_ssize_t positional, PyObject*& optional) {
  optional = nullptr;
  if (nargs > positional + 1) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zd arguments (%zd given)", fname, positional + 1, nargs);
    return false;
  }
  if (nargs < positional) {
    PyErr_Format(PyExc_TypeError, "%s() missing a required argument", fname);
    return false;
  }
  if (nargs == positional + 1) optional = args[positional];
  if (kwnames != nullptr) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, i);
      if (optional == nullptr && PyUnicode_CompareWithASCIIString(key, name) == 0) {
        optional = args[nargs + i];
      } else {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
        return false;
      }
    }
  }
  return true;
}

// Whether a deadline has passed.
inline bool expired(const timespec& deadline) noexcept {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// Sleeps on `word` while it holds `expected`, detached from the interpreter.
inline futex::Wake sleep_detached(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                                  const timespec* deadline) {
  futex::Wake how;
  Py_BEGIN_ALLOW_THREADS how = futex::wait(word, expected, deadline);
  Py_END_ALLOW_THREADS return how;
}

// The class objects the runtime module registers, one function per class.
PyObject* make_channel_type(PyObject* module);
PyObject* make_wait_group_type(PyObject* module);

}  // namespace morvata::runtime
