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

#include <cstdint>

#include "base/error.h"
#include "corpus/corpus.h"
#include "model/topic_model.h"

namespace korrin {

// The log-likelihood; the document loop runs over corpus.documents and reads
// only their number and lengths.
// REQUIRES: corpus.num_docs() <= state.num_docs() (else InternalFault).
double model_log_likelihood(const model::TopicModel& state, const Corpus& corpus);

// model_log_likelihood in two steps, for documents held in several places:
// it equals finish_log_likelihood(state, add_document_log_likelihood(state,
// corpus, 0.0), corpus.num_docs()), bit for bit.  add_document_log_likelihood
// continues the document part's running sum `sum` over corpus's documents
// (their assignments in state, in order), so passing each part's result to
// the next part, in document order, gives the sum of the whole corpus.
// finish_log_likelihood closes the document part of num_documents documents
// and adds the word part, from state's counts and hyperparameters.
// REQUIRES (add): corpus.num_docs() <= state.num_docs() (else InternalFault).
double add_document_log_likelihood(const model::TopicModel& state, const Corpus& corpus,
                                   double sum);
double finish_log_likelihood(const model::TopicModel& state, double document_sum,
                             uint64_t num_documents);

// The same for a corpus supplied by a caller (TopicModel.log_likelihood):
// fails with kInvalidInput when the state has no training state (a model
// loaded from a compact file: empty word or document offsets), and when the
// corpus has more documents than the state has assignment lists, instead of
// reading past them.
Result<double> checked_log_likelihood(const model::TopicModel& state,
                                      const Corpus& corpus);

}  // namespace korrin

#endif  // KORRIN_OUTPUT_LOG_LIKELIHOOD_H_
