// Covered by tests/test_binding.py.
#include "python/binder.h"

#include <string>

namespace korrin::python {
namespace {

// Joins the names the way Python's own missing-argument message does. One name gives 'a', two give
// 'a' and 'b', and three give 'a', 'b', and 'c': with n = 3, i = 1 adds ", " and i = 2 adds ", and
// ".
std::string quoted_list(const std::string* names, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += (n == 2) ? " and " : (i + 1 == n ? ", and " : ", ");
    out += "'" + names[i] + "'";
  }
  return out;
}

// Always returns false, so bind() can return its result directly. When every positional parameter
// is required the exact count is named, e.g. "takes 2 positional arguments but 3 were given";
// otherwise the range is named, e.g. "takes from 1 to 3".
bool too_many_positional(const Signature& sig, size_t given) {
  const char* verb = given == 1 ? "was" : "were";
  if (sig.num_required == sig.num_positional) {
    PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zu %s given",
                 sig.display, sig.num_positional, given, verb);
  } else {
    PyErr_Format(PyExc_TypeError,
                 "%s takes from %zu to %zu positional arguments but %zu %s given",
                 sig.display, sig.num_required, sig.num_positional, given, verb);
  }
  return false;
}

}  // namespace

bool bind(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** slots) {
  // Cleared first because the duplicate and missing checks below read a slot that is still nullptr
  // as "not bound".
  for (size_t i = 0; i < sig.num_params; ++i) slots[i] = nullptr;

  // A null args counts as zero positional arguments. For a non-tuple, PyTuple_Size returns -1 with
  // an exception set, and that exception is kept.
  const Py_ssize_t nargs_signed = args ? PyTuple_Size(args) : 0;
  if (nargs_signed < 0) return false;
  const size_t nargs = static_cast<size_t>(nargs_signed);
  if (nargs > sig.num_positional) return too_many_positional(sig, nargs);
  for (size_t i = 0; i < nargs; ++i) {
    slots[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));
    if (!slots[i]) return false;
  }

  if (kwargs) {
    PyObject* key;
    PyObject* value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      Py_ssize_t key_len = 0;
      // A non-str key gets the generic TypeError. A str whose UTF-8 encoding fails (e.g. a lone
      // surrogate) keeps the encoder's own error.
      const char* key_utf8 = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &key_len) : nullptr;
      if (!key_utf8) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "keywords must be strings");
        return false;
      }
      const std::string name(key_utf8, static_cast<size_t>(key_len));
      size_t index = sig.num_params;
      // A linear search over all names, so a keyword may name a positional-or-keyword parameter as
      // well as a keyword-only one at or past num_positional.
      for (size_t i = 0; i < sig.num_params; ++i) {
        if (name == sig.names[i]) {
          index = i;
          break;
        }
      }
      if (index == sig.num_params) {
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'",
                     sig.display, key);
        return false;
      }
      // Dict keys are unique, so a slot that is already set was filled by position.
      if (slots[index]) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%U'",
                     sig.display, key);
        return false;
      }
      slots[index] = value;
    }
  }

  // Sized kMaxParams, so num_required must not exceed kMaxParams.
  std::string missing[kMaxParams];
  size_t num_missing = 0;
  for (size_t i = 0; i < sig.num_required; ++i) {
    if (!slots[i]) missing[num_missing++] = sig.names[i];
  }
  if (num_missing > 0) {
    // Required parameters are always leading positional ones.
    const std::string names = quoted_list(missing, num_missing);
    PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", sig.display,
                 num_missing, num_missing == 1 ? "argument" : "arguments", names.c_str());
    return false;
  }
  return true;
}

}  // namespace korrin::python
