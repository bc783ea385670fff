// The training driver: refusals and their order, the schedule (against the
// same steps composed by hand), reproducibility, the averaged matrices, the
// interrupt check and the progress line.
#include "engine/train.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "model/random.h"
#include "optimize/hyperparameters.h"
#include "sampler/sweep.h"
#include "testing/test_corpora.h"

namespace korrin {
namespace {

using testing::make_corpus;
using testing::random_corpus;

// Builds a short run: 40 main sweeps, re-estimation every 10 sweeps past a burn-in of 10, then 3
// samples taken 4 sweeps apart, which is 40 + 3 * 4 = 52 sweeps in all. Every other field keeps
// its default. FollowsTheSchedule relies on those defaults being seed 42 and beta 0.01.
TrainOptions quick(uint64_t k) {
  TrainOptions options;
  options.num_topics = k;
  options.iterations = 40;
  options.burn_in = 10;
  options.optimize_interval = 10;
  options.num_samples = 3;
  options.sample_interval = 4;
  return options;
}

// Every case must fail with kInvalidInput. Several cases carry more than one fault, so they also
// pin the order of the checks. An empty corpus is reported even when num_samples and num_topics
// are both 0, and num_samples 0 is reported before num_topics 0.
TEST(Train, Refusals) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // No documents at all, over a vocabulary of 2 types.
  const Corpus empty = make_corpus({}, 2);
  const Corpus small = make_corpus({{0, 1}, {1, 1}}, 2);
  // Word 0 occurs twice. With K = 2^31 a packed entry keeps one count bit, so it can hold at most
  // 1 and the corpus is refused.
  const Corpus heavy = make_corpus({std::vector<WordId>(2, 0)}, 1);
  // Each word occurs once, so the packed counts fit even at K = 2^31. Only the memory refusal is
  // left to trigger.
  const Corpus small_distinct = make_corpus({{0}, {1}}, 2);
  // Two empty documents over a vocabulary of zero types.
  const Corpus no_types = make_corpus({{}, {}}, 0);
  // A null message means the exact text is not pinned; the loop below matches it against the
  // memory-size pattern instead.
  struct Case {
    const char* name;
    const Corpus* corpus;
    TrainOptions options;
    const char* message;
  } cases[] = {
      {"no documents", &empty, quick(3), "corpus contains no documents"},
      {"no documents before num_samples", &empty,
       [] { TrainOptions o = quick(0); o.num_samples = 0; return o; }(),
       "corpus contains no documents"},
      {"no word types", &no_types, quick(3), "corpus has no word types"},
      {"num_samples 0", &small, [] { TrainOptions o = quick(0); o.num_samples = 0; return o; }(),
       "num_samples must be >= 1"},
      {"num_topics 0", &small, quick(0), "num_topics must be >= 1"},
      {"alpha_sum 0", &small, [] { TrainOptions o = quick(3); o.alpha_sum = 0.0; return o; }(),
       "alpha_sum must be a positive finite number, got 0"},
      {"alpha_sum -1e300", &small,
       [] { TrainOptions o = quick(3); o.alpha_sum = -1e300; return o; }(),
       "alpha_sum must be a positive finite number, got -1e+300"},
      {"alpha_sum inf", &small, [=] { TrainOptions o = quick(3); o.alpha_sum = inf; return o; }(),
       "alpha_sum must be a positive finite number, got inf"},
      {"alpha_sum nan", &small, [=] { TrainOptions o = quick(3); o.alpha_sum = nan; return o; }(),
       "alpha_sum must be a positive finite number, got nan"},
      {"beta 0", &small, [] { TrainOptions o = quick(3); o.beta = 0.0; return o; }(),
       "beta must be a positive finite number, got 0"},
      {"beta -inf", &small, [=] { TrainOptions o = quick(3); o.beta = -inf; return o; }(),
       "beta must be a positive finite number, got -inf"},
      {"beta -0.5", &small, [] { TrainOptions o = quick(3); o.beta = -0.5; return o; }(),
       "beta must be a positive finite number, got -0.5"},
      {"count overflow", &heavy, quick(1u << 31),
       "word 'w0' occurs 2 times, but with num_topics=2147483648 a word can occur at most 1 "
       "times"},
      // Former bugs, found by fuzz/fuzz_train_infer.cpp: each of these trained
      // into a model whose estimates were not distributions (an infinite
      // beta_sum or alpha_sum, alpha_sum / K rounded to 0 or to a denormal).
      {"beta times V overflows", &small,
       [] { TrainOptions o = quick(3); o.beta = 1.7976931348623157e308; return o; }(),
       "beta times the vocabulary size must be at most 1e+300, got 1.7976931348623157e+308 "
       "times 2"},
      {"alpha_sum above 1e300", &small,
       [] { TrainOptions o = quick(3); o.alpha_sum = 1.7976931348623157e308; return o; }(),
       "alpha_sum must be at most 1e+300, got 1.7976931348623157e+308"},
      {"alpha_sum / K underflows", &small,
       [] { TrainOptions o = quick(2); o.alpha_sum = 5e-324; return o; }(),
       "alpha_sum / num_topics must be at least 1e-10, got 5e-324 / 2"},
      {"alpha_sum / K denormal", &small,
       [] { TrainOptions o = quick(8); o.alpha_sum = 1e-307; return o; }(),
       "alpha_sum / num_topics must be at least 1e-10, got 1e-307 / 8"},
      // Priors below the re-estimation floor gave a NaN log-likelihood, and
      // with re-estimation an infinite beta and a NaN topic-word matrix.
      {"alpha_sum / K below the floor", &small,
       [] { TrainOptions o = quick(1); o.alpha_sum = 1e-20; return o; }(),
       "alpha_sum / num_topics must be at least 1e-10, got 1e-20 / 1"},
      {"alpha_sum / K just below the floor", &small,
       [] { TrainOptions o = quick(2); o.alpha_sum = 1.9999999999999e-10; return o; }(),
       "alpha_sum / num_topics must be at least 1e-10, got 1.9999999999999e-10 / 2"},
      {"beta 1e-20", &small, [] { TrainOptions o = quick(3); o.beta = 1e-20; return o; }(),
       "beta must be at least 1e-10, got 1e-20"},
      {"beta 2.5e-308", &small, [] { TrainOptions o = quick(3); o.beta = 2.5e-308; return o; }(),
       "beta must be at least 1e-10, got 2.5e-308"},
      {"early stop tolerance negative", &small,
       [] { TrainOptions o = quick(3); o.early_stop_tolerance = -0.5; return o; }(),
       "early_stop_tolerance must be a finite number >= 0, got -0.5"},
      {"early stop tolerance nan", &small,
       [=] { TrainOptions o = quick(3); o.early_stop_tolerance = nan; return o; }(),
       "early_stop_tolerance must be a finite number >= 0, got nan"},
      {"early stop window 0", &small,
       [] { TrainOptions o = quick(3); o.early_stop_tolerance = 0.1; o.early_stop_window = 0;
            return o; }(),
       "early_stop_window must be >= 1"},
      // A K whose tables cannot fit is refused before any allocation (each
      // word occurs at most once, so the packed counts would fit).
      {"num_topics beyond memory", &small_distinct, quick(uint64_t{1} << 31),
       nullptr},
  };
  // Each case goes through train itself, not through a separate validator, so refusals must come
  // before any sampling.
  for (const Case& c : cases) {
    Result<FittedModel> result = train(*c.corpus, c.options);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().kind, ErrorKind::kInvalidInput) << c.name;
    if (c.message != nullptr) {
      EXPECT_EQ(result.error().message, c.message) << c.name;
    } else {
      // The byte counts depend on K and the platform, so only the shape of the message is checked.
      EXPECT_TRUE(std::regex_match(result.error().message,
                                   std::regex("num_topics=\\d+ needs about \\d+ bytes, more "
                                              "than the \\d+ that can sensibly be held in "
                                              "memory")))
          << c.name << ": " << result.error().message;
    }
  }
}

