// log_gamma: the system's own ln Gamma(x).
//
// Stirling's series after shifting the argument up to at least 2, stopping at
// the x^-5 term, evaluated in one fixed order.  It is an approximation by
// design: log_gamma(1.0) and log_gamma(2.0) are about 3.55e-6, not 0, and the
// error falls quickly with larger arguments (about 6e-11 at 10).  Every
// reported log-likelihood depends on these exact bits; the only library
// function called is std::log.
//
// Covered by tests/cpp/log_gamma_digamma_test.cpp.
#ifndef KORRIN_BASE_LOG_GAMMA_H_
#define KORRIN_BASE_LOG_GAMMA_H_

namespace korrin {

// ln Gamma(x).  REQUIRES: x > 0 and finite.  (For a large negative or infinite
// argument the upward shift would never reach 2; the training driver refuses
// hyperparameters that could produce one.)
double log_gamma(double x);

}  // namespace korrin

#endif  // KORRIN_BASE_LOG_GAMMA_H_
