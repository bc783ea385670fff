// The parallel trainer: the whole schedule against the plain reference of
// the chain (re-estimation and sampling included) at 1, 2, 3 and 8 threads;
// identical bits across thread counts on a larger corpus; train()'s
// refusals; the interrupt check and the progress hook.
#include "engine/parallel_train.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/train.h"
#include "output/log_likelihood.h"
#include "testing/chain_compare.h"
#include "testing/parallel_reference.h"
#include "testing/test_corpora.h"

namespace korrin {
namespace {

using testing::fit_difference;
using testing::make_corpus;
using testing::options_of;
using testing::random_corpus;

// Each case trains once with the plain reference, then with train_parallel at 1, 2, 3 and 8
// threads. Every run must equal the reference fit exactly; fit_difference returns an empty string
// only when the two fits agree.
TEST(ParallelTrain, MatchesTheReferenceAtEveryThreadCount) {
  struct Case {
    const char* name;
    Corpus corpus;
    TrainOptions options;
  };
  TrainOptions asymmetric = options_of(5, 30, 5, 5, 3, 4);
  asymmetric.alpha_sum = 0.7;
  asymmetric.beta = 0.2;
  asymmetric.seed = 1234;
  const Case cases[] = {
      {"no_optimisation", random_corpus(31, 30, 25, 20), options_of(4, 12, 0, 0, 2, 3)},
      {"optimise_every_5", random_corpus(32, 40, 30, 30), options_of(6, 30, 10, 5, 3, 2)},
      {"given_priors", random_corpus(33, 25, 40, 15), asymmetric},
      {"with_empty_docs", make_corpus({{}, {0, 1, 1, 2}, {}, {2, 3, 0}, {4}}, 5),
       options_of(3, 20, 2, 4, 4, 1)},
      {"sampling_only", random_corpus(34, 20, 20, 10), options_of(3, 0, 0, 1, 2, 5)},
      {"no_sample_sweeps", random_corpus(35, 20, 20, 10), options_of(3, 10, 0, 2, 3, 0)},
      {"k_100", random_corpus(36, 30, 60, 50), options_of(100, 15, 5, 5, 2, 2)},
  };
  for (const Case& c : cases) {
    // The reference result is repacked into a FittedModel: its state is converted against the
    // corpus, and its word-topic and doc-topic sums are copied, so that fit_difference can compare
    // it field by field with train_parallel's output.
    const reference::ParallelFit want = reference::parallel_train(c.corpus, c.options);
    FittedModel want_fit;
    want_fit.state = reference::to_topic_model(want.state, c.corpus);
    want_fit.word_topic = want.word_topic;
    want_fit.doc_topic = want.doc_topic;
    // Eight threads is more than most of these small corpora can split into, so that count also
    // covers threads with nothing to do.
    for (size_t threads : {1, 2, 3, 8}) {
      Result<FittedModel> got = train_parallel(c.corpus, c.options, threads);
      ASSERT_TRUE(got.ok()) << c.name;
      ASSERT_EQ(fit_difference(want_fit, *got), "")
          << (std::string(c.name) + " threads " + std::to_string(threads));
      // The corpus's vocabulary, document names and document count must be carried through to the
      // fit unchanged, whatever the thread count.
      EXPECT_EQ(got->vocabulary, c.corpus.vocabulary);
      EXPECT_EQ(got->doc_names, c.corpus.doc_names);
      EXPECT_EQ(got->num_docs(), c.corpus.num_docs());
    }
  }
}

// Thousands of documents over many blocks: every thread count, including
// more threads than blocks of work would need, gives the same bits.
TEST(ParallelTrain, SameBitsForAnyThreadCountOnALargerCorpus) {
  // The single-thread run serves as the baseline here, not the reference, because the corpus is
  // too large for the reference to be quick.
  const Corpus corpus = random_corpus(77, 3000, 120, 2000);
  TrainOptions options = options_of(40, 12, 4, 4, 2, 2);
  Result<FittedModel> one = train_parallel(corpus, options, 1);
  ASSERT_TRUE(one.ok());
  for (size_t threads : {2, 3, 8}) {
    Result<FittedModel> many = train_parallel(corpus, options, threads);
    ASSERT_TRUE(many.ok());
    ASSERT_EQ(fit_difference(*one, *many), "") << ("threads " + std::to_string(threads));
  }
  // A different seed is a different chain.
  options.seed = 43;
  Result<FittedModel> other = train_parallel(corpus, options, 2);
  ASSERT_TRUE(other.ok());
  // Only the assignments are compared; one differing assignment is enough to show the seed reaches
  // the chain.
  EXPECT_NE(one->state.topic_assignments, other->state.topic_assignments);
}

// Each bad input must be refused by both train and train_parallel, with the same error kind and
// the word-for-word same message.
TEST(ParallelTrain, RefusesWhatTrainRefuses) {
  const Corpus small = random_corpus(3, 5, 5, 4);
  const Corpus empty = make_corpus({}, 3);
  TrainOptions zero_samples = options_of(3, 2, 0, 0, 0, 1);
  TrainOptions bad_beta = options_of(3, 2, 0, 0, 1, 1);
  bad_beta.beta = -1.0;
  TrainOptions bad_alpha = options_of(3, 2, 0, 0, 1, 1);
  bad_alpha.alpha_sum = 0.0;
  struct Case {
    const Corpus* corpus;
    TrainOptions options;
  };
  // The cases are an empty corpus, zero samples, 0 as the first options_of argument, a negative
  // beta and a zero alpha_sum.
  const Case cases[] = {{&empty, options_of(3, 2, 0, 0, 1, 1)},
                        {&small, zero_samples},
                        {&small, options_of(0, 2, 0, 0, 1, 1)},
                        {&small, bad_beta},
                        {&small, bad_alpha}};
  for (const Case& c : cases) {
    Result<FittedModel> sequential = train(*c.corpus, c.options);
    Result<FittedModel> parallel = train_parallel(*c.corpus, c.options, 2);
    ASSERT_FALSE(sequential.ok());
    ASSERT_FALSE(parallel.ok());
    EXPECT_EQ(parallel.error().kind, sequential.error().kind);
    EXPECT_EQ(parallel.error().message, sequential.error().message);
  }
}

// Counts the interrupt checks and reports true on exactly the stop_at-th one. Because the count is
// incremented before the comparison, a stop_at of 0 never matches.
struct Interrupt {
  uint64_t calls = 0;
  uint64_t stop_at = 0;  // 0: never
  static bool check(void* context) {
    auto* self = static_cast<Interrupt*>(context);
    return ++self->calls == self->stop_at;
  }
};

// Records every progress report in order. The hook returns false on each report, and the run still
// completes with the same fit as a run without the hook.
struct ProgressLog {
  std::vector<SweepProgress> reports;
  static bool hook(void* context, const SweepProgress& progress) {
    static_cast<ProgressLog*>(context)->reports.push_back(progress);
    return false;
  }
};

TEST(ParallelTrain, InterruptAndProgressAsInTrain) {
  const Corpus corpus = random_corpus(35, 30, 20, 12);
  const TrainOptions options = options_of(3, 100, 10, 10, 2, 3);  // 106 sweeps
  Interrupt never;
  Result<FittedModel> plain = train_parallel(corpus, options, 2, &Interrupt::check, &never);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(never.calls, 108u);  // every sweep and every sample
  // The stop points are the very first check, a check during the main sweeps, and check 103, which
  // falls among the sampling checks. Each run must fail as interrupted, with no check made after
  // the one that returned true.
  for (uint64_t stop_at : {1, 100, 103}) {
    Interrupt interrupt{0, stop_at};
    Result<FittedModel> result =
        train_parallel(corpus, options, 3, &Interrupt::check, &interrupt);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, ErrorKind::kInterrupted);
    EXPECT_EQ(interrupt.calls, stop_at);
  }

