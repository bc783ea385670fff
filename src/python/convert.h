// Argument and result conversion between Python objects and C++ values.
//
// Each arg_* converter takes the bound slot (nullptr when not given), the
// parameter name and an output.  It returns false with a Python exception
// set.  A TypeError raised while converting is replaced by
// "argument '{name}': {message}" with the original as its cause; any other
// exception class (OverflowError, UnicodeEncodeError, ...) passes unchanged.
// Optional converters (std::optional outputs) treat nullptr and None alike
// as "not given" and leave the output empty.
//
// Sequences are read item by item up to the length they report, and the
// outputs grow with the items that convert: the reported length alone never
// sizes an allocation beyond a few thousand items, so the first item that
// fails to convert is reported whatever length an object claims.
#ifndef KORRIN_PYTHON_CONVERT_H_
#define KORRIN_PYTHON_CONVERT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/types/span.h"
#include "python/py.h"
#include "python/ref.h"

namespace korrin::python {

// Strings whose UTF-8 bytes stay valid while the list lives: each view points
// into the cached UTF-8 form of a str object the list keeps a reference to.
struct StrList {
  std::vector<Ref> owners;
  std::vector<std::string_view> items;
};

// Required or defaulted parameters: `slot == nullptr` keeps *out unchanged
// (the caller initialises it with the default).
bool arg_u64(PyObject* slot, const char* name, uint64_t* out);
bool arg_u32(PyObject* slot, const char* name, uint32_t* out);
bool arg_f64(PyObject* slot, const char* name, double* out);
bool arg_bool(PyObject* slot, const char* name, bool* out);
// The view points into the str object's cached UTF-8, valid while slot lives.
bool arg_str(PyObject* slot, const char* name, std::string_view* out);
bool arg_str_list(PyObject* slot, const char* name, StrList* out);
// A bytes object's contents; the view is valid while slot lives.
bool arg_bytes(PyObject* slot, const char* name, std::string_view* out);
bool arg_f64_rows(PyObject* slot, const char* name, std::vector<std::vector<double>>* out);
// A file path: a str, or an os.PathLike whose __fspath__ gives a str.  Bytes
// paths are refused with "argument '{name}': '{type}' object cannot be
// converted to 'PyString'".  *owner keeps the str alive for the view.
bool arg_path(PyObject* slot, const char* name, Ref* owner, std::string_view* out);

// Optional parameters whose default is None.
bool arg_opt_u64(PyObject* slot, const char* name, std::optional<uint64_t>* out);
bool arg_opt_f64(PyObject* slot, const char* name, std::optional<double>* out);
bool arg_opt_str(PyObject* slot, const char* name, std::optional<std::string_view>* out);
bool arg_opt_str_list(PyObject* slot, const char* name, std::optional<StrList>* out);

// Raises TypeError "'{type}' object cannot be converted to '{expected}'".
void raise_cannot_convert(PyObject* obj, const char* expected);
// Replaces a pending TypeError by "argument '{name}': ..." (cause chained).
void prefix_type_error(const char* name);

// Results: new references, nullptr with an exception set on failure.
PyObject* to_py_str(std::string_view utf8);
PyObject* to_py_str_list(absl::Span<const std::string> items);
PyObject* to_py_f64_list(absl::Span<const double> items);
// A list of `rows` lists of `cols` floats from a row-major array.
PyObject* to_py_f64_rows(absl::Span<const double> data, size_t rows, size_t cols);

}  // namespace korrin::python

#endif  // KORRIN_PYTHON_CONVERT_H_
