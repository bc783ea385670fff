// The one include of Python.h for the binding layer.  Py_LIMITED_API is set by
// the build (3.11 stable ABI), so anything outside it fails to compile.
#ifndef KORRIN_PYTHON_PY_H_
#define KORRIN_PYTHON_PY_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#endif  // KORRIN_PYTHON_PY_H_