// The schedule composed by hand from the same operations: optimisation after
// sweeps 20 and 30 (strictly past burn_in 10; not after 10), then three
// samples of four sweeps.  The result must match to the bit.
TEST(Train, FollowsTheSchedule) {
  // With iterations 30, burn_in 10 and optimize_interval 10, the hand-run loop below must
  // re-estimate after exactly the same sweeps as train.
  const Corpus corpus = random_corpus(31, 30, 30, 20);
  TrainOptions options = quick(4);
  options.iterations = 30;
  options.alpha_sum = 2.0;
  Result<FittedModel> fitted = train(corpus, options);
  ASSERT_TRUE(fitted.ok());

  // K 4 and alpha_sum 2.0 come from the options. Beta 0.01 and seed 42 must equal train's
  // defaults, or nothing below could match to the bit.
  model::TopicModel state = model::TopicModel::create(4, corpus.num_types(), 2.0, 0.01);
  RandomSource random(42);
  state.initialize(corpus, random);
  // Sweeps are numbered from 1, so i is the count of sweeps finished so far.
  for (int i = 1; i <= 30; ++i) {
    run_iteration(state, corpus, random);
    // Alpha is re-estimated before beta. Both read the same counts, and the order has to match
    // train's for the bits to agree.
    if (i == 20 || i == 30) {
      optimize_alpha(state, corpus);
      optimize_beta(state);
    }
  }
  // Row-major accumulator, one row of 4 topics per document, indexed d * 4 + k.
  std::vector<double> doc_topic(corpus.num_docs() * 4, 0.0);
  for (int sample = 0; sample < 3; ++sample) {
    for (int i = 0; i < 4; ++i) run_iteration(state, corpus, random);
    for (uint64_t d = 0; d < corpus.num_docs(); ++d) {
      // Topic counts of document d, taken from its current assignments after the sample's 4
      // sweeps.
      std::vector<Count> n(4, 0);
      for (TopicId z : state.doc_assignments(d)) ++n[z];
      for (uint64_t k = 0; k < 4; ++k) {
        // Smoothed share of topic k in document d. For example, with alpha_k 0.5, n_k 3, alpha_sum
        // 2 and a 10-token document it is (0.5 + 3) / (2 + 10) = 3.5 / 12.
        doc_topic[d * 4 + k] =
            ((state.alpha[k] + n[k]) / (state.alpha_sum + corpus.documents[d].size())) +
            doc_topic[d * 4 + k];
      }
    }
  }
  // Averaging happens once, after all 3 samples are summed, rather than as a running mean.
  for (double& v : doc_topic) v = v / 3.0;

  // Exact equality throughout: train must perform the same draws and the same floating-point
  // operations as the hand-run schedule.
  EXPECT_EQ(fitted->state.topic_assignments, state.topic_assignments);
  EXPECT_EQ(fitted->state.word_topic_counts, state.word_topic_counts);
  EXPECT_EQ(fitted->state.alpha, state.alpha);
  EXPECT_EQ(fitted->state.beta_sum, state.beta_sum);
  EXPECT_EQ(fitted->doc_topic, doc_topic);
  EXPECT_EQ(fitted->vocabulary, corpus.vocabulary);
  EXPECT_EQ(fitted->doc_names, corpus.doc_names);
  EXPECT_EQ(fitted->num_docs(), corpus.num_docs());
}

