// The joint log-likelihood of a sampler state against a corpus.
//
// log p(z | alpha) + log p(w | z, beta) under collapsed LDA, with the state's
// hyperparameters: document part from the state's topic assignments and the
// corpus's document lengths, word part from the packed word counts and the
// topic totals.  Zero counts are skipped rather than added as differences of
// equal terms.  The evaluation order is fixed (see log_likelihood.cpp), so
// the value is reproducible to the last bit.
//
// COST: one pass over the assignments of the corpus's documents and one over
// the non-empty packed entries; log_gamma(alpha_k) is computed once per call.
//
// Covered by tests/cpp/log_likelihood_test.cpp.
#ifndef KORRIN_OUTPUT_LOG_LIKELIHOOD_H_
#define KORRIN_OUTPUT_LOG_LIKELIHOOD_H_

#include "base/error.h"
#include "corpus/corpus.h"
#include "model/topic_model.h"

namespace korrin {

// The log-likelihood; the document loop runs over corpus.documents and reads
// only their number and lengths.
// REQUIRES: corpus.num_docs() <= state.num_docs() (else InternalFault).
double model_log_likelihood(const model::TopicModel& state, const Corpus& corpus);

// The same for a corpus supplied by a caller (TopicModel.log_likelihood):
// fails with kInvalidInput when the state has no training state (a model
// loaded from a compact file: empty word or document offsets), and when the
// corpus has more documents than the state has assignment lists, instead of
// reading past them.
Result<double> checked_log_likelihood(const model::TopicModel& state,
                                      const Corpus& corpus);

}  // namespace korrin

#endif  // KORRIN_OUTPUT_LOG_LIKELIHOOD_H_
