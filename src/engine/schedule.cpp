// Covered by tests/cpp/schedule_test.cpp; the options' checks, the
// accumulation and the progress line by tests/cpp/train_test.cpp.
#include "engine/schedule.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/stderr_writer.h"
#include "base/system_limits.h"
#include "optimize/hyperparameters.h"
#include "output/log_likelihood.h"

namespace korrin {
namespace {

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
  KORRIN_RETURN_IF_ERROR(validate_option_values(options, corpus.num_types()));
  if (Result<void> capacity = model::check_count_capacity(corpus, options.num_topics);
      !capacity.ok()) {
    return capacity;
  }
  return check_model_memory(options.num_topics, corpus.num_types(), corpus.num_docs());
}

Result<void> validate_option_values(const TrainOptions& options, uint64_t num_types) {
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
  if (!(options.beta * static_cast<double>(num_types) <= kMaxPriorTotal)) {
    return Error{ErrorKind::kInvalidInput,
                 "beta times the vocabulary size must be at most 1e+300, got " +
                     shortest(options.beta) + " times " + std::to_string(num_types)};
  }
  if (!(std::isfinite(options.early_stop_tolerance) && options.early_stop_tolerance >= 0)) {
    return Error{ErrorKind::kInvalidInput,
                 "early_stop_tolerance must be a finite number >= 0, got " +
                     shortest(options.early_stop_tolerance)};
  }
  if (options.early_stop_tolerance > 0 && options.early_stop_window == 0) {
    return Error{ErrorKind::kInvalidInput, "early_stop_window must be >= 1"};
  }
  return {};
}

Result<void> check_model_memory(uint64_t num_topics, uint64_t num_types, uint64_t num_docs) {
  // A model's tables grow with K: per topic the prior, the totals and the
  // sweep's scratch, and a row entry of each averaged matrix for every word
  // and document.  A K that cannot fit is refused before anything is
  // allocated, rather than exhausting the machine's memory.
  const double needed =
      static_cast<double>(num_topics) *
      (kBytesPerTopic + static_cast<double>(sizeof(double)) *
                            static_cast<double>(num_types + num_docs));
  const double limit = static_cast<double>(memory_budget_bytes());
  if (needed > limit) {
    return Error{ErrorKind::kInvalidInput,
                 "num_topics=" + std::to_string(num_topics) + " needs about " +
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

model::TopicModel prior_state(const Corpus& corpus, const TrainOptions& options) {
  const double alpha_sum =
      options.alpha_sum ? *options.alpha_sum : static_cast<double>(options.num_topics);
  return model::TopicModel::create(options.num_topics, corpus.num_types(), alpha_sum,
                                   options.beta);
}

namespace {

// main + num_samples * sample_interval, saturated: a count progress can
// show, never a bound of any loop.
uint64_t saturated_total(uint64_t main, uint64_t num_samples, uint64_t sample_interval) {
  uint64_t sampling = 0;
  uint64_t total = 0;
  if (__builtin_mul_overflow(num_samples, sample_interval, &sampling) ||
      __builtin_add_overflow(main, sampling, &total)) {
    return UINT64_MAX;
  }
  return total;
}

}  // namespace

SchedulePlan::SchedulePlan(const TrainOptions& options)
    : iterations_(options.iterations),
      burn_in_(options.burn_in),
      optimize_interval_(options.optimize_interval),
      num_samples_(options.num_samples),
      sample_interval_(options.sample_interval),
      total_sweeps_(saturated_total(iterations_, num_samples_, sample_interval_)),
      tolerance_(options.early_stop_tolerance),
      window_(options.early_stop_window) {}

std::optional<ScheduleStep> SchedulePlan::next() {
  ScheduleStep step;
  due_ = false;
  if (main_sweeps_ < iterations_ && !stopped_) {
    const uint64_t n = ++main_sweeps_;
    step.sweep = ++sweep_;
    step.reestimate = optimize_interval_ != 0 && n > burn_in_ && n % optimize_interval_ == 0;
    step.log_likelihood = n % kLogLikelihoodEvery == 0;
    due_ = step.log_likelihood;
    return step;
  }
  if (samples_ == num_samples_) return std::nullopt;
  if (sample_interval_ != 0) {
    step.sweep = ++sweep_;
    if (++sample_sweeps_ < sample_interval_) return step;
    sample_sweeps_ = 0;
  }
  ++samples_;
  step.accumulate = true;
  return step;
}

void SchedulePlan::observe_log_likelihood(double ll_per_token) {
  if (!needs_log_likelihood() || !due_) return;
  due_ = false;
  // Quiet: |now - before| < tolerance * |before|, in this order; a NaN is
  // never quiet.  Checkpoints up to burn_in only provide the value before.
  const bool quiet = has_previous_ && main_sweeps_ > burn_in_ &&
                     std::fabs(ll_per_token - previous_) < tolerance_ * std::fabs(previous_);
  quiet_ = quiet ? quiet_ + 1 : 0;
  previous_ = ll_per_token;
  has_previous_ = true;
  if (quiet_ >= window_ && main_sweeps_ < iterations_) {
    stopped_ = true;
    total_sweeps_ = saturated_total(main_sweeps_, num_samples_, sample_interval_);
  }
}

Result<FittedModel> run_schedule(const Corpus& corpus, const TrainOptions& options, Chain& chain,
                                 InterruptCheck check, void* context, TrainProgress progress) {
  const uint64_t num_topics = options.num_topics;
  auto interrupted = [&]() { return check != nullptr && check(context); };
  SchedulePlan plan(options);
  const bool wants_ll =
      options.verbose || progress.hook != nullptr || plan.needs_log_likelihood();
  chain.initialize(options.seed);
  model::TopicModel& state = chain.state();
  std::vector<double> word_topic;
  std::vector<double> doc_topic;

  while (const std::optional<ScheduleStep> step = plan.next()) {
    if (step->sweep != 0) {
      chain.run_sweep(options.seed, step->sweep);
      if (step->reestimate) {
        optimize_alpha(state, corpus);
        optimize_beta(state);
      }
      const bool with_ll = wants_ll && step->log_likelihood;
      double ll_per_token = 0.0;
      if (with_ll) {
        const double ll = model_log_likelihood(state, corpus);
        const double tokens = static_cast<double>(corpus.total_tokens());
        ll_per_token = ll / tokens;
        if (options.verbose) write_stderr(progress_line(step->sweep, ll_per_token));
        plan.observe_log_likelihood(ll_per_token);
      }
      if (progress.hook != nullptr &&
          progress.hook(progress.context,
                        SweepProgress{step->sweep, plan.total_sweeps(), with_ll, ll_per_token})) {
        return interrupted_error();
      }
      if (interrupted()) return interrupted_error();
    }
    if (step->accumulate) {
      // The averages are allocated at the first sample: the main phase runs
      // with the memory it ran with before sampling began.
      if (word_topic.empty()) {
        word_topic.assign(corpus.num_types() * num_topics, 0.0);
        doc_topic.assign(corpus.num_docs() * num_topics, 0.0);
      }
      accumulate_word_topic(state, word_topic);
      accumulate_doc_topic(state, corpus, doc_topic);
      if (interrupted()) return interrupted_error();
    }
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
