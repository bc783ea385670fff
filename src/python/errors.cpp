// Covered by tests/test_module.py (failure mapping) and every entry point's tests.
#include "python/errors.h"

namespace korrin::python {
namespace {
PyObject* g_internal_error = nullptr;  // created once per process
}

PyObject* internal_error_type() { return g_internal_error; }

bool init_errors() {
  if (g_internal_error) return true;
  g_internal_error = PyErr_NewExceptionWithDoc(
      "_korrin.InternalError",
      "An internal fault of korrin (a broken invariant); please report it.",
      PyExc_BaseException, nullptr);
  return g_internal_error != nullptr;
}

PyObject* raise_error(const Error& error) {
  if (error.kind == ErrorKind::kInterrupted && PyErr_Occurred()) return nullptr;
  PyErr_SetString(PyExc_ValueError, error.message.c_str());
  return nullptr;
}

PyObject* raise_value_error(const std::string& message) {
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return nullptr;
}

void raise_internal_fault(const char* what) {
  PyErr_SetString(g_internal_error ? g_internal_error : PyExc_SystemError, what);
}

}  // namespace korrin::python
