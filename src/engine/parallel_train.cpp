// Covered by tests/cpp/parallel_train_test.cpp.
#include "engine/parallel_train.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "base/stderr_writer.h"
#include "base/thread_pool.h"
#include "model/topic_model.h"
#include "optimize/hyperparameters.h"
#include "output/log_likelihood.h"
#include "sampler/parallel_sweep.h"

namespace korrin {
namespace {

constexpr uint64_t kProgressEvery = 50;

}  // namespace

Result<FittedModel> train_parallel(const Corpus& corpus, const TrainOptions& options,
                                   size_t num_threads, InterruptCheck check, void* context,
                                   TrainProgress progress) {
  if (Result<void> valid = validate_train_options(corpus, options); !valid.ok()) {
    return std::move(valid).error();
  }
  const uint64_t num_topics = options.num_topics;
  const uint64_t num_types = corpus.num_types();
  const uint64_t num_documents = corpus.num_docs();
  auto interrupted = [&]() { return check != nullptr && check(context); };
  uint64_t total_sweeps = UINT64_MAX;
  if (uint64_t sampling = 0;
      !__builtin_mul_overflow(options.num_samples, options.sample_interval, &sampling)) {
    if (__builtin_add_overflow(options.iterations, sampling, &total_sweeps)) {
      total_sweeps = UINT64_MAX;
    }
  }
  uint64_t sweeps_done = 0;
  auto report = [&](bool has_ll, double ll_per_token) {
    ++sweeps_done;
    if (progress.hook == nullptr) return false;
    const SweepProgress sweep{sweeps_done, total_sweeps, has_ll, has_ll ? ll_per_token : 0.0};
    return progress.hook(progress.context, sweep);
  };

  const size_t threads = num_threads > 1 ? num_threads : 1;
  ThreadPool pool(threads);
  ParallelSweeper sweeper(corpus, num_topics, threads);
  const double initial_alpha_sum =
      options.alpha_sum ? *options.alpha_sum : static_cast<double>(num_topics);
  model::TopicModel state =
      model::TopicModel::create(num_topics, num_types, initial_alpha_sum, options.beta);
  sweeper.initialize(state, options.seed, pool);

  // Sweep numbers of the random streams: 1, 2, ... over both phases.
  uint64_t sweep_number = 0;
  for (uint64_t iteration = 1; iteration <= options.iterations; ++iteration) {
    sweeper.run_sweep(state, options.seed, ++sweep_number, pool);
    if (options.optimize_interval != 0 && iteration > options.burn_in &&
        iteration % options.optimize_interval == 0) {
      optimize_alpha(state, corpus);
      optimize_beta(state);
    }
    const bool with_ll = (options.verbose || progress.hook != nullptr) &&
                         iteration % kProgressEvery == 0;
    double ll_per_token = 0.0;
    if (with_ll) {
      const double ll = model_log_likelihood(state, corpus);
      const double tokens = static_cast<double>(corpus.total_tokens());
      ll_per_token = ll / tokens;
      if (options.verbose) write_stderr(progress_line(iteration, ll_per_token));
    }
    if (report(with_ll, ll_per_token) || interrupted()) return interrupted_error();
  }

  std::vector<double> word_topic(num_types * num_topics, 0.0);
  std::vector<double> doc_topic(num_documents * num_topics, 0.0);
  for (uint64_t sample = 1; sample <= options.num_samples; ++sample) {
    for (uint64_t i = 0; i < options.sample_interval; ++i) {
      sweeper.run_sweep(state, options.seed, ++sweep_number, pool);
      if (report(false, 0.0) || interrupted()) return interrupted_error();
    }
    accumulate_word_topic(state, word_topic);
    accumulate_doc_topic(state, corpus, doc_topic);
    if (interrupted()) return interrupted_error();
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
