// Covered by tests/test_binding.py.
#include "python/convert.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace korrin::python {
namespace {

// Type names used in "'{}' object cannot be converted to '{}'".
constexpr const char* kBoolKind = "PyBool";
constexpr const char* kStrKind = "PyString";
constexpr const char* kSequenceKind = "PySequence";

// A sequence's length is what the object reports, not what it holds (a
// range() reports 2**62 items without storing one), so it is never trusted
// for an allocation: at most this many items are reserved before they have
// converted, and the vectors grow with the items that do.
constexpr size_t kMaxReservedItems = 4096;

// Negative lengths never reach here, because sequence_length rejects them first. For example,
// range(2**62) reserves only 4096 slots.
size_t items_to_reserve(Py_ssize_t len) {
  return std::min(static_cast<size_t>(len), kMaxReservedItems);
}

// Returns false so converters can write "return fail_with_prefix(name)" in one line.
bool fail_with_prefix(const char* name) {
  prefix_type_error(name);
  return false;
}

// NumPy's boolean scalar (numpy.bool / numpy.bool_) is accepted as a bool.
bool is_numpy_bool(PyObject* obj) {
  // Matched by type name and __module__ rather than by importing numpy, so this works when numpy
  // is not loaded. Both names "bool_" and "bool" are accepted.
  PyTypeObject* type = Py_TYPE(obj);
  Ref type_name(PyType_GetName(type));
  if (!type_name) {
    // Any failure while probing means "not a NumPy bool", so the error is cleared rather than
    // propagated.
    PyErr_Clear();
    return false;
  }
  const char* n = PyUnicode_AsUTF8AndSize(type_name.get(), nullptr);
  if (!n || (std::string_view(n) != "bool_" && std::string_view(n) != "bool")) {
    PyErr_Clear();
    return false;
  }
  Ref module(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  if (!module || !PyUnicode_Check(module.get())) {
    PyErr_Clear();
    return false;
  }
  const char* m = PyUnicode_AsUTF8AndSize(module.get(), nullptr);
  if (!m) {
    PyErr_Clear();
    return false;
  }
  return std::string_view(m) == "numpy";
}

// Converts a str to a view of its UTF-8 bytes; no prefixing.
bool str_view(PyObject* obj, std::string_view* out) {
  if (!PyUnicode_Check(obj)) {
    raise_cannot_convert(obj, kStrKind);
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  // Fails with the codec's error for a str that cannot be encoded (e.g. a lone surrogate). The
  // view points into the str's cached UTF-8, valid while the str lives.
  if (!data) return false;
  *out = std::string_view(data, static_cast<size_t>(size));
  return true;
}

// Checks that obj is a sequence other than a str and returns its length.
bool sequence_length(PyObject* obj, Py_ssize_t* len) {
  // str is refused even though it is a sequence, so "abc" is never read as ['a', 'b', 'c'].
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
    raise_cannot_convert(obj, kSequenceKind);
    return false;
  }
  *len = PySequence_Size(obj);
  return *len >= 0;
}

bool f64_value(PyObject* obj, double* out) {
  // Accepts float, int and objects with __float__. -1.0 is also a legal value, so only
  // PyErr_Occurred tells a failure apart.
  const double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) return false;
  *out = v;
  return true;
}

bool f64_list(PyObject* obj, std::vector<double>* out) {
  Py_ssize_t len = 0;
  if (!sequence_length(obj, &len)) return false;
  out->clear();
  out->reserve(items_to_reserve(len));
  for (Py_ssize_t i = 0; i < len; ++i) {
    // PySequence_GetItem returns a new reference, which Ref releases at the end of each iteration.
    Ref item(PySequence_GetItem(obj, i));
    if (!item) return false;
    double v;
    if (!f64_value(item.get(), &v)) return false;
    out->push_back(v);
  }
  return true;
}

}  // namespace

void raise_cannot_convert(PyObject* obj, const char* expected) {
  Ref type_name(PyType_GetName(Py_TYPE(obj)));
  // If the type name cannot be fetched, that error stays set in place of the TypeError.
  if (!type_name) return;
  PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", type_name.get(),
               expected);
}