  ProgressLog log;
  Result<FittedModel> heard =
      train_parallel(corpus, options, 2, nullptr, nullptr, TrainProgress{&ProgressLog::hook, &log});
  ASSERT_TRUE(heard.ok());
  ASSERT_EQ(fit_difference(*plain, *heard), "") << ("with hook");
  ASSERT_EQ(log.reports.size(), 106u);
  // Sweeps are numbered from 1. A log-likelihood is reported only at sweeps 50 and 100; the
  // sampling sweeps 101 to 106 carry none.
  for (size_t i = 0; i < log.reports.size(); ++i) {
    EXPECT_EQ(log.reports[i].sweep, i + 1);
    EXPECT_EQ(log.reports[i].total_sweeps, 106u);
    EXPECT_EQ(log.reports[i].has_log_likelihood, i + 1 == 50 || i + 1 == 100);
  }
  // At sweep 100 the value is the final main state's log-likelihood: the
  // state after 100 main sweeps of a run with no sampling phase.
  TrainOptions main_only = options;
  // One sample with no sample sweeps leaves exactly 100 sweeps, so this run's final state is the
  // main state that the hooked run reported on at sweep 100.
  main_only.num_samples = 1;
  main_only.sample_interval = 0;
  Result<FittedModel> at_100 = train_parallel(corpus, main_only, 1);
  ASSERT_TRUE(at_100.ok());
  const double ll = model_log_likelihood(at_100->state, corpus) /
                    static_cast<double>(corpus.total_tokens());
  // The two values are compared as raw bits, so a difference in the last place of the double still
  // fails.
  EXPECT_EQ(std::bit_cast<uint64_t>(log.reports[99].ll_per_token), std::bit_cast<uint64_t>(ll));
}

}  // namespace
}  // namespace korrin