// Two runs with the same options must agree, and changing the seed from its default to 43 must
// change the result.
TEST(Train, ReproducibleForASeed) {
  const Corpus corpus = random_corpus(32, 40, 30, 25);
  TrainOptions options = quick(5);
  Result<FittedModel> a = train(corpus, options);
  Result<FittedModel> b = train(corpus, options);
  options.seed = 43;
  Result<FittedModel> c = train(corpus, options);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  // Comparing bit patterns is stricter than ==, because it tells 0.0 from -0.0.
  auto bits = [](const std::vector<double>& v) {
    std::vector<uint64_t> out;
    for (double x : v) out.push_back(std::bit_cast<uint64_t>(x));
    return out;
  };
  EXPECT_EQ(bits(a->word_topic), bits(b->word_topic));
  EXPECT_EQ(bits(a->doc_topic), bits(b->doc_topic));
  EXPECT_EQ(bits(a->state.alpha), bits(b->state.alpha));
  EXPECT_EQ(a->state.topic_assignments, b->state.topic_assignments);
  // A different seed gives different draws, so the averaged matrices differ.
  EXPECT_NE(a->word_topic, c->word_topic);
  EXPECT_NE(a->doc_topic, c->doc_topic);
}

// doc_topic is documents by topics and each row must sum to 1. word_topic is words by topics and
// each topic's column must sum to 1.
TEST(Train, AveragedMatricesAreDistributions) {
  const Corpus corpus = random_corpus(33, 40, 30, 25);
  Result<FittedModel> fitted = train(corpus, quick(6));
  ASSERT_TRUE(fitted.ok());
  const uint64_t K = 6;
  const uint64_t V = corpus.num_types();
  ASSERT_EQ(fitted->word_topic.size(), V * K);
  ASSERT_EQ(fitted->doc_topic.size(), corpus.num_docs() * K);
  for (uint64_t d = 0; d < corpus.num_docs(); ++d) {
    double row = 0.0;
    for (uint64_t k = 0; k < K; ++k) row += fitted->doc_topic[d * K + k];
    EXPECT_NEAR(row, 1.0, 1e-12) << "document " << d;
  }
  for (uint64_t k = 0; k < K; ++k) {
    double column = 0.0;
    // word_topic is row-major by word, so topic k of word w sits at w * K + k.
    for (uint64_t w = 0; w < V; ++w) column += fitted->word_topic[w * K + k];
    EXPECT_NEAR(column, 1.0, 1e-12) << "topic " << k;
  }
}

