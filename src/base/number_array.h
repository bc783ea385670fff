// NumberArray: a read-only view of a flat array of numbers of one element
// type, chosen at run time, as arrays arrive from outside (NumPy and SciPy
// arrays through the buffer protocol, memory-mapped files).
//
// DESCRIPTION
//   The view holds a pointer, an element type and a length; it owns nothing.
//   visit_numbers() calls a generic function once with the pointer cast to
//   the element type, so loops over the elements are typed and need no
//   switch per element.
//
// Covered by tests/cpp/csr_test.cpp.
#ifndef KORRIN_BASE_NUMBER_ARRAY_H_
#define KORRIN_BASE_NUMBER_ARRAY_H_

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace korrin {

enum class NumberType : uint8_t {
  kBool,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUInt8,
  kUInt16,
  kUInt32,
  kUInt64,
  kFloat32,
  kFloat64,
};

// "bool", "int8", ..., "float64": the element type's name in messages.
std::string_view number_type_name(NumberType type);

inline bool is_integer_type(NumberType type) {
  return type != NumberType::kBool && type != NumberType::kFloat32 &&
         type != NumberType::kFloat64;
}

struct NumberArray {
  const void* data = nullptr;  // may be null when size is 0
  NumberType type = NumberType::kFloat64;
  uint64_t size = 0;
};

// Calls f(p) with p = array.data as `const T*`, T the element type (bool,
// int8_t, ..., double), and returns what f returns; every instantiation of f
// must return the same type.
template <typename F>
decltype(auto) visit_numbers(const NumberArray& array, F&& f) {
  switch (array.type) {
    case NumberType::kBool:
      return f(static_cast<const bool*>(array.data));
    case NumberType::kInt8:
      return f(static_cast<const int8_t*>(array.data));
    case NumberType::kInt16:
      return f(static_cast<const int16_t*>(array.data));
    case NumberType::kInt32:
      return f(static_cast<const int32_t*>(array.data));
    case NumberType::kInt64:
      return f(static_cast<const int64_t*>(array.data));
    case NumberType::kUInt8:
      return f(static_cast<const uint8_t*>(array.data));
    case NumberType::kUInt16:
      return f(static_cast<const uint16_t*>(array.data));
    case NumberType::kUInt32:
      return f(static_cast<const uint32_t*>(array.data));
    case NumberType::kUInt64:
      return f(static_cast<const uint64_t*>(array.data));
    case NumberType::kFloat32:
      return f(static_cast<const float*>(array.data));
    case NumberType::kFloat64:
      break;
  }
  return f(static_cast<const double*>(array.data));
}

}  // namespace korrin

#endif  // KORRIN_BASE_NUMBER_ARRAY_H_
