// Covered by tests/cpp/log_gamma_digamma_test.cpp.
#include "base/log_gamma.h"

#include <cmath>

namespace korrin {

double log_gamma(double x) {
  constexpr double kHalfLogTwoPi = 0.9189385332046727;  // 0.5 * ln(2 pi)
  int shifts = 0;
  // Uses Gamma(x+1) = x Gamma(x) to raise x to at least 2, where the truncated series is accurate;
  // for example 0.5 becomes 2.5 after two shifts.
  while (x < 2.0) {  // 2.0 itself is not shifted
    x = x + 1.0;
    ++shifts;
  }
  double t = (x - 0.5) * std::log(x);
  t = t + kHalfLogTwoPi;
  t = t - x;
  t = 1.0 / (x * 12.0) + t;
  t = t - 1.0 / (((360.0 * x) * x) * x);
  double r = t + 1.0 / (((((x * 1260.0) * x) * x) * x) * x);
  double y = x;
  // Undoes the shifts by subtracting the log of each skipped argument, here ln 1.5 and then ln
  // 0.5.
  for (int i = 0; i < shifts; ++i) {
    y = y - 1.0;
    r = r - std::log(y);
  }
  return r;
}

}  // namespace korrin
