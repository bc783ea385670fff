// Covered by tests/cpp/csr_test.cpp.
#include "base/number_array.h"

namespace korrin {

// Gives each enumerator the spelling that messages show for its element type.
std::string_view number_type_name(NumberType type) {
  switch (type) {
    case NumberType::kBool: return "bool";
    case NumberType::kInt8: return "int8";
    case NumberType::kInt16: return "int16";
    case NumberType::kInt32: return "int32";
    case NumberType::kInt64: return "int64";
    case NumberType::kUInt8: return "uint8";
    case NumberType::kUInt16: return "uint16";
    case NumberType::kUInt32: return "uint32";
    case NumberType::kUInt64: return "uint64";
    case NumberType::kFloat32: return "float32";
    case NumberType::kFloat64: return "float64";
  }
  // Reached only for a value outside the enumerators, such as a cast integer; it falls back to the
  // kFloat64 name, just as visit_numbers treats such a value as double.
  return "float64";
}

}  // namespace korrin