void prefix_type_error(const char* name) {
  // Only TypeErrors get the prefix; OverflowError and ValueError pass through unchanged.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalized so that value is an exception instance, whose str() becomes the text of the new
  // message.
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref cause(value);
  Py_XDECREF(type);
  // The traceback is attached back to the original error, which becomes __cause__ of the prefixed
  // one.
  if (traceback && cause) PyException_SetTraceback(cause.get(), traceback);
  Py_XDECREF(traceback);
  Ref text(cause ? PyObject_Str(cause.get()) : nullptr);
  if (!text) return;
  // E.g. "argument 'vocabulary': 'int' object cannot be converted to 'PySequence'".
  Ref message(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
  if (!message) return;
  Ref error(PyObject_CallFunctionObjArgs(PyExc_TypeError, message.get(), nullptr));
  if (!error) return;
  PyException_SetCause(error.get(), cause.release());  // steals the cause
  PyErr_SetObject(PyExc_TypeError, error.get());
}

bool arg_u64(PyObject* slot, const char* name, uint64_t* out) {
  if (!slot) return true;
  // PyNumber_Index refuses floats (3.0 is a TypeError) but accepts any object with __index__. A
  // negative value fails in PyLong_AsUnsignedLongLong with OverflowError, which is not prefixed.
  Ref index(PyNumber_Index(slot));
  if (!index) return fail_with_prefix(name);
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fail_with_prefix(name);
  *out = v;
  return true;
}

bool arg_u32(PyObject* slot, const char* name, uint32_t* out) {
  if (!slot) return true;
  Ref index(PyNumber_Index(slot));
  if (!index) return fail_with_prefix(name);
  int overflow = 0;
  // Read as a signed long long so that negative values and overflow can be told apart; 2**32 or -1
  // both end in the OverflowError below, without a prefix.
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) return fail_with_prefix(name);
  if (overflow != 0 || v < 0 || v > static_cast<long long>(std::numeric_limits<uint32_t>::max())) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

bool arg_f64(PyObject* slot, const char* name, double* out) {
  if (!slot) return true;
  return f64_value(slot, out) || fail_with_prefix(name);
}

bool arg_bool(PyObject* slot, const char* name, bool* out) {
  if (!slot) return true;
  // Only the True and False singletons and NumPy bools are taken, so 1 or 0 is refused as a bool.
  if (slot == Py_True || slot == Py_False) {
    *out = slot == Py_True;
    return true;
  }
  if (is_numpy_bool(slot)) {
    const int truth = PyObject_IsTrue(slot);
    if (truth < 0) return fail_with_prefix(name);
    *out = truth == 1;
    return true;
  }
  raise_cannot_convert(slot, kBoolKind);
  return fail_with_prefix(name);
}

bool arg_str(PyObject* slot, const char* name, std::string_view* out) {
  if (!slot) return true;
  return str_view(slot, out) || fail_with_prefix(name);
}

bool arg_str_list(PyObject* slot, const char* name, StrList* out) {
  if (!slot) return true;
  Py_ssize_t len = 0;
  if (!sequence_length(slot, &len)) return fail_with_prefix(name);
  // Built in a local list, so out is unchanged on failure. owners keep each str alive, so the
  // views in items stay valid.
  StrList list;
  list.owners.reserve(items_to_reserve(len));
  list.items.reserve(items_to_reserve(len));
  for (Py_ssize_t i = 0; i < len; ++i) {
    Ref item(PySequence_GetItem(slot, i));
    if (!item) return fail_with_prefix(name);
    std::string_view view;
    if (!str_view(item.get(), &view)) return fail_with_prefix(name);
    list.items.push_back(view);
    // Moving the Ref moves only the pointer; the str, and the UTF-8 buffer the view points into,
    // stay where they are.
    list.owners.push_back(std::move(item));
  }
  *out = std::move(list);
  return true;
}

// Each row is any non-str sequence of numbers. Rows may differ in length, as no length is checked
// here.
bool arg_f64_rows(PyObject* slot, const char* name, std::vector<std::vector<double>>* out) {
  if (!slot) return true;
  Py_ssize_t len = 0;
  if (!sequence_length(slot, &len)) return fail_with_prefix(name);
  std::vector<std::vector<double>> rows;
  rows.reserve(items_to_reserve(len));
  for (Py_ssize_t i = 0; i < len; ++i) {
    Ref row(PySequence_GetItem(slot, i));
    std::vector<double> values;
    if (!row || !f64_list(row.get(), &values)) return fail_with_prefix(name);
    rows.push_back(std::move(values));
  }
  *out = std::move(rows);
  return true;
}

bool arg_opt_u64(PyObject* slot, const char* name, std::optional<uint64_t>* out) {
  // An unbound slot or an explicit None leaves out untouched, so a prior value or nullopt is kept.
  if (!slot || slot == Py_None) return true;
  uint64_t v = 0;
  if (!arg_u64(slot, name, &v)) return false;
  *out = v;
  return true;
}

bool arg_opt_f64(PyObject* slot, const char* name, std::optional<double>* out) {
  if (!slot || slot == Py_None) return true;
  double v = 0;
  if (!arg_f64(slot, name, &v)) return false;
  *out = v;
  return true;
}

bool arg_opt_str(PyObject* slot, const char* name, std::optional<std::string_view>* out) {
  if (!slot || slot == Py_None) return true;
  std::string_view v;
  if (!arg_str(slot, name, &v)) return false;
  *out = v;
  return true;
}

bool arg_opt_str_list(PyObject* slot, const char* name, std::optional<StrList>* out) {
  if (!slot || slot == Py_None) return true;
  StrList v;
  if (!arg_str_list(slot, name, &v)) return false;
  *out = std::move(v);
  return true;
}

PyObject* to_py_str(std::string_view utf8) {
  // Strict decoding raises UnicodeDecodeError on invalid UTF-8 and returns nullptr.
  return PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "strict");
}

