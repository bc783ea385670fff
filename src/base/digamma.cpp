// Covered by tests/cpp/log_gamma_digamma_test.cpp.
#include "base/digamma.h"

#include <cmath>

namespace korrin {

double digamma(double x) {
  constexpr double kOneTwelfth = 1.0 / 12.0;
  constexpr double kOneOver120 = 1.0 / 120.0;
  double s = 0.0;
  // Each step applies psi(x) = psi(x+1) - 1/x. For example, x = 5.5 takes one step, s = -1/5.5,
  // and the series is then evaluated at 6.5.
  while (x < 6.0) {  // 6.0 itself is not shifted
    s = s - 1.0 / x;
    x = x + 1.0;
  }
  const double c = 1.0 / x;
  const double c2 = c * c;
  return ((s + std::log(x)) + (-0.5 * c)) -
         c2 * (kOneTwelfth - c2 * (c2 / -252.0 + kOneOver120));
}

}  // namespace korrin
