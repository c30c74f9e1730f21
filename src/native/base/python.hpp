// The one place the interpreter's headers are included from.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if PY_VERSION_HEX < 0x030E0000
#error "morvata needs CPython 3.14 or newer"
#endif
#ifndef Py_GIL_DISABLED
#error "morvata is built for the free-threaded build of CPython (python3.14t)"
#endif
