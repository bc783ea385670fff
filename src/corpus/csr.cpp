// Covered by tests/cpp/csr_test.cpp.
#include "corpus/csr.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <type_traits>

namespace korrin {
namespace {

Error invalid(std::string message) { return Error{ErrorKind::kInvalidInput, std::move(message)}; }

// Entry i as a signed 128-bit value, so that every integer type compares
// without overflow or sign surprises.
__int128 integer_at(const NumberArray& array, uint64_t i) {
  return visit_numbers(array, [i](const auto* p) -> __int128 {
    using T = std::remove_cv_t<std::remove_pointer_t<decltype(p)>>;
    if constexpr (std::is_integral_v<T>) {
      return static_cast<__int128>(p[i]);
    } else {
      return 0;  // not reached: callers check the type first
    }
  });
}

// Every value of a 64-bit integer type, in decimal.
std::string decimal(__int128 v) {
  if (v >= 0) return std::to_string(static_cast<uint64_t>(v));
  return std::to_string(static_cast<int64_t>(v));
}

// Concatenates strings and numbers.
template <typename... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  auto add = [&out](const auto& part) {
    if constexpr (std::is_arithmetic_v<std::decay_t<decltype(part)>>) {
      out += std::to_string(part);
    } else {
      out += part;
    }
  };
  (add(parts), ...);
  return out;
}

}  // namespace

uint64_t csr_offset(const NumberArray& array, uint64_t i) {
  return static_cast<uint64_t>(integer_at(array, i));
}

Result<void> check_csr(const CsrInput& csr, std::string_view name) {
  for (const auto& [array, label] : {std::pair{&csr.indptr, "indptr"},
                                     std::pair{&csr.indices, "indices"}}) {
    if (!is_integer_type(array->type)) {
      return invalid(cat(name, ": ", label, " must hold integers, not ",
                                  number_type_name(array->type)));
    }
  }
  if (csr.indptr.size == 0) {
    return invalid(cat(name, ": indptr must have at least one entry"));
  }
  const __int128 first = integer_at(csr.indptr, 0);
  if (first != 0) {
    return invalid(cat(name, ": indptr[0] must be 0, not ", decimal(first)));
  }
  const uint64_t rows = csr.num_rows();
  __int128 previous = 0;
  for (uint64_t r = 0; r < rows; ++r) {
    const __int128 next = integer_at(csr.indptr, r + 1);
    if (next < previous) {
      return invalid(cat(name, ": indptr decreases at row ", r, " (", decimal(previous),
                                  " > ", decimal(next), ")"));
    }
    previous = next;
  }
  if (previous != static_cast<__int128>(csr.indices.size)) {
    return invalid(cat(name, ": indptr ends at ", decimal(previous), ", but indices has ",
                                csr.indices.size, " entries"));
  }
  if (csr.indices.size != csr.data.size) {
    return invalid(cat(name, ": indices has ", csr.indices.size, " entries, but data has ",
                                csr.data.size));
  }
  // Every offset now lies in [0, indices.size], so each row's entries exist.
  const __int128 columns = csr.num_columns;
  return visit_numbers(csr.indices, [&](const auto* indices) -> Result<void> {
    uint64_t begin = 0;
    for (uint64_t r = 0; r < rows; ++r) {
      // Bounded by the array even if its owner changed indptr since the
      // pass above: a read never leaves the arrays.
      const uint64_t end = std::min(csr_offset(csr.indptr, r + 1), csr.indices.size);
      for (uint64_t i = begin; i < end; ++i) {
        const __int128 column = static_cast<__int128>(indices[i]);
        if (column < 0 || column >= columns) {
          return invalid(cat(name, ": row ", r, " has column index ", decimal(column),
                                      ", outside [0, ", csr.num_columns, ")"));
        }
        if (i > begin && column <= static_cast<__int128>(indices[i - 1])) {
          return invalid(cat(
              name, ": the column indices of row ", r, " are not strictly increasing (",
              decimal(static_cast<__int128>(indices[i - 1])), " then ", decimal(column),
              "); sort the indices and sum duplicates first"));
        }
      }
      begin = end;
    }
    return {};
  });
}

}  // namespace korrin
