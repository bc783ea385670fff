// Sampler state: creation, the packed-entry layout, initialisation (against
// the token-by-token reference insertion), and the count-capacity refusal.
#include "model/topic_model.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "model/random.h"
#include "testing/reference_sampler.h"
#include "testing/test_corpora.h"

namespace korrin {
namespace {

using model::TopicModel;
using testing::check_invariants;
using testing::make_corpus;
using testing::random_corpus;

TEST(TopicModel, MaskAndShiftForK) {
  struct Case {
    uint64_t k;
    uint32_t mask, shift;
  } cases[] = {
      {0, 0, 0},        {1, 0, 0},          {2, 1, 1},          {3, 3, 2},
      {10, 15, 4},      {16, 15, 4},        {17, 31, 5},        {1000, 1023, 10},
      {1024, 1023, 10}, {1025, 2047, 11},   {1u << 31, 0x7fffffffu, 31},
      {(1ull << 31) + 1, 0xffffffffu, 32},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(model::topic_mask_for(c.k), c.mask) << "K=" << c.k;
    if (c.k <= 1025) {
      const TopicModel state = TopicModel::create(c.k, 3, 1.0, 0.1);
      EXPECT_EQ(state.topic_mask, c.mask) << "K=" << c.k;
      EXPECT_EQ(state.count_shift, c.shift) << "K=" << c.k;
    }
  }
}

TEST(TopicModel, CreateSetsHyperparameters) {
  const TopicModel state = TopicModel::create(10, 5, 10.0, 0.01);
  EXPECT_EQ(state.alpha, std::vector<double>(10, 1.0));
  EXPECT_EQ(state.alpha_sum, 10.0);
  EXPECT_EQ(state.beta, 0.01);
  EXPECT_EQ(state.beta_sum, 0.01 * 5.0);
  EXPECT_EQ(state.topic_totals, std::vector<Count>(10, 0));
  EXPECT_EQ(state.num_docs(), 0u);
  // alpha_sum 5 over 10 topics: 0.5 each.
  EXPECT_EQ(TopicModel::create(10, 5, 5.0, 0.01).alpha, std::vector<double>(10, 0.5));
}

// Initialisation builds each word's array directly from its (topic, count)
// pairs; the reference inserts token by token.  Both must give the same bits,
// including the draws (same assignments) and the topic totals.
TEST(TopicModel, InitializeMatchesReferenceInsertion) {
  const Corpus corpus = random_corpus(3, 40, 30, 25);
  for (uint64_t k : {1, 2, 3, 7, 16, 17, 50}) {
    for (uint64_t seed : {0, 1, 42}) {
      SCOPED_TRACE("K=" + std::to_string(k) + " seed=" + std::to_string(seed));
      TopicModel state = TopicModel::create(k, corpus.num_types(), 1.0, 0.1);
      RandomSource random(seed);
      state.initialize(corpus, random);
      ASSERT_EQ(check_invariants(state, corpus), "");

      reference::SamplerState ref = reference::create(k, corpus.num_types(), 1.0, 0.1);
      RandomSource ref_random(seed);
      reference::initialize(ref, corpus, ref_random);
      EXPECT_EQ(state.topic_mask, ref.topic_mask);
      EXPECT_EQ(state.count_shift, ref.count_shift);
      EXPECT_EQ(state.topic_totals, ref.topic_totals);
      for (uint64_t d = 0; d < corpus.num_docs(); ++d) {
        auto row = state.doc_assignments(d);
        ASSERT_EQ(std::vector<TopicId>(row.begin(), row.end()), ref.topic_assignments[d]);
      }
      for (uint64_t w = 0; w < corpus.num_types(); ++w) {
        auto entries = state.word_entries(w);
        ASSERT_EQ(std::vector<uint32_t>(entries.begin(), entries.end()),
                  ref.word_topic_counts[w])
            << "word " << w;
      }
      // Both consumed the same draws.
      EXPECT_EQ(random.next_u64(), ref_random.next_u64());
    }
  }
}

// count_assignments builds the counts of whatever assignments the state
// holds, replacing the old counts, totals and layout: a state counted from
// another state's assignments equals that state (whose counts match the
// reference insertion above).
TEST(TopicModel, CountAssignmentsReplacesTheCounts) {
  const Corpus corpus = random_corpus(5, 40, 30, 25);
  for (uint64_t k : {1, 3, 16, 50}) {
    SCOPED_TRACE("K=" + std::to_string(k));
    TopicModel counted = TopicModel::create(k, corpus.num_types(), 1.0, 0.1);
    RandomSource random(1);
    counted.initialize(corpus, random);
    TopicModel other = TopicModel::create(k, corpus.num_types(), 1.0, 0.1);
    RandomSource other_random(2);
    other.initialize(corpus, other_random);

    counted.topic_assignments = other.topic_assignments;
    counted.word_offsets.assign(3, 0);  // a stale layout must not matter
    counted.count_assignments(corpus);
    ASSERT_EQ(check_invariants(counted, corpus), "");
    EXPECT_EQ(counted.word_offsets, other.word_offsets);
    EXPECT_EQ(counted.word_topic_counts, other.word_topic_counts);
    EXPECT_EQ(counted.topic_totals, other.topic_totals);
  }
}

// Finds a seed whose initial draws for a one-document corpus satisfy pred.
template <typename Pred>
uint64_t find_seed(const Corpus& corpus, uint64_t k, Pred pred) {
  for (uint64_t seed = 0; seed < 10000; ++seed) {
    TopicModel state = TopicModel::create(k, corpus.num_types(), 1.0, 0.1);
    RandomSource random(seed);
    state.initialize(corpus, random);
    auto row = state.doc_assignments(0);
    if (pred(std::vector<TopicId>(row.begin(), row.end()))) return seed;
  }
  ADD_FAILURE() << "no seed found";
  return 0;
}

TEST(TopicModel, InitializeExamples) {
  // A word occurring three times with K = 10, all three with one topic t:
  // [(3 << 4) | t, 0, 0].  Word 1 never occurs: an empty array.
  {
    const Corpus corpus = make_corpus({{0, 0, 0}}, 2);
    const uint64_t seed = find_seed(corpus, 10, [](const std::vector<TopicId>& z) {
      return z[0] == z[1] && z[1] == z[2];
    });
    TopicModel state = TopicModel::create(10, 2, 1.0, 0.1);
    RandomSource random(seed);
    state.initialize(corpus, random);
    const uint32_t t = state.doc_assignments(0)[0];
    auto entries = state.word_entries(0);
    EXPECT_EQ(std::vector<uint32_t>(entries.begin(), entries.end()),
              (std::vector<uint32_t>{(3u << 4) | t, 0, 0}));
    EXPECT_TRUE(state.word_entries(1).empty());
  }
  // Two tokens with topics 2 and 5: equal counts order by topic, largest first.
  {
    const Corpus corpus = make_corpus({{0, 0}}, 1);
    const uint64_t seed = find_seed(corpus, 10, [](const std::vector<TopicId>& z) {
      return (z[0] == 2 && z[1] == 5) || (z[0] == 5 && z[1] == 2);
    });
    TopicModel state = TopicModel::create(10, 1, 1.0, 0.1);
    RandomSource random(seed);
    state.initialize(corpus, random);
    auto entries = state.word_entries(0);
    EXPECT_EQ(std::vector<uint32_t>(entries.begin(), entries.end()),
              (std::vector<uint32_t>{(1u << 4) | 5, (1u << 4) | 2}));
  }
}

TEST(TopicModel, InitializeWithOneTopic) {
  const Corpus corpus = make_corpus({{0, 1, 0}, {}, {2, 0}}, 4);
  TopicModel state = TopicModel::create(1, 4, 1.0, 0.1);
  RandomSource random(9);
  state.initialize(corpus, random);
  EXPECT_EQ(state.topic_assignments, std::vector<TopicId>(5, 0));
  EXPECT_EQ(state.word_topic_counts, (std::vector<uint32_t>{3, 1, 1}));  // bare counts
  EXPECT_TRUE(state.word_entries(3).empty());
  EXPECT_EQ(state.topic_totals, std::vector<Count>{5});
  // One accepted draw below 1 per token: values with the top bit set are
  // rejected and consumed.
  RandomSource check(9);
  for (int i = 0; i < 5; ++i) (void)check.uniform_below(1);
  EXPECT_EQ(random.next_u64(), check.next_u64());
}

TEST(TopicModel, SeedsDecideTheInitialAssignments) {
  const Corpus corpus = random_corpus(5, 20, 20, 15);
  auto assignments = [&](uint64_t seed) {
    TopicModel state = TopicModel::create(10, corpus.num_types(), 1.0, 0.1);
    RandomSource random(seed);
    state.initialize(corpus, random);
    return state.topic_assignments;
  };
  EXPECT_EQ(assignments(0), assignments(0));
  EXPECT_NE(assignments(0), assignments(1));
}

TEST(TopicModel, CountCapacity) {
  struct Case {
    uint64_t k;
    uint64_t frequency;  // of word 0
    const char* error;   // nullptr: accepted
  } cases[] = {
      {10, 1000, nullptr},
      // K = 2^24 + 1 leaves 7 count bits: at most 127 tokens per word.
      {(1u << 24) + 1, 127, nullptr},
      {(1u << 24) + 1, 128,
       "word 'w0' occurs 128 times, but with num_topics=16777217 a word "
       "can occur at most 127 times"},
      // K = 2^31 leaves one count bit.
      {1u << 31, 2,
       "word 'w0' occurs 2 times, but with num_topics=2147483648 a word "
       "can occur at most 1 times"},
      // Beyond 2^31 topics a packed entry has no count bits at all.
      {(1ull << 31) + 1, 1,
       "word 'w0' occurs 1 times, but with num_topics=2147483649 a word "
       "can occur at most 0 times"},
  };
  for (const Case& c : cases) {
    const Corpus corpus =
        make_corpus({std::vector<WordId>(c.frequency, 0), {1}}, 2);
    Result<void> result = model::check_count_capacity(corpus, c.k);
    if (c.error == nullptr) {
      EXPECT_TRUE(result.ok()) << "K=" << c.k;
    } else {
      ASSERT_FALSE(result.ok()) << "K=" << c.k;
      EXPECT_EQ(result.error().kind, ErrorKind::kInvalidInput);
      EXPECT_EQ(result.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace korrin
