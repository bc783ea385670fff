// Test-only reference code: a plain reading of the blocked chain defined in
// src/sampler/blocked_sweep.h.  Dense counts (a K-long row per word, the
// document's topic counts recounted for every block), blocks run stripe by
// stripe in decreasing order (the chain must not care), each block drawing
// from a stream made for it, every quotient computed where it is used.  Slow on purpose and never linked into korrin_core; the
// threaded engine must leave exactly the same bits.
#ifndef KORRIN_TESTS_CPP_TESTING_BLOCKED_REFERENCE_H_
#define KORRIN_TESTS_CPP_TESTING_BLOCKED_REFERENCE_H_

#include <cstdint>
#include <vector>

#include "corpus/corpus.h"
#include "engine/train.h"
#include "testing/parallel_reference.h"

namespace korrin::reference {

// The slice of every word and the stripe of every document, for a sweep
// that starts from `state`.
struct BlockedLayout {
  std::vector<uint64_t> word_slice;
  std::vector<uint64_t> doc_stripe;
};
BlockedLayout blocked_layout(const Corpus& corpus, const ParallelState& state,
                             uint64_t num_blocks);

// Sweep number `sweep` (>= 1) with num_blocks blocks per side.  The state
// (dense counts, as the parallel chain's reference keeps them) starts from
// parallel_initialize, the chain's initialisation too.  With draws, each
// token's scaled draw x goes to its corpus position (draws resized to T).
void blocked_sweep(ParallelState& state, const Corpus& corpus, uint64_t num_blocks,
                   uint64_t seed, uint64_t sweep, std::vector<double>* draws = nullptr);

// The training schedule of train() with the blocked sweeps; re-estimation
// calls the core's optimize_alpha and optimize_beta on the packed form.
// REQUIRES: options that train() accepts.
ParallelFit blocked_train(const Corpus& corpus, const TrainOptions& options,
                          uint64_t num_blocks);

}  // namespace korrin::reference

#endif  // KORRIN_TESTS_CPP_TESTING_BLOCKED_REFERENCE_H_
