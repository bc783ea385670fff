// The blocked sweep against the plain reference of its definition
// (testing/blocked_reference.h), bit for bit, sweep after sweep, at several
// thread counts and on both word-scan paths: the states, every token's
// scaled draw, and the packed state's invariants after every sweep.
#include "sampler/blocked_sweep.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/thread_pool.h"
#include "model/random.h"
#include "model/topic_model.h"
#include "testing/blocked_reference.h"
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

// Words 0-9 in every document, word 10 + 10 g + r only in the documents of
// group g = d mod 5: the chain narrows the second kind to a topic or two and
// leaves the first spread, so the weights move against each other.
Corpus grouped_corpus() {
  RandomSource random(36);
  std::vector<std::vector<WordId>> documents(60);
  for (uint64_t d = 0; d < documents.size(); ++d) {
    for (int i = 0; i < 40; ++i) {
      const uint64_t r = random.uniform_below(10);
      documents[d].push_back(static_cast<WordId>(i % 4 == 0 ? r : 10 + 10 * (d % 5) + r));
    }
  }
  return make_corpus(std::move(documents), 60);
}

struct Case {
  const char* name;
  std::function<Corpus()> corpus;
  uint64_t num_topics;
  uint64_t num_blocks;
  double alpha_sum;
  double beta;
  uint64_t seed;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"three_docs", [] { return make_corpus({{0, 1, 2, 1}, {2, 2, 3}, {4, 0, 1, 3, 3}}, 5); },
       3, 2, 1.0, 0.1, 7},
      // More blocks than documents or words: empty stripes and slices.
      {"blocks_beyond_corpus",
       [] { return make_corpus({{0, 1, 2, 1}, {2, 2, 3}, {4, 0, 1, 3, 3}}, 5); }, 3, 8, 1.0, 0.1,
       8},
      // K = 1: no topic bits in a packed entry (the scalar scan on both paths).
      {"one_topic", [] { return make_corpus({{0, 1, 2, 1}, {2, 2, 3}}, 4); }, 1, 2, 0.5, 0.01, 1},
      {"random_skewed", [] { return random_corpus(11, 40, 30, 25); }, 6, 3, 6.0, 0.01, 42},
      // More than 64 topics: the document's topic set spans several words.
      {"k_70", [] { return random_corpus(12, 30, 50, 40); }, 70, 4, 70.0, 0.05, 3},
      // Few words, many topics: word arrays of dozens of entries, so the
      // vector scan runs whole groups and stops inside one.
      {"long_word_lists", [] { return random_corpus(15, 30, 80, 5); }, 40, 3, 4.0, 0.2, 4},
      {"repeated_words", repeated_words_corpus, 5, 2, 0.2, 0.5, 99},
      // Slices that move between sweeps as the specific words narrow.
      {"grouped_words", grouped_corpus, 5, 3, 0.5, 0.01, 35},
      {"one_block", [] { return random_corpus(16, 25, 20, 15); }, 5, 1, 5.0, 0.1, 12},
      // Tiny and large priors: draws in the word part almost always, or in
      // the document and smoothing parts often.
      {"small_priors", [] { return random_corpus(13, 25, 20, 15); }, 4, 3, 0.01, 0.001, 5},
      {"large_priors", [] { return random_corpus(14, 25, 20, 15); }, 4, 5, 50.0, 5.0, 6},
  };
  return table;
}

TEST(BlockedSweep, MatchesTheReferenceAtEveryThreadCountOnBothPaths) {
  constexpr uint64_t kSweeps = 6;
  std::vector<bool> paths = {false};
  if (blocked_vector_path_available()) paths.push_back(true);
  for (const Case& c : cases()) {
    const Corpus corpus = c.corpus();
    std::vector<reference::ParallelState> want;
    std::vector<std::vector<double>> want_draws(kSweeps + 1);
    want.push_back(reference::parallel_initialize(corpus, c.num_topics, c.alpha_sum, c.beta,
                                                  c.seed));
    for (uint64_t sweep = 1; sweep <= kSweeps; ++sweep) {
      want.push_back(want.back());
      reference::blocked_sweep(want.back(), corpus, c.num_blocks, c.seed, sweep,
                               &want_draws[sweep]);
    }
    // The chain moves: a reference that did nothing would match a sweep
    // that did nothing.
    if (c.num_topics > 1) {
      EXPECT_NE(want.front().assignments, want.back().assignments) << c.name;
    }

    for (bool vector : paths) {
      for (size_t threads : {1, 2, 3, 8, 16}) {
        const std::string where = std::string(c.name) + (vector ? " avx2" : " scalar") +
                                  " threads " + std::to_string(threads);
        ThreadPool pool(threads);
        BlockedSweeper sweeper(corpus, c.num_topics, c.num_blocks, threads);
        sweeper.set_vector_path(vector);
        ASSERT_EQ(sweeper.uses_vector_path(), vector) << where;
        model::TopicModel state =
            model::TopicModel::create(c.num_topics, corpus.num_types(), c.alpha_sum, c.beta);
        sweeper.initialize(state, c.seed, pool);
        ASSERT_EQ(state_difference(want[0], state, corpus), "") << (where + " init");
        std::vector<double> draws;
        for (uint64_t sweep = 1; sweep <= kSweeps; ++sweep) {
          sweeper.run_sweep(state, c.seed, sweep, pool, {&draws, nullptr});
          const std::string at = where + " sweep " + std::to_string(sweep);
          ASSERT_EQ(state_difference(want[sweep], state, corpus), "") << at;
          ASSERT_EQ(bits_of(draws), bits_of(want_draws[sweep])) << at;
        }
      }
    }
  }
}

