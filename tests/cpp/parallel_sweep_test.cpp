// The parallel sweep against the plain reference of its definition
// (testing/parallel_reference.h), bit for bit, sweep after sweep, at several
// thread counts; the packed state's invariants after every sweep.
#include "sampler/parallel_sweep.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/thread_pool.h"
#include "model/topic_model.h"
#include "testing/chain_compare.h"
#include "testing/parallel_reference.h"
#include "testing/test_corpora.h"

namespace korrin {
namespace {

using testing::bits_of;
using testing::make_corpus;
using testing::random_corpus;
using testing::repeated_words_corpus;
using testing::state_difference;

struct Case {
  const char* name;
  std::function<Corpus()> corpus;
  uint64_t num_topics;
  double alpha_sum;
  double beta;
  uint64_t seed;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"three_docs", [] { return make_corpus({{0, 1, 2, 1}, {2, 2, 3}, {4, 0, 1, 3, 3}}, 5); },
       3, 1.0, 0.1, 7},
      {"one_topic", [] { return make_corpus({{0, 1, 2, 1}, {2, 2, 3}}, 4); }, 1, 0.5, 0.01, 1},
      {"random_skewed", [] { return random_corpus(11, 40, 30, 25); }, 6, 6.0, 0.01, 42},
      // More than 64 topics: the document's topic set spans several words.
      {"k_70", [] { return random_corpus(12, 30, 50, 40); }, 70, 70.0, 0.05, 3},
      {"repeated_words", repeated_words_corpus, 5, 0.2, 0.5, 99},
      // Tiny priors: the word part dominates, draws land in all three parts
      // across sweeps only with the others.
      {"small_priors", [] { return random_corpus(13, 25, 20, 15); }, 4, 0.01, 0.001, 5},
      {"large_priors", [] { return random_corpus(14, 25, 20, 15); }, 4, 50.0, 5.0, 6},
  };
  return table;
}

TEST(ParallelSweep, MatchesTheReferenceAtEveryThreadCount) {
  constexpr uint64_t kSweeps = 8;
  for (const Case& c : cases()) {
    const Corpus corpus = c.corpus();
    // The reference's states after initialisation and after each sweep.
    std::vector<reference::ParallelState> want;
    want.push_back(reference::parallel_initialize(corpus, c.num_topics, c.alpha_sum, c.beta,
                                                  c.seed));
    for (uint64_t sweep = 1; sweep <= kSweeps; ++sweep) {
      want.push_back(want.back());
      reference::parallel_sweep(want.back(), corpus, c.seed, sweep);
    }
    // The chain moves: a reference that did nothing would match a sweep that
    // did nothing.
    if (c.num_topics > 1) {
      EXPECT_NE(want.front().assignments, want.back().assignments) << c.name;
    }

    for (size_t threads : {1, 2, 3, 8}) {
      const std::string where = std::string(c.name) + " threads " + std::to_string(threads);
      ThreadPool pool(threads);
      ParallelSweeper sweeper(corpus, c.num_topics, threads);
      model::TopicModel state =
          model::TopicModel::create(c.num_topics, corpus.num_types(), c.alpha_sum, c.beta);
      sweeper.initialize(state, c.seed, pool);
      ASSERT_EQ(state_difference(want[0], state, corpus), "") << (where + " init");
      for (uint64_t sweep = 1; sweep <= kSweeps; ++sweep) {
        sweeper.run_sweep(state, c.seed, sweep, pool);
        ASSERT_EQ(state_difference(want[sweep], state, corpus), "")
            << (where + " sweep " + std::to_string(sweep));
      }
    }
  }
}

// The sweep reads alpha and beta afresh each time (re-estimation changes
// them between sweeps): an asymmetric alpha set by hand must be followed.
TEST(ParallelSweep, FollowsChangedHyperparameters) {
  const Corpus corpus = random_corpus(21, 30, 25, 20);
  reference::ParallelState want = reference::parallel_initialize(corpus, 4, 4.0, 0.1, 8);
  ThreadPool pool(3);
  ParallelSweeper sweeper(corpus, 4, 3);
  model::TopicModel state = model::TopicModel::create(4, corpus.num_types(), 4.0, 0.1);
  sweeper.initialize(state, 8, pool);
  const std::vector<double> alpha = {0.05, 2.5, 0.3, 1.0};
  want.alpha = state.alpha = alpha;
  want.alpha_sum = state.alpha_sum = 3.85;
  want.beta = state.beta = 0.02;
  want.beta_sum = state.beta_sum = 0.02 * 20;
  for (uint64_t sweep = 1; sweep <= 4; ++sweep) {
    reference::parallel_sweep(want, corpus, 8, sweep);
    sweeper.run_sweep(state, 8, sweep, pool);
    ASSERT_EQ(state_difference(want, state, corpus), "") << ("sweep " + std::to_string(sweep));
  }
}

TEST(ParallelSweep, StreamKeys) {
  // SplitMix64's first outputs from seed 0 and from 1234567.
  EXPECT_EQ(parallel_stream_key(0, 0), 0xE220A8397B1DCDAFull);
  EXPECT_EQ(parallel_stream_key(0, 1), 0x6E789E6AA1B965F4ull);
  EXPECT_EQ(parallel_stream_key(1234567, 0), 0x599ED017FB08FC85ull);
  EXPECT_NE(parallel_stream_key(42, 1), parallel_stream_key(42, 2));
  EXPECT_NE(parallel_stream_key(42, 1), parallel_stream_key(43, 1));
}

}  // namespace
}  // namespace korrin
