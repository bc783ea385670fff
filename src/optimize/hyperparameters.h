// Re-estimation of the Dirichlet hyperparameters of a sampler state.
//
// One step of Minka's fixed-point update for a Dirichlet-multinomial (T. Minka,
// "Estimating a Dirichlet distribution", 2000), computed from count histograms
// so that digamma runs once per distinct count rather than once per document
// or per packed entry.  No prior, no inner iteration, no convergence test:
// repeated calls during training play the role of iterations.  Every sum runs
// in increasing count order from -0.0, skipping empty histogram bins.
// Re-estimated values never fall below 1e-10.
//
// Covered by tests/cpp/hyperparameters_test.cpp.
#ifndef KORRIN_OPTIMIZE_HYPERPARAMETERS_H_
#define KORRIN_OPTIMIZE_HYPERPARAMETERS_H_

#include "corpus/corpus.h"
#include "model/topic_model.h"

namespace korrin {

// The floor of every re-estimated alpha entry and of beta_sum.
inline constexpr double kHyperparameterFloor = 1e-10;

// How optimize_alpha holds its per-topic histograms of per-document counts.
// Both layouts give the same bits; kDense (K x (Lmax + 1) bins) is fastest for
// short documents, kSparse (sorted (topic, count) pairs, one per document and
// present topic) bounds memory by the number of tokens when a document is very
// long.  kAuto picks kDense unless its table would be much larger than that.
enum class HistogramLayout { kAuto, kDense, kSparse };

// Re-estimates the asymmetric alpha from the state's topic assignments and
// the corpus's document lengths; sets alpha_sum to the sum of the new entries.
// Leaves both unchanged when every document is empty or the denominator is not
// positive.  REQUIRES: the state was initialised from this corpus.
void optimize_alpha(model::TopicModel& state, const Corpus& corpus,
                    HistogramLayout layout = HistogramLayout::kAuto);

// Re-estimates the symmetric beta from the packed word counts and the topic
// totals.  beta_sum keeps its value when no update applies; beta is always
// rewritten as beta_sum / num_types.
void optimize_beta(model::TopicModel& state);

}  // namespace korrin

#endif  // KORRIN_OPTIMIZE_HYPERPARAMETERS_H_
