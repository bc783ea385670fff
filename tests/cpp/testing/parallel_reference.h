// Test-only reference code: a plain reading of the parallel chain defined in
// src/sampler/parallel_sweep.h, and of its training schedule.  Dense counts
// (a K-long row per word), one document at a time, no threads, the
// snapshot copied whole for every document, every quotient computed where it
// is used.  Slow on purpose and never linked into korrin_core; the threaded
// engine must leave exactly the same bits.
#ifndef KORRIN_TESTS_CPP_TESTING_PARALLEL_REFERENCE_H_
#define KORRIN_TESTS_CPP_TESTING_PARALLEL_REFERENCE_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "base/types.h"
#include "corpus/corpus.h"
#include "engine/train.h"
#include "model/topic_model.h"

namespace korrin::reference {

struct ParallelState {
  std::vector<double> alpha;
  double alpha_sum = 0.0;
  double beta = 0.0;
  double beta_sum = 0.0;
  uint64_t num_topics = 0;
  uint64_t num_types = 0;
  std::vector<std::vector<uint64_t>> word_counts;  // [w][k]
  std::vector<uint64_t> topic_totals;              // [k]
  std::vector<std::vector<TopicId>> assignments;   // [d][i]
};

// The initial state: alpha_sum / K in every topic, beta_sum = beta * V,
// topics drawn per document.
ParallelState parallel_initialize(const Corpus& corpus, uint64_t num_topics, double alpha_sum,
                                  double beta, uint64_t seed);

// Sweep number `sweep` (>= 1) and the merge.
void parallel_sweep(ParallelState& state, const Corpus& corpus, uint64_t seed, uint64_t sweep);

// The same state in the core's packed form (entries sorted descending).
model::TopicModel to_topic_model(const ParallelState& state, const Corpus& corpus);

struct ParallelFit {
  ParallelState state;
  std::vector<double> word_topic;  // V x K, row-major
  std::vector<double> doc_topic;   // D x K
};

// The training schedule of train() on the dense state, with sweep_once(state,
// n) as sweep n (n = 1, 2, ... over both phases); re-estimation calls the
// core's optimize_alpha and optimize_beta on the packed form.
// REQUIRES: options that train() accepts.
ParallelFit train_schedule(const Corpus& corpus, const TrainOptions& options,
                           const std::function<void(ParallelState&, uint64_t)>& sweep_once);

// The training schedule of train() with the parallel sweeps; re-estimation
// calls the core's optimize_alpha and optimize_beta on the packed form.
// REQUIRES: options that train() accepts.
ParallelFit parallel_train(const Corpus& corpus, const TrainOptions& options);

}  // namespace korrin::reference

#endif  // KORRIN_TESTS_CPP_TESTING_PARALLEL_REFERENCE_H_