PyObject* to_py_str_list(absl::Span<const std::string> items) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* s = to_py_str(items[i]);
    // PyList_SetItem steals s even when it fails. On any early return, Ref drops the partly filled
    // list.
    if (!s || PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), s) < 0) return nullptr;
  }
  return list.release();
}

PyObject* to_py_f64_list(absl::Span<const double> items) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* f = PyFloat_FromDouble(items[i]);
    if (!f || PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), f) < 0) return nullptr;
  }
  return list.release();
}

PyObject* to_py_f64_rows(absl::Span<const double> data, size_t rows, size_t cols) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(rows)));
  if (!list) return nullptr;
  for (size_t r = 0; r < rows; ++r) {
    // data must hold rows * cols values; row r is the slice starting at r * cols.
    PyObject* row = to_py_f64_list(data.subspan(r * cols, cols));
    if (!row || PyList_SetItem(list.get(), static_cast<Py_ssize_t>(r), row) < 0) return nullptr;
  }
  return list.release();
}

bool arg_bytes(PyObject* slot, const char* name, std::string_view* out) {
  if (!slot) return true;
  if (!PyBytes_Check(slot)) {
    raise_cannot_convert(slot, "PyBytes");
    prefix_type_error(name);
    return false;
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  // The view points into the bytes object's own storage, valid while that object lives.
  if (PyBytes_AsStringAndSize(slot, &data, &size) < 0) return false;
  *out = std::string_view(data, static_cast<size_t>(size));
  return true;
}

bool arg_path(PyObject* slot, const char* name, Ref* owner, std::string_view* out) {
  PyObject* path = slot;
  // Objects whose type defines __fspath__ (os.PathLike) are converted first. owner keeps the
  // result alive, so out stays valid after return.
  if (!PyUnicode_Check(slot) && !PyBytes_Check(slot) &&
      PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(slot)), "__fspath__")) {
    *owner = Ref(PyOS_FSPath(slot));
    if (!*owner) {
      prefix_type_error(name);
      return false;
    }
    path = owner->get();
  }
  // Only str paths are accepted: a bytes argument, or an __fspath__ that returns bytes, is
  // refused. The message names the original argument's type.
  if (!PyUnicode_Check(path)) {
    raise_cannot_convert(slot, "PyString");
    prefix_type_error(name);
    return false;
  }
  return arg_str(path, name, out);
}

}  // namespace korrin::python
