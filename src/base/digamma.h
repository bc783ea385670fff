// digamma: the system's own psi function (the derivative of log Gamma).
//
// Asymptotic series after shifting the argument up to at least 6:
//   psi(x) = ln x - 1/(2x) - 1/(12x^2) + 1/(120x^4) - 1/(252x^6)
// evaluated in one fixed grouping, so that hyperparameter re-estimation is
// reproducible bit for bit.  The only library function called is std::log.
//
// Covered by tests/cpp/log_gamma_digamma_test.cpp.
#ifndef KORRIN_BASE_DIGAMMA_H_
#define KORRIN_BASE_DIGAMMA_H_

namespace korrin {

// psi(x).  REQUIRES: x > 0 and finite.  (For a large negative or infinite
// argument the upward shift would never reach 6; the training driver refuses
// hyperparameters that could produce one.)
double digamma(double x);

}  // namespace korrin

#endif  // KORRIN_BASE_DIGAMMA_H_
