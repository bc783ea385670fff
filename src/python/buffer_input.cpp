// Covered by tests/test_native_corpus.py and tests/test_native_model.py.
#include "python/buffer_input.h"

#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "python/convert.h"

namespace korrin::python {
namespace {

// The element type of a buffer format string and item size, or nullopt.
std::optional<NumberType> number_type_of(const char* format, Py_ssize_t itemsize) {
  if (!format) format = "B";  // a buffer without format holds unsigned bytes
  constexpr char kNativeOrder = std::endian::native == std::endian::little ? '<' : '>';
  // Only a native-order prefix is stripped. An explicit opposite-order prefix (or '!') leaves two
  // characters and is refused by the next check.
  if (*format == '@' || *format == '=' || *format == kNativeOrder) ++format;
  // Only single-code formats pass: "dd", "2d" and struct formats are refused.
  if (format[0] == '\0' || format[1] != '\0') return std::nullopt;
  const char code = format[0];
  // Integer codes are mapped by item size rather than by code, because 'l' is 4 or 8 bytes
  // depending on the platform: 'l' with itemsize 8 gives kInt64, with itemsize 4 gives kInt32.
  auto sized = [itemsize](NumberType t1, NumberType t2, NumberType t4,
                          NumberType t8) -> std::optional<NumberType> {
    switch (itemsize) {
      case 1: return t1;
      case 2: return t2;
      case 4: return t4;
      case 8: return t8;
      default: return std::nullopt;
    }
  };
  switch (code) {
    case '?':
      if (itemsize == 1) return NumberType::kBool;
      return std::nullopt;
    case 'b': case 'h': case 'i': case 'l': case 'q': case 'n':
      return sized(NumberType::kInt8, NumberType::kInt16, NumberType::kInt32, NumberType::kInt64);
    case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N':
      return sized(NumberType::kUInt8, NumberType::kUInt16, NumberType::kUInt32,
                   NumberType::kUInt64);
    case 'f':
      if (itemsize == 4) return NumberType::kFloat32;
      return std::nullopt;
    case 'd':
      if (itemsize == 8) return NumberType::kFloat64;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace

// The moved-from object keeps a copy of view_ but has held_ set false, so its destructor releases
// nothing and only this object releases the buffer.
NumberBuffer::NumberBuffer(NumberBuffer&& other) noexcept
    : view_(other.view_), held_(std::exchange(other.held_, false)), array_(other.array_) {
  other.array_ = NumberArray{};
}

NumberBuffer& NumberBuffer::operator=(NumberBuffer&& other) noexcept {
  // Without the self check, release() would drop the buffer that is then copied back as if still
  // held.
  if (this != &other) {
    release();
    view_ = other.view_;
    held_ = std::exchange(other.held_, false);
    array_ = std::exchange(other.array_, NumberArray{});
  }
  return *this;
}

NumberBuffer::~NumberBuffer() { release(); }

// Also empties array_, so array() never describes memory whose buffer has been released.
void NumberBuffer::release() {
  if (held_) PyBuffer_Release(&view_);
  held_ = false;
  array_ = NumberArray{};
}

bool NumberBuffer::acquire(PyObject* obj) {
  // Releases any previous buffer first, so a failed acquire leaves the object empty rather than
  // holding the old array.
  release();
  if (!PyObject_CheckBuffer(obj)) {
    raise_cannot_convert(obj, "1-D contiguous array of numbers");
    return false;
  }
  Py_buffer view;
  // Asking for PyBUF_C_CONTIGUOUS makes the exporter refuse strided data, so no stride check is
  // needed afterwards.
  if (PyObject_GetBuffer(obj, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
    // The exporter's own error (e.g. a non-contiguous NumPy array) becomes the
    // TypeError of a value that cannot be converted.
    PyErr_Clear();
    raise_cannot_convert(obj, "1-D contiguous array of numbers");
    return false;
  }
  std::string problem;
  std::optional<NumberType> type;
  if (view.ndim != 1) {
    problem = "a 1-D contiguous array of numbers is needed, not a " + std::to_string(view.ndim) +
              "-D buffer";
  } else if (!(type = number_type_of(view.format, view.itemsize))) {
    problem = std::string("unsupported element format '") + (view.format ? view.format : "") +
              "' of item size " + std::to_string(view.itemsize);
  }
  if (!problem.empty()) {
    // The view is not yet stored in view_, so it must be released here; otherwise nothing would
    // ever release it.
    PyBuffer_Release(&view);
    PyErr_SetString(PyExc_TypeError, problem.c_str());
    return false;
  }
  view_ = view;
  held_ = true;
  // With ndim 1, shape[0] is the element count, e.g. a float64 buffer of 24 bytes gives 3
  // elements.
  array_ = NumberArray{view.buf, *type, static_cast<uint64_t>(view.shape[0])};
  return true;
}

bool arg_number_buffer(PyObject* slot, const char* name, NumberBuffer* out) {
  // An unbound slot succeeds and leaves out empty; whether the argument was required is enforced
  // by bind().
  if (!slot) return true;
  if (out->acquire(slot)) return true;
  prefix_type_error(name);
  return false;
}

}  // namespace korrin::python