// Without optimisation alpha stays alpha_sum / K and beta as passed; with
// sample_interval 0 every sample sees the same state.
TEST(Train, ScheduleEdges) {
  // Either edit leaves no re-estimation. optimize_interval 0 disables it, and burn_in equal to
  // iterations leaves no sweep strictly past burn-in. So alpha stays 5.0 / 10 = 0.5 and beta stays
  // at 0.02.
  const Corpus corpus = random_corpus(34, 20, 20, 15);
  for (auto edit : {+[](TrainOptions& o) { o.optimize_interval = 0; },
                    +[](TrainOptions& o) { o.burn_in = o.iterations; }}) {
    TrainOptions options = quick(10);
    options.alpha_sum = 5.0;
    options.beta = 0.02;
    edit(options);
    Result<FittedModel> fitted = train(corpus, options);
    ASSERT_TRUE(fitted.ok());
    EXPECT_EQ(fitted->state.alpha, std::vector<double>(10, 0.5));
    EXPECT_EQ(fitted->state.beta, 0.02);
  }
  // With sample_interval 0 no sweeps run between samples, so 1 sample and 3 samples average
  // identical snapshots.
  TrainOptions once = quick(4);
  once.sample_interval = 0;
  once.num_samples = 1;
  TrainOptions thrice = once;
  thrice.num_samples = 3;
  Result<FittedModel> a = train(corpus, once);
  Result<FittedModel> b = train(corpus, thrice);
  // Summing three equal values and dividing by 3 can differ from the single value in the last bit,
  // hence the 1e-15 tolerance.
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->state.topic_assignments, b->state.topic_assignments);
  for (size_t i = 0; i < a->doc_topic.size(); ++i) {
    EXPECT_NEAR(a->doc_topic[i], b->doc_topic[i], 1e-15);
  }
}

