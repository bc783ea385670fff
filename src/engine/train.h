// The training schedule: validation, initialisation, the main sweeps with
// periodic hyperparameter re-estimation and an optional progress line, then
// the sampling phase that averages several topic-word and document-topic
// estimates into the fitted-model record.
//
// Schedule for iterations I, burn_in B, optimize_interval O, num_samples S and
// sample_interval G: sweeps 1..I, each followed (when O != 0, the sweep number
// is > B and a multiple of O) by optimize_alpha then optimize_beta, and (when
// verbose and the sweep number is a multiple of 50) by the line
// "<{sweep}> LL/token: {value}" on file descriptor 2; then S times: G sweeps
// and one accumulation.  I + S * G sweeps in all, one uniform draw per token
// per sweep after the initial assignment.  An optional progress hook hears
// about every sweep (with the per-token log-likelihood where verbose prints
// it) and may stop the run; it changes no result.
//
// Covered by tests/cpp/train_test.cpp.
#ifndef KORRIN_ENGINE_TRAIN_H_
#define KORRIN_ENGINE_TRAIN_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/interrupt.h"
#include "corpus/corpus.h"
#include "engine/fitted_model.h"
#include "model/topic_model.h"

namespace korrin {

struct TrainOptions {
  uint64_t num_topics = 10;
  uint64_t iterations = 1000;
  uint64_t burn_in = 200;
  uint64_t optimize_interval = 50;  // 0 disables re-estimation
  uint64_t num_samples = 5;
  uint64_t sample_interval = 25;
  std::optional<double> alpha_sum;  // default: num_topics
  double beta = 0.01;
  uint64_t seed = 42;
  bool verbose = false;
};

// What a training run reports after each sweep.  Sweeps are numbered 1 ..
// total_sweeps across both phases: 1 .. I are the main sweeps, the sampling
// sweeps follow.  total_sweeps is I + S * G (UINT64_MAX if that overflows).
// has_log_likelihood is true at exactly the sweeps where verbose prints the
// progress line (main sweeps whose number is a multiple of 50); then
// ll_per_token is the value that line shows (the state's log-likelihood
// divided by the corpus's token count), else it is 0.
struct SweepProgress {
  uint64_t sweep = 0;
  uint64_t total_sweeps = 0;
  bool has_log_likelihood = false;
  double ll_per_token = 0.0;
};

// Called after every sweep with the run's progress; returning true stops the
// run, which then fails with kInterrupted as for the interrupt check.
using ProgressHook = bool (*)(void* context, const SweepProgress& progress);

// A hook with its context; the default reports nowhere.  Computing the
// log-likelihood for the hook only reads the sampler state, so a run with a
// hook gives the same model, bit for bit, as a run without.
struct TrainProgress {
  ProgressHook hook = nullptr;
  void* context = nullptr;
};

// Trains a model on corpus.  Fails with kInvalidInput, before any work and in
// this order, when: the corpus has no documents ("corpus contains no
// documents"); the corpus has no word types ("corpus has no word types");
// num_samples is 0 ("num_samples must be >= 1"); num_topics is 0; alpha_sum
// is given and not a positive finite number, above 1e300, or so small that
// alpha_sum / num_topics is below 1e-10 (kHyperparameterFloor); beta is not a
// positive finite number, below 1e-10, or beta * V is above 1e300; a word occurs more
// often than a packed count can hold for num_topics, or the corpus has more
// than 2^32 - 1 tokens; the model's tables for num_topics would take more
// than half of the physical memory.  Fails with
// kInterrupted ("interrupted") when check(context) returns true after a sweep
// or a sample's accumulation, or when progress.hook returns true after a
// sweep (it is called first, then check); nothing is returned then.
Result<FittedModel> train(const Corpus& corpus, const TrainOptions& options,
                          InterruptCheck check = nullptr, void* context = nullptr,
                          TrainProgress progress = {});

// The checks train() makes before any work, with its messages, in its
// order (see train() above); shared with the parallel trainer.
Result<void> validate_train_options(const Corpus& corpus, const TrainOptions& options);

// One sample of the averaged matrices, as train() takes it:
// word_topic[w * K + k] = ((n_wk + beta) / (beta_sum + n_k)) + word_topic[w * K + k]
// and doc_topic[d * K + k] = ((alpha_k + n_dk) / (alpha_sum + N_d)) + doc_topic[d * K + k],
// word by word and document by document.
// REQUIRES: arrays of V * K and D * K values; state initialised from corpus.
void accumulate_word_topic(const model::TopicModel& state, std::vector<double>& word_topic);
void accumulate_doc_topic(const model::TopicModel& state, const Corpus& corpus,
                          std::vector<double>& doc_topic);

// The progress line for an iteration and a per-token log-likelihood, with its
// line feed: the value in fixed point with five decimals, "NaN" for a NaN,
// "inf" / "-inf" for infinities.
std::string progress_line(uint64_t iteration, double ll_per_token);

}  // namespace korrin

#endif  // KORRIN_ENGINE_TRAIN_H_
