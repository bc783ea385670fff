// The Gibbs sweep: one pass of collapsed Gibbs sampling for LDA over every
// token of the training corpus, in corpus order.
//
// The sampler is the sparse three-part sampler of Yao, Mimno and McCallum,
// "Efficient Methods for Topic Model Inference on Streaming Document
// Collections" (KDD 2009).  For a token of word w in document d, with the token
// removed from every count, the weight of topic k is
//
//   (alpha_k + n_dk) (beta + n_wk) / (beta_sum + n_k)
//
// split into three parts whose totals are kept incrementally.  Our names and
// the paper's symbols:
//
//   ours                       paper        meaning
//   alpha[k]                   alpha_t      document-topic prior of topic k
//   beta, beta_sum             beta, betaV  topic-word prior, times V
//   topic_totals[k]            n_t          tokens assigned to k, corpus-wide
//   doc_counts[k]              n_{t|d}      tokens of the document in k
//   word entry count           n_{w|t}      tokens of word w in k (packed entry)
//   smoothing mass s           s            sum_k alpha_k beta / (betaV + n_k)
//   document mass b            r            sum_k n_dk beta / (betaV + n_k)
//   word mass t                q            sum_k (alpha_k + n_dk) n_wk / (betaV + n_k)
//   coefficients[k]            (alpha_t + n_{t|d}) / (betaV + n_t), the
//                                           per-topic factor of q
//
// One uniform value u scaled by s + b + t picks the part (word part first,
// then document, then smoothing) and then the topic within it.  The order of
// every floating-point operation is fixed: results are reproducible bit for
// bit for a seed, and tests/cpp/testing/reference_sampler.h holds a plain
// reading of the same steps that the fast sweep must match exactly.  The
// steps themselves live in sweep_steps.h, shared with the other chains.
//
// COST
//   Per token: the word's non-empty entries, plus the document's topics or all
//   K topics only when the draw falls into those parts.  No allocation; the
//   scratch (SweepScratch) is sized once for K.  A token that keeps its topic
//   (the common case once the chain has mixed) divides only three times.
//
// Covered by tests/cpp/sweep_test.cpp.
#ifndef KORRIN_SAMPLER_SWEEP_H_
#define KORRIN_SAMPLER_SWEEP_H_

#include <cstdint>
#include <vector>

#include "base/types.h"
#include "corpus/corpus.h"
#include "model/random.h"
#include "model/topic_model.h"
#include "sampler/sweep_steps.h"

namespace korrin {

// Working arrays of a sweep, K entries each, reused from sweep to sweep.
// Their contents do not carry over: every sweep starts them afresh.
class SweepScratch {
 public:
  explicit SweepScratch(uint64_t num_topics);

  uint64_t num_topics() const { return arrays_.coefficients.size(); }
  // Heap bytes held by the scratch.
  uint64_t bytes() const;

  // What a token update reads and writes for its old and its new topic,
  // together in one cache line (the steps of sampler/sweep_steps.h).
  using TopicTerms = sampler::TopicTerms;

  struct Arrays {
    std::vector<double> coefficients;     // c_k, read densely by the word scan
    std::vector<double> scores;           // topic-word weight per scanned slot
    std::vector<TopicTerms> terms;
    // alpha_k / (beta_sum + n_k), the terms of the smoothing walk, for every
    // topic not listed in stale_topics.
    std::vector<double> smoothing_quotients;
    std::vector<TopicId> stale_topics;    // K + 1 slots; each topic once at most
    std::vector<uint8_t> stale_marks;     // 1 when the topic is in stale_topics
    std::vector<Count> doc_counts;        // n_dk; all zero between documents
    // The document's topics (n_dk > 0) as a bit set, one bit per topic:
    // O(1) insertion and removal, and iteration in increasing topic order.
    std::vector<uint64_t> doc_topic_bits;
  };

 private:
  friend void run_iteration(model::TopicModel&, const Corpus&, RandomSource&,
                            SweepScratch&);
  friend void run_iteration_recording(model::TopicModel&, const Corpus&,
                                      RandomSource&, SweepScratch&,
                                      std::vector<double>&);
  Arrays arrays_;
};

// One sweep over every token of corpus, drawing exactly one uniform unit value
// per token of each non-empty document, in corpus order.
// REQUIRES: state was initialised from this corpus and changed only by sweeps
// and hyperparameter re-estimation; scratch.num_topics() == state.num_topics.
// A state that does not fit the corpus is an InternalFault.
void run_iteration(model::TopicModel& state, const Corpus& corpus,
                   RandomSource& random, SweepScratch& scratch);

// The same sweep, also appending every token's scaled draw
// x = ((s + b) + t) * u to draws: for tests that pin down the bits of the
// three masses, not only the topics they lead to.
void run_iteration_recording(model::TopicModel& state, const Corpus& corpus,
                             RandomSource& random, SweepScratch& scratch,
                             std::vector<double>& draws);

// The same as run_iteration with scratch allocated for this one sweep.
void run_iteration(model::TopicModel& state, const Corpus& corpus,
                   RandomSource& random);

}  // namespace korrin

#endif  // KORRIN_SAMPLER_SWEEP_H_
