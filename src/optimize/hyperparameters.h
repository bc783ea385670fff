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

#include <cstdint>
#include <vector>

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

// The integer data the alpha update reads, for a set of documents.  The
// statistics of disjoint sets add up (add_alpha_statistics) to those of
// their union, in any order, so the parts of a corpus held in different
// places give, once added, exactly the statistics of the whole corpus.
struct AlphaStatistics {
  // length_histogram[n]: the documents of n tokens (trailing zeros allowed).
  std::vector<uint64_t> length_histogram;
  // (topic << 32) | count for every (topic, count >= 1) that some document
  // has, strictly increasing; documents[i]: how many documents have exactly
  // that many tokens of that topic.
  std::vector<uint64_t> topic_counts;
  std::vector<uint64_t> documents;
};

// The statistics of corpus's documents from the state's assignments.
// REQUIRES: the state's document d holds corpus document d's assignments.
AlphaStatistics alpha_statistics(const model::TopicModel& state, const Corpus& corpus);

// total += part.
void add_alpha_statistics(AlphaStatistics& total, const AlphaStatistics& part);

// optimize_alpha above, from statistics instead of a corpus: for the
// statistics of the corpus optimize_alpha would read, the same alpha and
// alpha_sum, bit for bit.  Each histogram bin is read as the 32-bit counter
// optimize_alpha keeps (a bin of 2^32 documents reads as empty there too).
void optimize_alpha(model::TopicModel& state, const AlphaStatistics& statistics);

// Re-estimates the symmetric beta from the packed word counts and the topic
// totals.  beta_sum keeps its value when no update applies; beta is always
// rewritten as beta_sum / num_types.
void optimize_beta(model::TopicModel& state);

}  // namespace korrin

#endif  // KORRIN_OPTIMIZE_HYPERPARAMETERS_H_
