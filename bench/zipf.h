// Zipf-like word ranks for the benchmarks' synthetic corpora.  Header-only.
//
// A ZipfRanks turns a uniform draw u in [0, 1) into a rank in [0, n), rank 0
// the most frequent.  It takes u rather than a generator, so each benchmark
// keeps its own random source and the exact sequence of draws its figures
// were measured on.  Two laws:
//
//   ZipfRanks::discrete(n, s)   P(r) proportional to 1 / (r + 1)^s, drawn by
//                               inverting the cumulative table (n doubles of
//                               memory, a binary search per draw).
//   ZipfRanks::log_uniform(n)   floor(n^u - 1): the continuous law with
//                               exponent 1, P(r) = log((r + 2) / (r + 1)) / log n
//                               for r < n - 1 (rank n - 1 only by rounding);
//                               closed form, no table.
#ifndef KORRIN_BENCH_ZIPF_H_
#define KORRIN_BENCH_ZIPF_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace korrin::bench {

class ZipfRanks {
 public:
  // REQUIRES: n > 0.
  static ZipfRanks discrete(uint64_t n, double exponent) {
    ZipfRanks z(n);
    z.cumulative_.resize(n);
    double running = 0.0;
    for (uint64_t r = 0; r < n; ++r) {
      running += 1.0 / std::pow(static_cast<double>(r + 1), exponent);
      z.cumulative_[r] = running;
    }
    return z;
  }

  // REQUIRES: n > 0.
  static ZipfRanks log_uniform(uint64_t n) { return ZipfRanks(n); }

  // The rank for u.  REQUIRES: 0 <= u < 1.
  uint64_t operator()(double u) const {
    if (cumulative_.empty()) {
      const double r = std::pow(static_cast<double>(n_), u) - 1.0;
      return static_cast<uint64_t>(std::min(r, static_cast<double>(n_ - 1)));
    }
    const double x = u * cumulative_.back();
    const auto at = std::upper_bound(cumulative_.begin(), cumulative_.end(), x);
    return std::min<uint64_t>(at - cumulative_.begin(), n_ - 1);
  }

 private:
  explicit ZipfRanks(uint64_t n) : n_(n) {}

  uint64_t n_;
  std::vector<double> cumulative_;  // empty for log_uniform
};

}  // namespace korrin::bench

#endif  // KORRIN_BENCH_ZIPF_H_