// B is part of the chain: each B gives its own result (the thread count,
// above, never does).
TEST(BlockedSweep, TheNumberOfBlocksChangesTheResult) {
  const Corpus corpus = random_corpus(17, 40, 30, 25);
  std::vector<std::vector<TopicId>> results;
  for (uint64_t blocks : {1, 2, 3, 5}) {
    ThreadPool pool(2);
    BlockedSweeper sweeper(corpus, 6, blocks, 2);
    model::TopicModel state = model::TopicModel::create(6, corpus.num_types(), 6.0, 0.1);
    sweeper.initialize(state, 21, pool);
    for (uint64_t sweep = 1; sweep <= 3; ++sweep) sweeper.run_sweep(state, 21, sweep, pool);
    for (const auto& earlier : results) EXPECT_NE(earlier, state.topic_assignments) << blocks;
    results.push_back(state.topic_assignments);
  }
}

// The sweep reads alpha and beta afresh each time (re-estimation changes
// them between sweeps): an asymmetric alpha set by hand must be followed.
TEST(BlockedSweep, FollowsChangedHyperparameters) {
  const Corpus corpus = random_corpus(21, 30, 25, 20);
  reference::ParallelState want = reference::parallel_initialize(corpus, 4, 4.0, 0.1, 8);
  ThreadPool pool(3);
  BlockedSweeper sweeper(corpus, 4, 3, 3);
  model::TopicModel state = model::TopicModel::create(4, corpus.num_types(), 4.0, 0.1);
  sweeper.initialize(state, 8, pool);
  const std::vector<double> alpha = {0.05, 2.5, 0.3, 1.0};
  want.alpha = state.alpha = alpha;
  want.alpha_sum = state.alpha_sum = 3.85;
  want.beta = state.beta = 0.02;
  want.beta_sum = state.beta_sum = 0.02 * 20;
  for (uint64_t sweep = 1; sweep <= 4; ++sweep) {
    reference::blocked_sweep(want, corpus, 3, 8, sweep);
    sweeper.run_sweep(state, 8, sweep, pool);
    ASSERT_EQ(state_difference(want, state, corpus), "") << ("sweep " + std::to_string(sweep));
  }
}

// Slices and stripes: the reference's per-item parts as ranges, for the
// state after initialisation and after sweeps (words weighted by their
// frequency and their number of topics then), and the blocks' token counts
// adding up to the corpus.  The slices follow the state: at least one row's
// move between the two (a layout cut once would not).
TEST(BlockedSweep, LayoutCutsByTokenMass) {
  struct Row {
    Corpus corpus;
    uint64_t seed, blocks;
  };
  constexpr uint64_t kTopics = 5;
  std::vector<Row> rows;
  rows.push_back({random_corpus(31, 50, 40, 30), 31, 4});
  rows.push_back({random_corpus(32, 10, 5, 200), 32, 7});
  rows.push_back({random_corpus(33, 60, 30, 3), 33, 5});
  rows.push_back({random_corpus(34, 1, 30, 10), 34, 3});
  rows.push_back({grouped_corpus(), 35, 3});
  bool moved = false;
  for (const Row& row : rows) {
    const Corpus& corpus = row.corpus;
    ThreadPool pool(2);
    BlockedSweeper sweeper(corpus, kTopics, row.blocks, 2);
    model::TopicModel state = model::TopicModel::create(kTopics, corpus.num_types(), 0.5, 0.01);
    sweeper.initialize(state, row.seed, pool);
    reference::ParallelState want =
        reference::parallel_initialize(corpus, kTopics, 0.5, 0.01, row.seed);
    std::vector<WordId> first_slices;
    for (uint64_t sweep = 0; sweep <= 10; sweep += 10) {
      for (uint64_t t = 1; t <= sweep; ++t) {
        sweeper.run_sweep(state, row.seed, t, pool);
        reference::blocked_sweep(want, corpus, row.blocks, row.seed, t);
      }
      sweeper.lay_out_slices(state);
      const reference::BlockedLayout layout =
          reference::blocked_layout(corpus, want, row.blocks);
      for (uint64_t w = 0; w < corpus.num_types(); ++w) {
        const uint64_t j = layout.word_slice[w];
        EXPECT_TRUE(sweeper.slice_begin()[j] <= w && w < sweeper.slice_begin()[j + 1])
            << "seed " << row.seed << " sweep " << sweep << " word " << w;
      }
      for (uint64_t d = 0; d < corpus.num_docs(); ++d) {
        const uint64_t s = layout.doc_stripe[d];
        EXPECT_TRUE(sweeper.stripe_begin()[s] <= d && d < sweeper.stripe_begin()[s + 1]) << d;
      }
      uint64_t total = 0;
      for (uint64_t n : sweeper.block_tokens()) total += n;
      EXPECT_EQ(total, corpus.total_tokens());
      if (sweep == 0) {
        first_slices = sweeper.slice_begin();
      } else {
        moved = moved || first_slices != sweeper.slice_begin();
      }
    }
  }
  EXPECT_TRUE(moved);
}

