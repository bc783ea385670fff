// The model log-likelihood: against a direct reading of the collapsed LDA
// joint probability, its edge cases, and the refusal of a corpus larger than
// the state.
#include "output/log_likelihood.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "base/log_gamma.h"
#include "model/random.h"
#include "model/topic_model.h"
#include "optimize/hyperparameters.h"
#include "sampler/sweep.h"
#include "testing/test_corpora.h"

namespace korrin {
namespace {

using model::TopicModel;
using testing::make_corpus;
using testing::random_corpus;

// log p(z | alpha) + log p(w | z, beta), term by term over every (document,
// topic) and (word, topic) pair with a dense count lookup, for the first
// `docs` documents of the state.
double direct_log_likelihood(const TopicModel& state, const Corpus& corpus) {
  const uint64_t K = state.num_topics;
  double doc_part = 0.0;
  for (uint64_t d = 0; d < corpus.num_docs(); ++d) {
    std::vector<uint64_t> n(K, 0);
    for (TopicId z : state.doc_assignments(d)) ++n[z];
    doc_part += log_gamma(state.alpha_sum) - log_gamma(state.alpha_sum + corpus.documents[d].size());
    for (uint64_t k = 0; k < K; ++k) {
      if (n[k] > 0) doc_part += log_gamma(state.alpha[k] + n[k]) - log_gamma(state.alpha[k]);
    }
  }
  double word_part = 0.0;
  for (uint64_t k = 0; k < K; ++k) {
    word_part += log_gamma(state.beta_sum) - log_gamma(state.beta_sum + state.topic_totals[k]);
    for (uint64_t w = 0; w < state.num_types; ++w) {
      const Count n = testing::word_topic_count(state, w, k);
      if (n > 0) word_part += log_gamma(state.beta + n) - log_gamma(state.beta);
    }
  }
  return doc_part + word_part;
}

TopicModel trained_state(const Corpus& corpus, uint64_t k) {
  TopicModel state = TopicModel::create(k, corpus.num_types(), static_cast<double>(k), 0.01);
  RandomSource random(17);
  state.initialize(corpus, random);
  for (int i = 0; i < 6; ++i) run_iteration(state, corpus, random);
  optimize_alpha(state, corpus);  // asymmetric alpha
  optimize_beta(state);
  return state;
}

TEST(LogLikelihood, AgreesWithDirectSum) {
  const Corpus corpus = random_corpus(2, 40, 30, 25);
  for (uint64_t k : {1, 4, 20}) {
    const TopicModel state = trained_state(corpus, k);
    const double ll = model_log_likelihood(state, corpus);
    EXPECT_NEAR(ll, direct_log_likelihood(state, corpus), 1e-9 * std::fabs(ll)) << "K=" << k;
    EXPECT_EQ(model_log_likelihood(state, corpus), ll);  // a pure read
  }
}

// Fewer documents than the state: only those are scored, the word part still
// covers the whole state; no documents: the word part alone; document lengths
// come from the corpus while the counts come from the assignments.
TEST(LogLikelihood, CorpusShapes) {
  const Corpus corpus = random_corpus(2, 40, 30, 25);
  const TopicModel state = trained_state(corpus, 5);
  std::vector<std::vector<WordId>> prefix(corpus.documents.begin(), corpus.documents.begin() + 10);
  const Corpus shorter = make_corpus(prefix, corpus.num_types());
  const Corpus none = make_corpus({}, corpus.num_types());
  std::vector<std::vector<WordId>> longer_docs = corpus.documents;
  longer_docs[0].push_back(0);
  const Corpus lengthened = make_corpus(longer_docs, corpus.num_types());
  for (const Corpus* c : {&shorter, &none, &lengthened}) {
    const double ll = model_log_likelihood(state, *c);
    EXPECT_NEAR(ll, direct_log_likelihood(state, *c), 1e-9 * std::fabs(ll));
  }
  // One more token in document 0 changes only -log_gamma(A + N_0).
  EXPECT_NEAR(model_log_likelihood(state, lengthened) - model_log_likelihood(state, corpus),
              log_gamma(state.alpha_sum + corpus.documents[0].size()) -
                  log_gamma(state.alpha_sum + corpus.documents[0].size() + 1),
              1e-8);
}

TEST(LogLikelihood, RefusesMoreDocumentsThanTheState) {
  const Corpus corpus = make_corpus({{0, 1}, {1}}, 2);
  const TopicModel state = trained_state(corpus, 3);
  const Corpus bigger = make_corpus({{0, 1}, {1}, {0}}, 2);
  Result<double> refused = checked_log_likelihood(state, bigger);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::kInvalidInput);
  EXPECT_EQ(refused.error().message,
            "corpus has 3 documents, more than the 2 the model was trained on");
  Result<double> accepted = checked_log_likelihood(state, corpus);
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(*accepted, model_log_likelihood(state, corpus));
}

// A state without its training arrays (what a compact model file loads) is
// refused for any corpus, the empty one included, instead of reading the
// missing offsets.
TEST(LogLikelihood, RefusesAStateWithoutTrainingArrays) {
  const Corpus corpus = make_corpus({{0, 1}, {1}}, 2);
  const Corpus none = make_corpus({}, 2);
  const TopicModel trained = trained_state(corpus, 3);
  TopicModel no_words = trained;
  no_words.word_offsets.clear();
  no_words.word_topic_counts.clear();
  TopicModel no_docs = trained;
  no_docs.doc_offsets.clear();
  no_docs.topic_assignments.clear();
  for (const TopicModel* state : {&no_words, &no_docs}) {
    for (const Corpus* c : {&corpus, &none}) {
      Result<double> refused = checked_log_likelihood(*state, *c);
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().kind, ErrorKind::kInvalidInput);
      EXPECT_EQ(refused.error().message,
                "this model was saved compact, without the per-token assignments "
                "log_likelihood needs; save it with compact=False");
    }
  }
}

}  // namespace
}  // namespace korrin
