// Hyperparameter re-estimation: the cases the update must get exactly right,
// the two histogram layouts against each other, and both updates against a
// direct per-document / per-entry reading of Minka's fixed point.
#include "optimize/hyperparameters.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "base/digamma.h"
#include "model/random.h"
#include "model/topic_model.h"
#include "sampler/sweep.h"
#include "testing/test_corpora.h"

namespace korrin {
namespace {

using model::TopicModel;
using testing::make_corpus;
using testing::random_corpus;

TopicModel swept_state(const Corpus& corpus, uint64_t k, uint64_t seed, int sweeps) {
  TopicModel state = TopicModel::create(k, corpus.num_types(), static_cast<double>(k), 0.01);
  RandomSource random(seed);
  state.initialize(corpus, random);
  for (int i = 0; i < sweeps; ++i) run_iteration(state, corpus, random);
  return state;
}

TEST(OptimizeAlpha, NothingChangesWithoutTokens) {
  for (const Corpus& corpus : {make_corpus({}, 3), make_corpus({{}, {}}, 3)}) {
    TopicModel state = TopicModel::create(4, 3, 2.0, 0.01);
    RandomSource random(1);
    state.initialize(corpus, random);
    optimize_alpha(state, corpus);
    EXPECT_EQ(state.alpha, std::vector<double>(4, 0.5));
    EXPECT_EQ(state.alpha_sum, 2.0);
  }
}

TEST(OptimizeAlpha, UnusedTopicsGetTheFloorAndTheSumIsStored) {
  // Three tokens over 40 topics: at least 37 topics are never used.
  const Corpus corpus = make_corpus({{0, 1}, {1}}, 2);
  TopicModel state = swept_state(corpus, 40, 5, 3);
  optimize_alpha(state, corpus);
  double sum = 0.0;
  int unused = 0;
  for (uint64_t k = 0; k < 40; ++k) {
    if (state.topic_totals[k] == 0) {
      EXPECT_EQ(state.alpha[k], 1e-10) << "topic " << k;
      ++unused;
    } else {
      EXPECT_GT(state.alpha[k], 1e-10) << "topic " << k;
    }
    sum = sum + state.alpha[k];
  }
  EXPECT_GE(unused, 37);
  EXPECT_EQ(state.alpha_sum, sum);
}

// The update reads the stored alpha_sum, not a fresh sum of alpha: after one
// call the stored sum changes, and a second call differs from one made with
// the old sum.
TEST(OptimizeAlpha, ReadsTheStoredSum) {
  const Corpus corpus = random_corpus(4, 30, 25, 20);
  TopicModel state = swept_state(corpus, 6, 9, 5);
  optimize_alpha(state, corpus);
  EXPECT_NE(state.alpha_sum, 6.0);
  TopicModel stale = state;
  stale.alpha_sum = 6.0;
  optimize_alpha(state, corpus);
  optimize_alpha(stale, corpus);
  EXPECT_NE(state.alpha, stale.alpha);
}

TEST(OptimizeAlpha, DenseAndSparseHistogramsAgreeBitForBit) {
  const Corpus corpora[] = {
      random_corpus(4, 30, 25, 20),
      make_corpus({std::vector<WordId>(3000, 1), {0, 1, 2}, {}, {2}}, 3),
  };
  for (const Corpus& corpus : corpora) {
    for (uint64_t k : {1, 5, 60}) {
      TopicModel dense = swept_state(corpus, k, 3, 4);
      TopicModel sparse = dense;
      optimize_alpha(dense, corpus, HistogramLayout::kDense);
      optimize_alpha(sparse, corpus, HistogramLayout::kSparse);
      for (uint64_t i = 0; i < k; ++i) {
        EXPECT_EQ(std::bit_cast<uint64_t>(dense.alpha[i]), std::bit_cast<uint64_t>(sparse.alpha[i]));
      }
      EXPECT_EQ(dense.alpha_sum, sparse.alpha_sum);
    }
  }
}

// Minka's fixed point read directly, one document at a time:
//   alpha_k' = alpha_k * sum_d [psi(alpha_k + n_dk) - psi(alpha_k)]
//                      / sum_d [psi(A + N_d) - psi(A)]
// and for beta, with b = B / V:
//   B' = B * sum_{w,k: n_wk > 0} [psi(b + n_wk) - psi(b)]
//          / (V * sum_k [psi(B + n_k) - psi(B)]).
// The histograms only regroup these sums, so the results agree closely.
TEST(Optimize, AgreesWithDirectFixedPoint) {
  const Corpus corpus = random_corpus(6, 50, 40, 30);
  for (uint64_t k : {3, 12}) {
    TopicModel state = swept_state(corpus, k, 1, 10);
    const TopicModel before = state;
    optimize_alpha(state, corpus);
    double denominator = 0.0;
    for (const auto& doc : corpus.documents) {
      denominator += digamma(before.alpha_sum + doc.size()) - digamma(before.alpha_sum);
    }
    for (uint64_t t = 0; t < k; ++t) {
      const double a = before.alpha[t];
      double numerator = 0.0;
      for (uint64_t d = 0; d < corpus.num_docs(); ++d) {
        uint64_t n = 0;
        for (TopicId z : before.doc_assignments(d)) n += (z == t);
        if (n > 0) numerator += digamma(a + n) - digamma(a);
      }
      EXPECT_NEAR(state.alpha[t], std::max(a * numerator / denominator, 1e-10),
                  1e-12 * state.alpha[t]);
    }

    optimize_beta(state);
    const double b = before.beta_sum / before.num_types;
    double numerator = 0.0;
    for (uint64_t w = 0; w < before.num_types; ++w) {
      for (uint64_t t = 0; t < k; ++t) {
        const Count n = testing::word_topic_count(before, w, t);
        if (n > 0) numerator += digamma(b + n) - digamma(b);
      }
    }
    double beta_denominator = 0.0;
    for (uint64_t t = 0; t < k; ++t) {
      if (before.topic_totals[t] > 0) {
        beta_denominator += digamma(before.beta_sum + before.topic_totals[t]) -
                            digamma(before.beta_sum);
      }
    }
    const double expected_sum =
        before.beta_sum * numerator / (beta_denominator * before.num_types);
    EXPECT_NEAR(state.beta_sum, expected_sum, 1e-12 * expected_sum);
    EXPECT_EQ(state.beta, state.beta_sum / static_cast<double>(state.num_types));
  }
}

TEST(OptimizeBeta, NoTokensKeepsTheSumAndRewritesBeta) {
  const Corpus corpus = make_corpus({{}, {}}, 3);
  TopicModel state = TopicModel::create(3, 3, 3.0, 0.1);
  RandomSource random(1);
  state.initialize(corpus, random);
  const double beta_sum = state.beta_sum;
  optimize_beta(state);
  EXPECT_EQ(state.beta_sum, beta_sum);
  // (0.1 * 3) / 3 is not 0.1: beta is recomputed from the sum.
  EXPECT_EQ(state.beta, 0.10000000000000002);
}

}  // namespace
}  // namespace korrin