// The two word-scan paths on packed arrays of every length up to 37 with
// every number of empty slots at the end: the same scores, count and t, bit
// for bit, and t the lane sum of the definition.
TEST(BlockedSweep, VectorAndScalarWordScansAgree) {
  if (!blocked_vector_path_available()) GTEST_SKIP() << "no AVX2 on this processor";
  constexpr uint32_t kShift = 7;  // K up to 128
  constexpr uint32_t kMask = (1u << kShift) - 1;
  RandomSource random(5);
  std::vector<double> coefficients(128);
  for (double& c : coefficients) c = random.uniform_unit() * 3.0 + 1e-3;
  for (uint64_t slots = 0; slots <= 37; ++slots) {
    for (uint64_t filled = 0; filled <= slots; ++filled) {
      std::vector<uint32_t> entries(slots, 0);
      for (uint64_t p = 0; p < filled; ++p) {
        const uint32_t count = 1 + static_cast<uint32_t>(random.uniform_below(1000));
        entries[p] = (count << kShift) | static_cast<uint32_t>(random.uniform_below(128));
      }
      double lane[4] = {0.0, 0.0, 0.0, 0.0};
      for (uint64_t p = 0; p < filled; ++p) {
        lane[p % 4] = lane[p % 4] + coefficients[entries[p] & kMask] *
                                        static_cast<double>(entries[p] >> kShift);
      }
      const double want = (lane[0] + lane[1]) + (lane[2] + lane[3]);
      std::vector<double> scalar_scores(slots + 1, -1.0);
      std::vector<double> vector_scores(slots + 1, -1.0);
      uint64_t scalar_count = 99;
      uint64_t vector_count = 99;
      const double scalar = blocked_word_mass(entries.data(), slots, coefficients.data(), kMask,
                                              kShift, false, scalar_scores.data(), &scalar_count);
      const double vector = blocked_word_mass(entries.data(), slots, coefficients.data(), kMask,
                                              kShift, true, vector_scores.data(), &vector_count);
      const std::string where = std::to_string(slots) + " slots, " + std::to_string(filled);
      EXPECT_EQ(std::bit_cast<uint64_t>(scalar), std::bit_cast<uint64_t>(want)) << where;
      EXPECT_EQ(std::bit_cast<uint64_t>(vector), std::bit_cast<uint64_t>(want)) << where;
      EXPECT_EQ(scalar_count, filled) << where;
      EXPECT_EQ(vector_count, filled) << where;
      scalar_scores.resize(filled);
      vector_scores.resize(filled);
      EXPECT_EQ(bits_of(scalar_scores), bits_of(vector_scores)) << where;
    }
  }
}

TEST(BlockedSweep, DefaultBlocksFollowTheCorpusSize) {
  struct Row {
    uint64_t tokens, blocks;
  };
  for (const Row& row : std::vector<Row>{{0, 1},
                                         {19999, 1},
                                         {20000, 2},
                                         {199999, 2},
                                         {200000, 2},
                                         {799999, 2},
                                         {800000, 4},
                                         {2200000, 4},
                                         {20700000, 16},
                                         {3276799999, 128},
                                         {3276800000, 256},
                                         {uint64_t{1} << 62, 256}}) {
    EXPECT_EQ(default_num_blocks(row.tokens, 100), row.blocks) << row.tokens;
  }
}

}  // namespace
}  // namespace korrin