// An all-empty corpus is accepted: nothing is drawn, alpha never moves, and
// each document row is alpha_k / alpha_sum.
TEST(Train, AllDocumentsEmpty) {
  // No tokens means no draws. With quick(4) each topic starts at alpha 1.0, so every row is 1.0 /
  // 4.0 = 0.25.
  const Corpus corpus = make_corpus({{}, {}}, 3);
  Result<FittedModel> fitted = train(corpus, quick(4));
  ASSERT_TRUE(fitted.ok());
  EXPECT_EQ(fitted->state.alpha, std::vector<double>(4, 1.0));
  for (double v : fitted->doc_topic) EXPECT_NEAR(v, 0.25, 1e-15);
}

// Counts its calls and asks to stop on exactly call number stop_at. The count is already 1 at the
// first comparison, so stop_at 0 never matches.
struct Interrupt {
  uint64_t calls = 0;
  uint64_t stop_at = 0;  // 0: never
  static bool check(void* context) {
    auto* self = static_cast<Interrupt*>(context);
    ++self->calls;
    return self->calls == self->stop_at;
  }
};

// 52 sweeps plus one extra check after each of the 3 finished samples gives 55 calls.
TEST(Train, InterruptCheckedAfterEverySweep) {
  const Corpus corpus = random_corpus(35, 10, 10, 8);
  TrainOptions options = quick(3);  // 40 + 3 * 4 sweeps, and 3 samples
  Interrupt never;
  ASSERT_TRUE(train(corpus, options, &Interrupt::check, &never).ok());
  EXPECT_EQ(never.calls, 55u);
  // Stop 1 is the first main sweep, 40 is the last main sweep, and 45 falls inside the sampling
  // phase.
  for (uint64_t stop_at : {1, 40, 45}) {  // main phase and sampling phase
    Interrupt interrupt{0, stop_at};
    Result<FittedModel> result = train(corpus, options, &Interrupt::check, &interrupt);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, ErrorKind::kInterrupted);
    EXPECT_EQ(result.error().message, "interrupted");
    EXPECT_EQ(interrupt.calls, stop_at);
  }
  // Former bug: with sample_interval 0 no sweep asked the check, so a huge
  // num_samples accumulated the same state for ever.
  TrainOptions endless = quick(3);
  // No main sweeps and no sweeps between samples, so the only checks are the ones after each
  // finished sample. The run must stop on the third.
  endless.iterations = 0;
  endless.sample_interval = 0;
  endless.num_samples = UINT64_MAX;
  Interrupt interrupt{0, 3};
  Result<FittedModel> result = train(corpus, endless, &Interrupt::check, &interrupt);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ErrorKind::kInterrupted);
  EXPECT_EQ(interrupt.calls, 3u);
}

// Records every report of the progress hook; stops at sweep stop_at (0:
// never).
struct ProgressLog {
  // reports keeps every SweepProgress in the order the hook received it.
  std::vector<SweepProgress> reports;
  uint64_t stop_at = 0;
  static bool hook(void* context, const SweepProgress& progress) {
    auto* self = static_cast<ProgressLog*>(context);
    self->reports.push_back(progress);
    // Sweeps count from 1, so a stop_at of 0 never stops the run.
    return progress.sweep == self->stop_at;
  }
};

// Same bit-pattern helper as in ReproducibleForASeed, at namespace scope so later tests can use
// it.
std::vector<uint64_t> bits(const std::vector<double>& v) {
  std::vector<uint64_t> out;
  for (double x : v) out.push_back(std::bit_cast<uint64_t>(x));
  return out;
}

