// The blocked trainer: the whole schedule against the plain reference of
// the chain (re-estimation and sampling included) at several B and thread
// counts; identical bits across thread counts on a larger corpus with the
// default B; train()'s refusals and its own.
#include "engine/blocked_train.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/train.h"
#include "sampler/blocked_sweep.h"
#include "testing/blocked_reference.h"
#include "testing/chain_compare.h"
#include "testing/test_corpora.h"

namespace korrin {
namespace {

using testing::fit_difference;
using testing::make_corpus;
using testing::options_of;
using testing::random_corpus;

// Each case is trained once by the reference and then by train_blocked at four thread counts, and
// every run must match that single reference fit, so the thread count may never change a bit of
// the result.
TEST(BlockedTrain, MatchesTheReferenceAtEveryThreadCount) {
  struct Case {
    const char* name;
    Corpus corpus;
    TrainOptions options;
    uint64_t num_blocks;
  };
  // Starts from options_of and then sets the prior sums and the seed by hand, so that the
  // given_priors case runs the chain with priors other than those options_of gives.
  TrainOptions asymmetric = options_of(5, 30, 5, 5, 3, 4);
  asymmetric.alpha_sum = 0.7;
  asymmetric.beta = 0.2;
  asymmetric.seed = 1234;
  const Case cases[] = {
      {"no_optimisation", random_corpus(31, 30, 25, 20), options_of(4, 12, 0, 0, 2, 3), 3},
      {"optimise_every_5", random_corpus(32, 40, 30, 30), options_of(6, 30, 10, 5, 3, 2), 4},
      {"given_priors", random_corpus(33, 25, 40, 15), asymmetric, 2},
      {"with_empty_docs", make_corpus({{}, {0, 1, 1, 2}, {}, {2, 3, 0}, {4}}, 5),
       options_of(3, 20, 2, 4, 4, 1), 3},
      {"sampling_only", random_corpus(34, 20, 20, 10), options_of(3, 0, 0, 1, 2, 5), 2},
      {"k_100", random_corpus(36, 30, 60, 50), options_of(100, 15, 5, 5, 2, 2), 5},
  };
  for (const Case& c : cases) {
    // The reference's state is turned into a TopicModel over this corpus and packed with its two
    // count tables into a FittedModel, the same shape train_blocked returns, so that
    // fit_difference can compare them field by field.
    const reference::ParallelFit want = reference::blocked_train(c.corpus, c.options, c.num_blocks);
    FittedModel want_fit;
    want_fit.state = reference::to_topic_model(want.state, c.corpus);
    want_fit.word_topic = want.word_topic;
    want_fit.doc_topic = want.doc_topic;
    // With 8 threads every case has more threads than blocks (at most 5 here), so some threads
    // have no block in a step and must still leave the result unchanged.
    for (size_t threads : {1, 2, 3, 8}) {
      Result<FittedModel> got = train_blocked(c.corpus, c.options, c.num_blocks, threads);
      ASSERT_TRUE(got.ok()) << c.name;
      ASSERT_EQ(fit_difference(want_fit, *got), "")
          << (std::string(c.name) + " threads " + std::to_string(threads));
      // The fit carries the corpus's vocabulary and document names over unchanged.
      EXPECT_EQ(got->vocabulary, c.corpus.vocabulary);
      EXPECT_EQ(got->doc_names, c.corpus.doc_names);
    }
  }
}

// Over a thousand documents: every thread count, including more threads
// than blocks, gives the same bits; another B or seed is another chain; 0
// asks for the default B.
TEST(BlockedTrain, SameBitsForAnyThreadCountOnALargerCorpus) {
  const Corpus corpus = random_corpus(77, 1500, 120, 2000);
  TrainOptions options = options_of(40, 6, 2, 2, 2, 1);
  // The one-thread run with B = 4 is the baseline that every other thread count must equal bit for
  // bit.
  Result<FittedModel> one = train_blocked(corpus, options, 4, 1);
  ASSERT_TRUE(one.ok());
  for (size_t threads : {2, 3, 8, 16}) {
    Result<FittedModel> many = train_blocked(corpus, options, 4, threads);
    ASSERT_TRUE(many.ok());
    ASSERT_EQ(fit_difference(*one, *many), "") << ("threads " + std::to_string(threads));
  }
  // Same seed and options but B = 3 must give other assignments, since the block count is part of
  // the chain.
  Result<FittedModel> three = train_blocked(corpus, options, 3, 2);
  ASSERT_TRUE(three.ok());
  EXPECT_NE(one->state.topic_assignments, three->state.topic_assignments);
  // Passing 0 must pick the same B as calling default_num_blocks directly, and the two runs also
  // differ in thread count, so they must agree on both counts.
  Result<FittedModel> by_default = train_blocked(corpus, options, 0, 2);
  Result<FittedModel> as_default =
      train_blocked(corpus, options, default_num_blocks(corpus.total_tokens(), 40), 1);
  ASSERT_TRUE(by_default.ok() && as_default.ok());
  ASSERT_EQ(fit_difference(*as_default, *by_default), "") << "default B";
  // Only the seed changes here, so differing assignments show the seed reaches the chain.
  options.seed = 43;
  Result<FittedModel> other = train_blocked(corpus, options, 4, 2);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(one->state.topic_assignments, other->state.topic_assignments);
}

TEST(BlockedTrain, RefusesWhatTrainRefusesAndTooManyBlocks) {
  const Corpus small = random_corpus(3, 5, 5, 4);
  const Corpus empty = make_corpus({}, 3);
  TrainOptions zero_samples = options_of(3, 2, 0, 0, 0, 1);
  TrainOptions bad_beta = options_of(3, 2, 0, 0, 1, 1);
  bad_beta.beta = -1.0;
  struct Case {
    const Corpus* corpus;
    TrainOptions options;
  };
  // train()'s checks come first, even with a bad B.
  for (const Case& c : {Case{&empty, options_of(3, 2, 0, 0, 1, 1)}, Case{&small, zero_samples},
                        Case{&small, options_of(0, 2, 0, 0, 1, 1)}, Case{&small, bad_beta}}) {
    // Every bad case is given kMaxBlocks + 1 blocks as well; matching train()'s error kind and
    // message shows its checks are made before the block limit.
    Result<FittedModel> sequential = train(*c.corpus, c.options);
    Result<FittedModel> blocked = train_blocked(*c.corpus, c.options, kMaxBlocks + 1, 2);
    ASSERT_FALSE(sequential.ok());
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error().kind, sequential.error().kind);
    EXPECT_EQ(blocked.error().message, sequential.error().message);
  }
  // 4097 is one past the limit named in the message, which is refused as invalid input.
  Result<FittedModel> too_many = train_blocked(small, options_of(3, 2, 0, 0, 1, 1), 4097, 1);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().kind, ErrorKind::kInvalidInput);
  EXPECT_EQ(too_many.error().message, "num_blocks must be at most 4096, got 4097");
  // The limit is inclusive, and 4096 blocks are accepted even on this small corpus, where most
  // blocks hold nothing.
  EXPECT_TRUE(train_blocked(small, options_of(3, 1, 0, 0, 1, 0), 4096, 1).ok());
}

}  // namespace
}  // namespace korrin
