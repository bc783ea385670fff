// Covered by tests/cpp/log_likelihood_test.cpp.
#include "output/log_likelihood.h"

#include <cstdint>
#include <string>
#include <vector>

#include "base/log_gamma.h"

namespace korrin {

// Starts the document part at 0.0 and closes it with the number of corpus documents; this is
// exactly the two-step composition that callers splitting a corpus must reproduce to get the same
// bits.
double model_log_likelihood(const model::TopicModel& state, const Corpus& corpus) {
  return finish_log_likelihood(state, add_document_log_likelihood(state, corpus, 0.0),
                               corpus.documents.size());
}

// For each document d, adds log_gamma(alpha_k + n_dk) - log_gamma(alpha_k) for each topic k with
// n_dk > 0, then subtracts log_gamma(alpha_sum + length of d); the log_gamma(alpha_sum) term per
// document is left to finish_log_likelihood.
double add_document_log_likelihood(const model::TopicModel& state, const Corpus& corpus,
                                   double sum) {
  const uint64_t num_topics = state.num_topics;
  const uint64_t num_documents = corpus.documents.size();
  KORRIN_CHECK(num_documents <= state.num_docs());

  // Cached because it is subtracted for every nonzero (document, topic) count.
  std::vector<double> log_gamma_alpha(num_topics);
  for (uint64_t k = 0; k < num_topics; ++k) log_gamma_alpha[k] = log_gamma(state.alpha[k]);

  const double total_alpha = state.alpha_sum;
  std::vector<Count> doc_counts(num_topics, 0);
  for (uint64_t d = 0; d < num_documents; ++d) {
    for (TopicId k : state.doc_assignments(d)) {
      KORRIN_CHECK(k < num_topics);
      ++doc_counts[k];
    }
    for (uint64_t k = 0; k < num_topics; ++k) {
      // A zero count's term would be log_gamma(alpha_k) - log_gamma(alpha_k), so it is skipped;
      // resetting each visited count here leaves doc_counts all zero for the next document without
      // a separate clear.
      if (doc_counts[k] == 0) continue;
      sum = sum + (log_gamma(state.alpha[k] + static_cast<double>(doc_counts[k])) -
                   log_gamma_alpha[k]);
      doc_counts[k] = 0;
    }
    // Uses the corpus document's token count, not the number of assignments just tallied.
    sum = sum - log_gamma(total_alpha + static_cast<double>(corpus.documents[d].size()));
  }
  return sum;
}

double finish_log_likelihood(const model::TopicModel& state, double document_sum,
                             uint64_t num_documents) {
  const uint64_t num_topics = state.num_topics;
  const double total_alpha = state.alpha_sum;
  // The per-document log_gamma(alpha_sum) term, added once for all documents, so num_documents
  // must equal the number of documents summed by add_document_log_likelihood.
  double sum = document_sum + log_gamma(total_alpha) * static_cast<double>(num_documents);

  const double beta = state.beta;
  uint64_t num_entries = 0;
  for (uint64_t w = 0; w < state.num_types; ++w) {
    for (uint32_t e : state.word_entries(w)) {
      // A word's entries end at the first zero entry; each entry's count is its value shifted
      // right by count_shift.
      if (e == 0) break;
      sum = sum + log_gamma(beta + static_cast<double>(e >> state.count_shift));
      // Counted so that one log_gamma(beta) is subtracted per nonzero entry at the end, matching
      // the skipped zero counts.
      ++num_entries;
    }
  }
  const double total_beta = state.beta_sum;
  for (uint64_t k = 0; k < num_topics; ++k) {
    sum = sum - log_gamma(total_beta + static_cast<double>(state.topic_totals[k]));
  }
  return (sum + log_gamma(total_beta) * static_cast<double>(num_topics)) -
         static_cast<double>(num_entries) * log_gamma(beta);
}

Result<double> checked_log_likelihood(const model::TopicModel& state,
                                      const Corpus& corpus) {
  // Empty offsets mark a compact model, whose assignments cannot be read.
  if (state.word_offsets.empty() || state.doc_offsets.empty()) {
    return Error{ErrorKind::kInvalidInput,
                 "this model was saved compact, without the per-token assignments "
                 "log_likelihood needs; save it with compact=False"};
  }
  // Checked here so the KORRIN_CHECK in add_document_log_likelihood is not reached with user
  // input.
  if (corpus.num_docs() > state.num_docs()) {
    return Error{ErrorKind::kInvalidInput,
                 "corpus has " + std::to_string(corpus.num_docs()) +
                     " documents, more than the " + std::to_string(state.num_docs()) +
                     " the model was trained on"};
  }
  return model_log_likelihood(state, corpus);
}

}  // namespace korrin
