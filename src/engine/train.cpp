// Covered by tests/cpp/train_test.cpp.
#include "engine/train.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/stderr_writer.h"
#include "base/system_limits.h"
#include "model/random.h"
#include "optimize/hyperparameters.h"
#include "output/log_likelihood.h"
#include "sampler/sweep.h"

namespace korrin {
namespace {

constexpr uint64_t kProgressEvery = 50;

// The largest alpha_sum and beta * V accepted: far enough below the largest
// double that the sums and products of training cannot overflow.
constexpr double kMaxPriorTotal = 1e300;

// Bytes per topic of the prior, the topic totals, the sweep's scratch and the
// accumulators' dense rows, rounded up.
constexpr double kBytesPerTopic = 128;

bool positive_finite(double value) { return std::isfinite(value) && value > 0; }

// The shortest text that reads back as the same double ("inf", "nan" too).
std::string shortest(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

}  // namespace

Result<void> validate_train_options(const Corpus& corpus, const TrainOptions& options) {
  if (corpus.num_docs() == 0) {
    return Error{ErrorKind::kInvalidInput, "corpus contains no documents"};
  }
  // With no word types every topic-word probability is 0 / 0: a model of
  // nothing.  Documents that are all empty are fine as long as words exist.
  if (corpus.num_types() == 0) {
    return Error{ErrorKind::kInvalidInput, "corpus has no word types"};
  }
  if (options.num_samples == 0) {
    return Error{ErrorKind::kInvalidInput, "num_samples must be >= 1"};
  }
  if (options.num_topics == 0) {
    return Error{ErrorKind::kInvalidInput, "num_topics must be >= 1"};
  }
  if (options.alpha_sum && !positive_finite(*options.alpha_sum)) {
    return Error{ErrorKind::kInvalidInput,
                 "alpha_sum must be a positive finite number, got " +
                     shortest(*options.alpha_sum)};
  }
  // Sums of the K values of alpha must stay finite through re-estimation: an
  // infinite alpha_sum turns every estimate into 0.
  if (options.alpha_sum && *options.alpha_sum > kMaxPriorTotal) {
    return Error{ErrorKind::kInvalidInput,
                 "alpha_sum must be at most 1e+300, got " + shortest(*options.alpha_sum)};
  }
  // Every topic starts at alpha_sum / K and beta is used as given.  Priors
  // below the floor that re-estimation keeps make results stop being numbers
  // (with beta or alpha_sum at 1e-20 the log-likelihood is NaN, and with
  // re-estimation beta becomes inf and the topic-word matrix NaN), so the
  // floor is also the smallest value accepted.
  if (options.alpha_sum && !(*options.alpha_sum / static_cast<double>(options.num_topics) >=
                             kHyperparameterFloor)) {
    return Error{ErrorKind::kInvalidInput,
                 "alpha_sum / num_topics must be at least 1e-10, got " +
                     shortest(*options.alpha_sum) + " / " + std::to_string(options.num_topics)};
  }
  if (!positive_finite(options.beta)) {
    return Error{ErrorKind::kInvalidInput,
                 "beta must be a positive finite number, got " +
                     shortest(options.beta)};
  }
  if (!(options.beta >= kHyperparameterFloor)) {
    return Error{ErrorKind::kInvalidInput,
                 "beta must be at least 1e-10, got " + shortest(options.beta)};
  }
  // beta_sum = beta * V, with the same room: an infinite beta_sum turns
  // every topic-word probability into 0.
  if (!(options.beta * static_cast<double>(corpus.num_types()) <= kMaxPriorTotal)) {
    return Error{ErrorKind::kInvalidInput,
                 "beta times the vocabulary size must be at most 1e+300, got " +
                     shortest(options.beta) + " times " + std::to_string(corpus.num_types())};
  }
  if (Result<void> capacity = model::check_count_capacity(corpus, options.num_topics);
      !capacity.ok()) {
    return capacity;
  }
  // A model's tables grow with K: per topic the prior, the totals and the
  // sweep's scratch, and a row entry of each averaged matrix for every word
  // and document.  A K that cannot fit is refused before anything is
  // allocated, rather than exhausting the machine's memory.
  const double needed =
      static_cast<double>(options.num_topics) *
      (kBytesPerTopic + static_cast<double>(sizeof(double)) *
                            static_cast<double>(corpus.num_types() + corpus.num_docs()));
  const double limit = static_cast<double>(memory_budget_bytes());
  if (needed > limit) {
    return Error{ErrorKind::kInvalidInput,
                 "num_topics=" + std::to_string(options.num_topics) + " needs about " +
                     (needed < 1e19 ? std::to_string(static_cast<uint64_t>(needed))
                                    : shortest(needed)) +
                     " bytes, more than the " + std::to_string(memory_budget_bytes()) +
                     " that can sensibly be held in memory"};
  }
  return {};
}

// word_topic[w][k] += (n_wk + beta) / (beta_sum + n_k), word by word, with the
// word's counts spread into a dense row first.
void accumulate_word_topic(const model::TopicModel& state, std::vector<double>& word_topic) {
  const uint64_t num_topics = state.num_topics;
  std::vector<Count> row(num_topics, 0);
  for (uint64_t w = 0; w < state.num_types; ++w) {
    for (uint32_t e : state.word_entries(w)) {
      if (e == 0) break;
      row[e & state.topic_mask] = e >> state.count_shift;
    }
    double* out = word_topic.data() + w * num_topics;
    for (uint64_t k = 0; k < num_topics; ++k) {
      out[k] = ((static_cast<double>(row[k]) + state.beta) /
                (state.beta_sum + static_cast<double>(state.topic_totals[k]))) +
               out[k];
    }
    for (uint32_t e : state.word_entries(w)) {
      if (e == 0) break;
      row[e & state.topic_mask] = 0;
    }
  }
}

// doc_topic[d][k] += (alpha_k + n_dk) / (alpha_sum + N_d).
void accumulate_doc_topic(const model::TopicModel& state, const Corpus& corpus,
                          std::vector<double>& doc_topic) {
  const uint64_t num_topics = state.num_topics;
  std::vector<Count> counts(num_topics, 0);
  for (uint64_t d = 0; d < corpus.documents.size(); ++d) {
    for (TopicId k : state.doc_assignments(d)) ++counts[k];
    const double den =
        state.alpha_sum + static_cast<double>(corpus.documents[d].size());
    double* out = doc_topic.data() + d * num_topics;
    for (uint64_t k = 0; k < num_topics; ++k) {
      out[k] = ((state.alpha[k] + static_cast<double>(counts[k])) / den) + out[k];
      counts[k] = 0;
    }
  }
}

std::string progress_line(uint64_t iteration, double ll_per_token) {
  std::string value;
  if (std::isnan(ll_per_token)) {
    value = "NaN";
  } else if (std::isinf(ll_per_token)) {
    value = ll_per_token < 0 ? "-inf" : "inf";
  } else {
    // Fixed point never uses an exponent; the widest double needs 309 digits
    // before the point.
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.5f", ll_per_token);
    value = buffer;
  }
  return "<" + std::to_string(iteration) + "> LL/token: " + value + "\n";
}

Result<FittedModel> train(const Corpus& corpus, const TrainOptions& options,
                          InterruptCheck check, void* context, TrainProgress progress) {
  if (Result<void> valid = validate_train_options(corpus, options); !valid.ok()) {
    return std::move(valid).error();
  }
  const uint64_t num_topics = options.num_topics;
  const uint64_t num_types = corpus.num_types();
  const uint64_t num_documents = corpus.num_docs();
  auto interrupted = [&]() { return check != nullptr && check(context); };
  // Sweeps of both phases, saturated: a count the hook can show, never a
  // bound of any loop.
  uint64_t total_sweeps = UINT64_MAX;
  if (uint64_t sampling = 0;
      !__builtin_mul_overflow(options.num_samples, options.sample_interval, &sampling)) {
    if (__builtin_add_overflow(options.iterations, sampling, &total_sweeps)) {
      total_sweeps = UINT64_MAX;
    }
  }
  uint64_t sweeps_done = 0;
  // Reports a finished sweep; true when the hook asks to stop.
  auto report = [&](bool has_ll, double ll_per_token) {
    ++sweeps_done;
    if (progress.hook == nullptr) return false;
    const SweepProgress sweep{sweeps_done, total_sweeps, has_ll, has_ll ? ll_per_token : 0.0};
    return progress.hook(progress.context, sweep);
  };

  const double initial_alpha_sum =
      options.alpha_sum ? *options.alpha_sum : static_cast<double>(num_topics);
  model::TopicModel state =
      model::TopicModel::create(num_topics, num_types, initial_alpha_sum, options.beta);
  RandomSource random(options.seed);
  state.initialize(corpus, random);
  SweepScratch scratch(num_topics);

  for (uint64_t iteration = 1; iteration <= options.iterations; ++iteration) {
    run_iteration(state, corpus, random, scratch);
    if (options.optimize_interval != 0 && iteration > options.burn_in &&
        iteration % options.optimize_interval == 0) {
      optimize_alpha(state, corpus);
      optimize_beta(state);
    }
    // The log-likelihood only reads the state: computing it for the hook
    // changes nothing that follows.
    const bool with_ll = (options.verbose || progress.hook != nullptr) &&
                         iteration % kProgressEvery == 0;
    double ll_per_token = 0.0;
    if (with_ll) {
      const double ll = model_log_likelihood(state, corpus);
      const double tokens = static_cast<double>(corpus.total_tokens());
      ll_per_token = ll / tokens;
      if (options.verbose) write_stderr(progress_line(iteration, ll_per_token));
    }
    if (report(with_ll, ll_per_token) || interrupted()) {
      return Error{ErrorKind::kInterrupted, "interrupted"};
    }
  }

  std::vector<double> word_topic(num_types * num_topics, 0.0);
  std::vector<double> doc_topic(num_documents * num_topics, 0.0);
  for (uint64_t sample = 1; sample <= options.num_samples; ++sample) {
    for (uint64_t i = 0; i < options.sample_interval; ++i) {
      run_iteration(state, corpus, random, scratch);
      if (report(false, 0.0) || interrupted()) {
        return Error{ErrorKind::kInterrupted, "interrupted"};
      }
    }
    accumulate_word_topic(state, word_topic);
    accumulate_doc_topic(state, corpus, doc_topic);
    // Asked after every sample as well: with sample_interval 0 no sweep runs,
    // and a huge num_samples must still be stoppable.
    if (interrupted()) return Error{ErrorKind::kInterrupted, "interrupted"};
  }
  const double samples = static_cast<double>(options.num_samples);
  for (double& value : word_topic) value = value / samples;
  for (double& value : doc_topic) value = value / samples;

  FittedModel fitted;
  fitted.state = std::move(state);
  fitted.vocabulary = corpus.vocabulary;
  fitted.doc_names = corpus.doc_names;
  fitted.doc_labels = corpus.doc_labels;
  fitted.word_topic = std::move(word_topic);
  fitted.doc_topic = std::move(doc_topic);
  return fitted;
}

}  // namespace korrin