// The hook hears every sweep of both phases in order, with the
// log-likelihood exactly at the main sweeps that are multiples of 50, and
// the model is the one a run without the hook gives, bit for bit.
TEST(TrainProgress, ReportsEverySweepAndChangesNothing) {
  // The hooked run must report 132 sweeps and otherwise leave the result untouched.
  const Corpus corpus = random_corpus(37, 30, 25, 20);
  TrainOptions options = quick(4);
  options.iterations = 120;  // log-likelihood after sweeps 50 and 100
  options.burn_in = 20;
  options.optimize_interval = 25;
  Result<FittedModel> plain = train(corpus, options);
  ProgressLog log;
  Result<FittedModel> hooked =
      train(corpus, options, nullptr, nullptr, TrainProgress{&ProgressLog::hook, &log});
  ASSERT_TRUE(plain.ok() && hooked.ok());

  const uint64_t total = 120 + 3 * 4;
  ASSERT_EQ(log.reports.size(), total);
  for (uint64_t i = 0; i < total; ++i) {
    const SweepProgress& p = log.reports[i];
    EXPECT_EQ(p.sweep, i + 1);
    EXPECT_EQ(p.total_sweeps, total);
    // Sampling sweeps 121 to 132 include no multiple of 50, so only the main sweeps 50 and 100
    // carry a log-likelihood.
    const bool expect_ll = p.sweep == 50 || p.sweep == 100;
    EXPECT_EQ(p.has_log_likelihood, expect_ll) << "sweep " << p.sweep;
    if (expect_ll) {
      EXPECT_TRUE(std::isfinite(p.ll_per_token) && p.ll_per_token < 0) << p.ll_per_token;
    } else {
      // A report without a log-likelihood must leave the field at exactly 0.0.
      EXPECT_EQ(p.ll_per_token, 0.0);
    }
  }
  // reports[49] is sweep 50 and reports[99] is sweep 100. The two values differing shows each is
  // computed fresh.
  EXPECT_NE(log.reports[49].ll_per_token, log.reports[99].ll_per_token);

  // Installing the hook must not consume draws or alter any floating-point step.
  EXPECT_EQ(bits(hooked->word_topic), bits(plain->word_topic));
  EXPECT_EQ(bits(hooked->doc_topic), bits(plain->doc_topic));
  EXPECT_EQ(bits(hooked->state.alpha), bits(plain->state.alpha));
  EXPECT_EQ(std::bit_cast<uint64_t>(hooked->state.beta), std::bit_cast<uint64_t>(plain->state.beta));
  EXPECT_EQ(hooked->state.topic_assignments, plain->state.topic_assignments);
  EXPECT_EQ(hooked->state.word_topic_counts, plain->state.word_topic_counts);
}

// The values the hook gets are the ones verbose prints: with both, the
// captured lines are progress_line of the hook's values.
TEST(TrainProgress, LogLikelihoodIsTheVerboseOne) {
  // Runs verbose and the hook together, so the text on descriptor 2 can be rebuilt from the hook's
  // values.
  const Corpus corpus = random_corpus(38, 20, 20, 15);
  TrainOptions options = quick(3);
  options.iterations = 100;
  options.verbose = true;
  FILE* capture = tmpfile();
  ASSERT_NE(capture, nullptr);
  // Descriptor 2 is saved, pointed at a temporary file, and restored before any assertion, so
  // failure output goes to the real stderr.
  const int saved = dup(2);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(fileno(capture), 2), 0);
  ProgressLog log;
  Result<FittedModel> fitted =
      train(corpus, options, nullptr, nullptr, TrainProgress{&ProgressLog::hook, &log});
  dup2(saved, 2);
  close(saved);
  ASSERT_TRUE(fitted.ok());
  std::string text;
  rewind(capture);
  for (int c; (c = fgetc(capture)) != EOF;) text.push_back(static_cast<char>(c));
  fclose(capture);
  std::string expected;
  for (const SweepProgress& p : log.reports) {
    if (p.has_log_likelihood) expected += progress_line(p.sweep, p.ll_per_token);
  }
  // 100 main sweeps plus 3 samples of 4 gives 112 reports.
  EXPECT_EQ(log.reports.size(), 112u);
  EXPECT_EQ(text, expected);
  // Only sweeps 50 and 100 print, so exactly two lines are expected.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

