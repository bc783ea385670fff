// Covered by tests/test_binding.py (failure mapping) and every entry point's
// tests.
#include "python/errors.h"

#include "python/ref.h"

namespace korrin::python {
namespace {

PyObject* g_internal_error = nullptr;  // created once per process

// Sets an exception of type whose message is every byte of message.
// PyErr_SetString would stop at the first NUL, and a message may quote user
// text that holds one (a token pattern).  Bytes that are not UTF-8 become
// U+FFFD.  If the text cannot be made, that failure (MemoryError) is set.
void set_message(PyObject* type, std::string_view message) {
  Ref text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                "replace"));
  if (!text) return;
  PyErr_SetObject(type, text.get());
}

}  // namespace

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
  set_message(PyExc_ValueError, error.message);
  return nullptr;
}

PyObject* raise_value_error(std::string_view message) {
  set_message(PyExc_ValueError, message);
  return nullptr;
}

void raise_internal_fault(std::string_view what) {
  set_message(g_internal_error ? g_internal_error : PyExc_SystemError, what);
}

}  // namespace korrin::python
