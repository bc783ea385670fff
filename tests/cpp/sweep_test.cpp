// The fast Gibbs sweep against the plain reference reading of the same steps
// (tests/cpp/testing/reference_sampler.h): identical assignments, topic totals, packed word
// arrays and the bits of every scaled draw after every sweep, for several K, seeds and hyperparameters; plus the
// state invariants and the sweep's use of the random stream.
#include "sampler/sweep.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "model/random.h"
#include "model/topic_model.h"
#include "optimize/hyperparameters.h"
#include "testing/reference_sampler.h"
#include "testing/test_corpora.h"

namespace korrin {
namespace {

using model::TopicModel;
using testing::check_invariants;
using testing::make_corpus;
using testing::random_corpus;

std::string first_difference(const TopicModel& state, const reference::SamplerState& ref) {
  if (state.topic_totals != ref.topic_totals) return "topic totals";
  for (uint64_t d = 0; d < ref.topic_assignments.size(); ++d) {
    auto row = state.doc_assignments(d);
    if (std::vector<TopicId>(row.begin(), row.end()) != ref.topic_assignments[d]) {
      return "assignments of document " + std::to_string(d);
    }
  }
  for (uint64_t w = 0; w < ref.word_topic_counts.size(); ++w) {
    auto entries = state.word_entries(w);
    if (std::vector<uint32_t>(entries.begin(), entries.end()) != ref.word_topic_counts[w]) {
      return "packed array of word " + std::to_string(w);
    }
  }
  return "";
}

struct Config {
  uint64_t num_topics;
  double alpha_sum;
  double beta;
};

TEST(Sweep, MatchesReferenceSweep) {
  // K = 64 fills one word of the document's topic bit set exactly; K = 130
  // spreads it over three, with a partial last word.
  const Config configs[] = {
      {1, 1.0, 0.01},  {2, 2.0, 0.01},  {3, 0.3, 0.5},    {7, 7.0, 0.01},
      {16, 1.6, 0.1},  {17, 17.0, 2.0}, {50, 50.0, 0.01}, {64, 6.4, 0.05},
      {130, 13.0, 0.01},
  };
  const Corpus corpora[] = {
      random_corpus(11, 60, 40, 30),   // empty and one-token documents, rare words
      random_corpus(12, 8, 300, 6),    // long documents, few frequent words
  };
  for (const Corpus& corpus : corpora) {
    for (const Config& config : configs) {
      for (uint64_t seed : {1, 42, 2024}) {
        SCOPED_TRACE("K=" + std::to_string(config.num_topics) + " seed=" + std::to_string(seed));
        TopicModel state = TopicModel::create(config.num_topics, corpus.num_types(),
                                              config.alpha_sum, config.beta);
        RandomSource random(seed);
        state.initialize(corpus, random);
        reference::SamplerState ref = reference::create(
            config.num_topics, corpus.num_types(), config.alpha_sum, config.beta);
        RandomSource ref_random(seed);
        reference::initialize(ref, corpus, ref_random);
        SweepScratch scratch(config.num_topics);

        for (int sweep = 1; sweep <= 8; ++sweep) {
          std::vector<double> draws;
          std::vector<double> ref_draws;
          run_iteration_recording(state, corpus, random, scratch, draws);
          reference::run_iteration(ref, corpus, ref_random, &ref_draws);
          ASSERT_EQ(first_difference(state, ref), "") << "after sweep " << sweep;
          // The scaled draws carry the exact bits of s, b and t.
          ASSERT_EQ(draws.size(), corpus.total_tokens());
          for (size_t i = 0; i < draws.size(); ++i) {
            ASSERT_EQ(std::bit_cast<uint64_t>(draws[i]), std::bit_cast<uint64_t>(ref_draws[i]))
                << "token " << i << " of sweep " << sweep;
          }
          ASSERT_EQ(check_invariants(state, corpus), "") << "after sweep " << sweep;
          if (sweep % 3 == 0) {
            // Asymmetric alpha and a new beta: the reference takes them over.
            optimize_alpha(state, corpus);
            optimize_beta(state);
            ref.alpha = state.alpha;
            ref.alpha_sum = state.alpha_sum;
            ref.beta = state.beta;
            ref.beta_sum = state.beta_sum;
          }
        }
        EXPECT_EQ(random.next_u64(), ref_random.next_u64());
      }
    }
  }
}

// A sweep draws one uniform value per token of each non-empty document and
// nothing else; empty documents neither draw nor change anything, so adding
// them leaves every other document's topics unchanged.
TEST(Sweep, OneDrawPerTokenAndEmptyDocumentsAreInert) {
  const std::vector<std::vector<WordId>> docs = {{0, 1, 2, 1}, {3}, {2, 2, 0, 4, 4, 1}};
  const Corpus plain = make_corpus(docs, 5);
  const Corpus padded = make_corpus({{}, docs[0], {}, docs[1], docs[2], {}}, 5);
  const uint64_t num_tokens = 11;

  TopicModel a = TopicModel::create(4, 5, 4.0, 0.05);
  TopicModel b = TopicModel::create(4, 5, 4.0, 0.05);
  RandomSource random_a(77);
  RandomSource random_b(77);
  RandomSource counter(77);
  a.initialize(plain, random_a);
  b.initialize(padded, random_b);
  for (uint64_t i = 0; i < num_tokens; ++i) (void)counter.uniform_below(4);
  for (int sweep = 0; sweep < 5; ++sweep) {
    run_iteration(a, plain, random_a);
    run_iteration(b, padded, random_b);
    for (uint64_t i = 0; i < num_tokens; ++i) (void)counter.next_u64();
  }
  EXPECT_EQ(a.topic_assignments, b.topic_assignments);
  EXPECT_EQ(a.word_topic_counts, b.word_topic_counts);
  EXPECT_EQ(b.doc_assignments(0).size(), 0u);
  const uint64_t next = counter.next_u64();
  EXPECT_EQ(random_a.next_u64(), next);
  EXPECT_EQ(random_b.next_u64(), next);
}

TEST(Sweep, OneTopicKeepsEveryTokenInIt) {
  const Corpus corpus = random_corpus(8, 10, 12, 6);
  TopicModel state = TopicModel::create(1, corpus.num_types(), 1.0, 0.01);
  RandomSource random(3);
  state.initialize(corpus, random);
  const std::vector<uint32_t> counts = state.word_topic_counts;
  for (int sweep = 0; sweep < 3; ++sweep) run_iteration(state, corpus, random);
  EXPECT_EQ(state.topic_assignments, std::vector<TopicId>(corpus.total_tokens(), 0));
  EXPECT_EQ(state.word_topic_counts, counts);  // bare counts, unchanged
  EXPECT_EQ(state.topic_totals, std::vector<Count>{static_cast<Count>(corpus.total_tokens())});
}

// Many sweeps on a larger state keep every invariant (sorted arrays summing to
// the word frequencies, totals matching the assignments).
TEST(Sweep, InvariantsHoldOverManySweeps) {
  const Corpus corpus = random_corpus(21, 200, 80, 120);
  for (uint64_t k : {5, 64, 300}) {
    TopicModel state = TopicModel::create(k, corpus.num_types(), static_cast<double>(k), 0.01);
    RandomSource random(k);
    state.initialize(corpus, random);
    SweepScratch scratch(k);
    for (int sweep = 0; sweep < 30; ++sweep) run_iteration(state, corpus, random, scratch);
    EXPECT_EQ(check_invariants(state, corpus), "") << "K=" << k;
  }
}

}  // namespace
}  // namespace korrin
