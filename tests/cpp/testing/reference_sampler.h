// Test-only reference code: a plain, unoptimised reading of the sampler state,
// its initialisation and the Gibbs sweep, step by step, with one growable
// array per word and per document and every quotient computed where it is
// used.  It is slow on purpose and never linked into korrin_core; the fast
// code in src/model and src/sampler must leave exactly the same state.
#ifndef KORRIN_TESTS_CPP_REFERENCE_REFERENCE_SAMPLER_H_
#define KORRIN_TESTS_CPP_REFERENCE_REFERENCE_SAMPLER_H_

#include <cstdint>
#include <vector>

#include "corpus/corpus.h"
#include "model/random.h"

namespace korrin::reference {

struct SamplerState {
  std::vector<double> alpha;
  double alpha_sum = 0.0;
  double beta = 0.0;
  double beta_sum = 0.0;
  uint64_t num_topics = 0;
  uint64_t num_types = 0;
  uint32_t topic_mask = 0;
  uint32_t count_shift = 0;
  std::vector<uint32_t> topic_totals;
  std::vector<std::vector<uint32_t>> word_topic_counts;
  std::vector<std::vector<uint32_t>> topic_assignments;
};

SamplerState create(uint64_t num_topics, uint64_t num_types, double alpha_sum,
                    double beta);

// Draws all topics, then inserts tokens one at a time, bubbling each entry up.
void initialize(SamplerState& state, const Corpus& corpus, RandomSource& random);

// One sweep, operation by operation.  When draws is given, every token's
// scaled draw x = ((s + b) + t) * u is appended to it.
void run_iteration(SamplerState& state, const Corpus& corpus, RandomSource& random,
                   std::vector<double>* draws = nullptr);

}  // namespace korrin::reference

#endif  // KORRIN_TESTS_CPP_REFERENCE_REFERENCE_SAMPLER_H_
