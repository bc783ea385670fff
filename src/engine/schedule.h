// The training schedule: one driver for every Markov chain the engine runs.
//
// DESCRIPTION
//   A training run is a chain of sampler states plus a schedule around it.
//   The chain decides how a sweep moves the topics (sequentially with one
//   random stream, in parallel against a snapshot, by blocks, ...); the
//   schedule decides everything else, once for all chains:
//
//   For iterations I, burn_in B, optimize_interval O, num_samples S and
//   sample_interval G: sweeps 1..I, each followed (when O != 0, the sweep
//   number is > B and a multiple of O) by optimize_alpha then optimize_beta,
//   and (when verbose and the sweep number is a multiple of
//   kLogLikelihoodEvery = 50) by the line "<{sweep}> LL/token: {value}" on
//   file descriptor 2; then S times: G sweeps and one accumulation of the
//   averaged topic-word and document-topic matrices, which are divided by S
//   at the end.  I + S * G sweeps in all, numbered 1, 2, ... across both
//   phases.  An optional progress hook hears about every sweep (with the
//   per-token log-likelihood where verbose prints it) and may stop the run;
//   the interrupt check is asked after the hook of every sweep and after
//   every accumulation (so a huge S with G = 0 still stops).  Neither
//   changes a result: the log-likelihood only reads the state.
//
// EARLY STOP
//   Off by default (early_stop_tolerance 0).  When on, the log-likelihood
//   is computed at every main sweep that carries it (multiples of 50) and
//   handed to the plan; a checkpoint past burn_in whose per-token value
//   differs from the previous checkpoint's by less than tolerance times the
//   previous value's magnitude counts as quiet, any other resets the count,
//   and after early_stop_window quiet checkpoints in a row the main phase
//   ends at that sweep.  The sampling phase follows as usual, numbered on
//   from there.  The decision reads only values the chain computes
//   deterministically, so a run stops at the same sweep for a seed whatever
//   the thread count, in one process or on a cluster.
//
//   SchedulePlan is that schedule as a sequence of steps, computed one at a
//   time: a run may ask for up to 2^64 - 1 sweeps, so no list of steps is
//   ever built.  run_schedule() walks the plan over a Chain; the cluster
//   driver (korrin.dask) walks the same plan through _korrin._ScheduleSteps
//   and only moves bytes between its workers.
//
// ADDING A CHAIN
//   A chain implements the three members of Chain and nothing else; it owns
//   its state (a model::TopicModel, made by prior_state) and whatever it
//   sweeps with.  For example, a chain that sweeps by blocks on a pool:
//
//     class BlockedChain final : public Chain {
//      public:
//       BlockedChain(const Corpus& corpus, const TrainOptions& options,
//                    size_t num_threads)
//           : state_(prior_state(corpus, options)), pool_(num_threads),
//             sweeper_(corpus, options.num_topics) {}
//       void initialize(uint64_t seed) override {
//         sweeper_.initialize(state_, seed, pool_);
//       }
//       void run_sweep(uint64_t seed, uint64_t sweep) override {
//         sweeper_.run_sweep(state_, seed, sweep, pool_);
//       }
//       model::TopicModel& state() override { return state_; }
//
//      private:
//       model::TopicModel state_;
//       ThreadPool pool_;
//       BlockedSweeper sweeper_;
//     };
//
//     Result<FittedModel> train_blocked(const Corpus& corpus,
//                                       const TrainOptions& options,
//                                       size_t num_threads, ...) {
//       KORRIN_RETURN_IF_ERROR(validate_train_options(corpus, options));
//       BlockedChain chain(corpus, options, num_threads);
//       return run_schedule(corpus, options, chain, check, context, progress);
//     }
//
//   The chain never sees the sweep counts, the burn-in, the hook or the
//   interrupt; it gets the seed and the sweep number so that a
//   counter-based chain can key its random values by them (a chain with its
//   own stream, like the sequential one, seeds it in initialize and ignores
//   them afterwards).
//
// COST
//   One virtual call per sweep; the schedule's own work per sweep is a few
//   integer comparisons.  Re-estimation, the log-likelihood and the
//   accumulations cost what their functions cost, at the steps above.
//
// Covered by tests/cpp/schedule_test.cpp, and through the two engines by
// tests/cpp/train_test.cpp and tests/cpp/parallel_train_test.cpp.
#ifndef KORRIN_ENGINE_SCHEDULE_H_
#define KORRIN_ENGINE_SCHEDULE_H_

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
  // Early stop of the main phase (see EARLY STOP above): 0 turns it off.
  double early_stop_tolerance = 0.0;
  uint64_t early_stop_window = 3;  // quiet log-likelihood checkpoints in a row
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

// Checks options against corpus before any work.  Fails with kInvalidInput,
// in this order, when: the corpus has no documents ("corpus contains no
// documents"); the corpus has no word types ("corpus has no word types");
// num_samples is 0 ("num_samples must be >= 1"); num_topics is 0; alpha_sum
// is given and not a positive finite number, above 1e300, or so small that
// alpha_sum / num_topics is below 1e-10 (kHyperparameterFloor); beta is not
// a positive finite number, below 1e-10, or beta * V is above 1e300; a word
// occurs more often than a packed count can hold for num_topics, or the
// corpus has more than 2^32 - 1 tokens; the model's tables for num_topics
// would take more than half of the physical memory; early_stop_tolerance is
// not a finite number >= 0, or it is on and early_stop_window is 0.
Result<void> validate_train_options(const Corpus& corpus, const TrainOptions& options);