// Returning true stops the run at that sweep, in either phase, before the
// interrupt check is asked; the total saturates instead of wrapping.
TEST(TrainProgress, HookStopsTheRun) {
  // Stopping at 1 asks no check at all. Stopping at 41, the first sampling sweep, follows 40
  // checked sweeps. Stopping at 52 follows 51 checked sweeps plus 2 finished samples, which is 53.
  const Corpus corpus = random_corpus(39, 10, 10, 8);
  // 40 main sweeps, then 3 samples of 4; the interrupt check is asked after
  // every sweep the hook let pass and after every finished sample.
  const struct {
    uint64_t stop_at, checks;
  } cases[] = {{1, 0}, {40, 39}, {41, 40}, {52, 53}};
  for (const auto [stop_at, checks] : cases) {
    ProgressLog log;
    log.stop_at = stop_at;
    Interrupt interrupt;
    Result<FittedModel> result = train(corpus, quick(3), &Interrupt::check, &interrupt,
                                       TrainProgress{&ProgressLog::hook, &log});
    ASSERT_FALSE(result.ok()) << stop_at;
    EXPECT_EQ(result.error().kind, ErrorKind::kInterrupted);
    EXPECT_EQ(result.error().message, "interrupted");
    EXPECT_EQ(log.reports.size(), stop_at);
    EXPECT_EQ(interrupt.calls, checks) << stop_at;
  }
  // 5 + UINT64_MAX * 2 cannot be represented, so total_sweeps must saturate at UINT64_MAX rather
  // than wrap. Stopping at sweep 9 lands in the sampling phase.
  TrainOptions endless = quick(3);
  endless.iterations = 5;
  endless.sample_interval = 2;
  endless.num_samples = UINT64_MAX;
  ProgressLog log;
  log.stop_at = 9;
  Result<FittedModel> result =
      train(corpus, endless, nullptr, nullptr, TrainProgress{&ProgressLog::hook, &log});
  ASSERT_FALSE(result.ok());
  ASSERT_EQ(log.reports.size(), 9u);
  EXPECT_EQ(log.reports.back().total_sweeps, UINT64_MAX);
}

// The value is printed with 5 decimals in fixed notation, so -0.000001 keeps its minus sign, and
// 1e20 is spelled out in full. A NaN of either sign prints as NaN, and infinities print as inf or
// -inf.
TEST(Train, ProgressLineFormat) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    uint64_t iteration;
    double value;
    const char* line;
  } cases[] = {
      {50, -7.123456, "<50> LL/token: -7.12346\n"},
      {100, 0.5, "<100> LL/token: 0.50000\n"},
      {150, -0.000001, "<150> LL/token: -0.00000\n"},
      {200, 1e20, "<200> LL/token: 100000000000000000000.00000\n"},
      {250, nan, "<250> LL/token: NaN\n"},
      {300, -nan, "<300> LL/token: NaN\n"},
      {350, inf, "<350> LL/token: inf\n"},
      {400, -inf, "<400> LL/token: -inf\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(progress_line(c.iteration, c.value), c.line);
}

// verbose with 120 iterations writes exactly the lines for 50 and 100,
// straight to file descriptor 2.
TEST(Train, VerboseWritesProgressToDescriptorTwo) {
  // With 120 iterations the progress lines are those for sweeps 50 and 100, each with a negative
  // value and 5 decimals.
  const Corpus corpus = random_corpus(36, 20, 20, 15);
  TrainOptions options = quick(3);
  options.iterations = 120;
  options.verbose = true;
  FILE* capture = tmpfile();
  ASSERT_NE(capture, nullptr);
  const int saved = dup(2);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(fileno(capture), 2), 0);
  Result<FittedModel> fitted = train(corpus, options);
  dup2(saved, 2);
  close(saved);
  ASSERT_TRUE(fitted.ok());
  std::string text;
  rewind(capture);
  for (int c; (c = fgetc(capture)) != EOF;) text.push_back(static_cast<char>(c));
  fclose(capture);
  EXPECT_TRUE(std::regex_match(
      text, std::regex("<50> LL/token: -[0-9]+\\.[0-9]{5}\n<100> LL/token: -[0-9]+\\.[0-9]{5}\n")))
      << text;
}

}  // namespace
}  // namespace korrin
