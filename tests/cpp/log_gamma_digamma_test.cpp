// digamma and log_gamma: the series' defined values at their edges.  Both are
// approximations by design; these tests pin the approximation, not only the
// mathematical function.
#include <gtest/gtest.h>

#include <cmath>

#include "base/digamma.h"
#include "base/log_gamma.h"

namespace korrin {
namespace {

constexpr double kEulerGamma = 0.57721566490153286;

TEST(Digamma, KnownValues) {
  struct Case {
    double x, expected, tolerance;
  } cases[] = {
      {1.0, -kEulerGamma, 1e-8},
      {0.5, -kEulerGamma - 2 * std::log(2.0), 1e-8},
      {6.0, 1.0 + 0.5 + 1.0 / 3 + 0.25 + 0.2 - kEulerGamma, 1e-8},
      {100.0, 4.600161852738087, 1e-13},
      {1e-10, -1e10 - kEulerGamma, 1e-2},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(digamma(c.x), c.expected, c.tolerance) << "x=" << c.x;
  }
}

// The shift is strict: 6.0 is evaluated by the series directly, the double
// just below 6.0 is shifted once.  Written out once here with the same
// grouping: series(s, x) = ((s + ln x) + (-0.5 c)) - c^2 (1/12 - c^2 (c^2/-252 + 1/120)).
TEST(Digamma, ShiftBoundary) {
  auto series = [](double s, double x) {
    const double c = 1.0 / x;
    const double c2 = c * c;
    return ((s + std::log(x)) + (-0.5 * c)) -
           c2 * (1.0 / 12.0 - c2 * (c2 / -252.0 + 1.0 / 120.0));
  };
  EXPECT_EQ(digamma(6.0), series(0.0, 6.0));
  const double below = std::nextafter(6.0, 0.0);
  EXPECT_EQ(digamma(below), series(0.0 - 1.0 / below, below + 1.0));
  EXPECT_NEAR(digamma(below), digamma(6.0), 1e-8);
}

TEST(LogGamma, DefinedApproximation) {
  // The shift of 1.0 lands on 2.0 and subtracts ln(1.0) = 0.
  EXPECT_EQ(log_gamma(1.0), log_gamma(2.0));
  // At 2 the truncated series is about 3.55e-6 too high (true value 0).
  EXPECT_GT(log_gamma(1.0), 3.5e-6);
  EXPECT_LT(log_gamma(1.0), 3.6e-6);
  // ln Gamma(0.5) = ln sqrt(pi); the series is high by about 8e-7.
  const double error_half = log_gamma(0.5) - 0.5 * std::log(M_PI);
  EXPECT_GT(error_half, 7e-7);
  EXPECT_LT(error_half, 9e-7);
  // At 10 the first omitted term, 1/(1680 x^7), is about 6e-11.
  const double error_ten = log_gamma(10.0) - std::log(362880.0);
  EXPECT_GT(error_ten, 5e-11);
  EXPECT_LT(error_ten, 7e-11);
  // Large arguments: ln Gamma(101) = ln(100!).
  EXPECT_NEAR(log_gamma(101.0), 363.73937555556347, 1e-10);
  // Tiny arguments: ln Gamma(x) ~ -ln x.
  EXPECT_NEAR(log_gamma(1e-10), -std::log(1e-10), 1e-5);
}

}  // namespace
}  // namespace korrin
