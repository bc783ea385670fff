// The rule that turns a real-valued count (an entry of a count matrix or of a
// row given to inference) into a number of tokens.
//
// The value is rounded to the nearest integer, halves away from zero
// (std::round, exact for every double, unlike floor(x + 0.5), which turns
// 0.49999999999999994 into 1).  NaN, negatives and values below one half give
// 0; anything that rounds to `cap` or more, infinities included, gives `cap`,
// so callers can tell "too large" from every representable count by
// comparing with it.
//
// Covered by tests/cpp/dtm_test.cpp and tests/cpp/infer_test.cpp.
#ifndef KORRIN_BASE_COUNT_ROUNDING_H_
#define KORRIN_BASE_COUNT_ROUNDING_H_

#include <cmath>
#include <cstdint>

namespace korrin {

inline uint64_t round_count(double value, uint64_t cap) {
  const double rounded = std::round(value);
  if (!(rounded >= 1.0)) return 0;  // false for NaN too
  if (rounded >= static_cast<double>(cap)) return cap;
  return static_cast<uint64_t>(rounded);
}

}  // namespace korrin

#endif  // KORRIN_BASE_COUNT_ROUNDING_H_