// The parts of validate_train_options() that do not read the documents, for
// a run whose corpus is spread over processes: the option checks (from
// num_samples to early_stop_window, with V = num_types), and the memory the
// model's tables for num_topics, V words and D documents would take.  Same
// messages.
Result<void> validate_option_values(const TrainOptions& options, uint64_t num_types);
Result<void> check_model_memory(uint64_t num_topics, uint64_t num_types, uint64_t num_docs);

// The state every chain starts from: TopicModel::create with options'
// num_topics, the corpus's vocabulary size, alpha_sum (num_topics when not
// given) and beta; no counts or assignments yet.
// REQUIRES: validate_train_options(corpus, options) succeeded.
model::TopicModel prior_state(const Corpus& corpus, const TrainOptions& options);

// One step of a schedule: the sweep it runs (0 for none: a sample taken with
// sample_interval 0), then, in this order, whether the hyperparameters are
// re-estimated (optimize_alpha, then optimize_beta), whether the sweep's
// log-likelihood is due for progress (the verbose line and the hook), and
// whether a sample of the averaged matrices is taken.
struct ScheduleStep {
  uint64_t sweep = 0;
  bool reestimate = false;
  bool log_likelihood = false;
  bool accumulate = false;

  bool operator==(const ScheduleStep&) const = default;
};

// The steps of a run for its iterations, burn_in, optimize_interval,
// num_samples, sample_interval and early stop (the other options play no
// part), in order, one at a time.  A plain value: copying it copies its
// position.
class SchedulePlan {
 public:
  // Main sweeps whose number is a multiple of this carry the log-likelihood.
  static constexpr uint64_t kLogLikelihoodEvery = 50;

  explicit SchedulePlan(const TrainOptions& options);

  // M + S * G, or UINT64_MAX when that does not fit in 64 bits, where M is
  // iterations until an early stop and the main sweeps run after it.
  uint64_t total_sweeps() const { return total_sweeps_; }

  // The main sweeps handed out so far: iterations once the main phase is
  // over, fewer when it stopped early.
  uint64_t main_sweeps() const { return main_sweeps_; }

  // True when the plan must be told the log-likelihood of every step that
  // carries one (early stop is on).
  bool needs_log_likelihood() const { return tolerance_ > 0.0; }

  // The next step, or nothing after the last one.  With sample_interval 0
  // each sample is a step without a sweep.  Sweep numbers past 2^64 - 1
  // (an I + S * G that overflows) wrap; no run gets that far.
  std::optional<ScheduleStep> next();

  // Tells the plan the per-token log-likelihood after the step next() last
  // returned; with early stop on, it may end the main phase there.  Ignored
  // when early stop is off or that step carried no log-likelihood.
  void observe_log_likelihood(double ll_per_token);

 private:
  uint64_t iterations_;
  uint64_t burn_in_;
  uint64_t optimize_interval_;
  uint64_t num_samples_;
  uint64_t sample_interval_;
  uint64_t total_sweeps_;
  uint64_t sweep_ = 0;             // sweeps handed out so far
  uint64_t main_sweeps_ = 0;       // of them, in the main phase
  uint64_t samples_ = 0;           // samples handed out so far
  uint64_t sample_sweeps_ = 0;     // sweeps of the current sample so far
  double tolerance_;
  uint64_t window_;
  bool due_ = false;               // the last step carried the log-likelihood
  bool has_previous_ = false;      // previous_ holds a checkpoint's value
  double previous_ = 0.0;
  uint64_t quiet_ = 0;             // quiet checkpoints in a row
  bool stopped_ = false;           // the main phase ended early
};

// A Markov chain the schedule drives.  It owns the sampler state that the
// schedule reads (log-likelihood, accumulation) and re-estimates between
// sweeps; a sweep must read alpha and beta from that state afresh.  Not
// copyable: a chain holds its state and its sweeper's buffers.
class Chain {
 public:
  Chain() = default;
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;
  virtual ~Chain() = default;

  // Gives every token its first topic from seed and builds the counts.
  // Called once, before any sweep.
  virtual void initialize(uint64_t seed) = 0;

  // Runs sweep number `sweep`; the schedule calls it for 1, 2, ... in order,
  // with the seed initialize() had.
  virtual void run_sweep(uint64_t seed, uint64_t sweep) = 0;

  // The state: counts and assignments after the last sweep, with the
  // hyperparameters the schedule last set.  The same object on every call.
  virtual model::TopicModel& state() = 0;
};

// Runs the schedule of options over chain for corpus (see the top of this
// file) and returns the fitted model; the chain's state is moved into it,
// after which the chain is spent.  Fails with kInterrupted ("interrupted")
// when progress.hook returns true after a sweep, or check(context) does after
// a sweep (asked after the hook) or after a sample's accumulation; nothing
// is returned then.
// REQUIRES: validate_train_options(corpus, options) succeeded; chain's state
// is prior_state(corpus, options), not yet initialised, for this corpus.
Result<FittedModel> run_schedule(const Corpus& corpus, const TrainOptions& options, Chain& chain,
                                 InterruptCheck check = nullptr, void* context = nullptr,
                                 TrainProgress progress = {});

// One sample of the averaged matrices, as the schedule takes it:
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

#endif  // KORRIN_ENGINE_SCHEDULE_H_
