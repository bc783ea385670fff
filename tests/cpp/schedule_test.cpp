// The training schedule: the step plan against a table of schedules (edges,
// saturation of the total, laziness), and run_schedule driving a chain that
// implements only the Chain interface, against the schedule written out as
// plain nested loops.
#include "engine/schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "model/random.h"
#include "testing/test_corpora.h"

namespace korrin {
namespace {

TrainOptions schedule(uint64_t iterations, uint64_t burn_in, uint64_t optimize_interval,
                      uint64_t num_samples, uint64_t sample_interval) {
  TrainOptions options;
  options.num_topics = 3;
  options.iterations = iterations;
  options.burn_in = burn_in;
  options.optimize_interval = optimize_interval;
  options.num_samples = num_samples;
  options.sample_interval = sample_interval;
  options.seed = 7;
  return options;
}

// The steps of a plan, one word each: the sweep number ("-" for none)
// followed by r (re-estimation), l (log-likelihood due) and a (a sample).
std::string steps_of(SchedulePlan plan) {
  std::string out;
  while (std::optional<ScheduleStep> step = plan.next()) {
    if (!out.empty()) out += ' ';
    out += step->sweep == 0 ? "-" : std::to_string(step->sweep);
    if (step->reestimate) out += 'r';
    if (step->log_likelihood) out += 'l';
    if (step->accumulate) out += 'a';
  }
  return out;
}

TEST(SchedulePlan, Steps) {
  struct Case {
    const char* name;
    TrainOptions options;
    const char* steps;
  } cases[] = {
      {"re-estimation strictly after burn-in", schedule(6, 2, 2, 2, 3),
       "1 2 3 4r 5 6r 7 8 9a 10 11 12a"},
      {"burn-in 0 re-estimates from the first multiple", schedule(3, 0, 1, 1, 1),
       "1r 2r 3r 4a"},
      {"burn-in covering every sweep", schedule(4, 4, 1, 1, 1), "1 2 3 4 5a"},
      {"optimize_interval 0 never re-estimates", schedule(4, 0, 0, 1, 2), "1 2 3 4 5 6a"},
      {"interval longer than the run", schedule(4, 0, 5, 1, 1), "1 2 3 4 5a"},
      {"sample_interval 0: samples without sweeps", schedule(2, 0, 0, 3, 0), "1 2 -a -a -a"},
      {"no main sweeps", schedule(0, 0, 1, 2, 2), "1 2a 3 4a"},
      {"nothing but one sample", schedule(0, 0, 0, 1, 0), "-a"},
      {"one-sweep samples", schedule(1, 0, 1, 3, 1), "1r 2a 3a 4a"},
  };
  for (const Case& c : cases) {
    SchedulePlan plan(c.options);
    EXPECT_EQ(steps_of(plan), c.steps) << c.name;
    const uint64_t sweeps =
        c.options.iterations + c.options.num_samples * c.options.sample_interval;
    EXPECT_EQ(plan.total_sweeps(), sweeps) << c.name;
  }
}

// The log-likelihood is due at the main sweeps that are multiples of 50 and
// never in the sampling phase, whose numbers continue the main ones.
TEST(SchedulePlan, LogLikelihoodEveryFiftyMainSweeps) {
  struct Case {
    TrainOptions options;
    std::vector<uint64_t> due;
  } cases[] = {
      {schedule(120, 0, 0, 2, 20), {50, 100}},
      {schedule(49, 0, 0, 1, 60), {}},  // sweeps 50 and 100 are sampling sweeps
      {schedule(150, 150, 50, 1, 0), {50, 100, 150}},
  };
  for (const Case& c : cases) {
    SchedulePlan plan(c.options);
    std::vector<uint64_t> due;
    uint64_t sweeps = 0;
    while (std::optional<ScheduleStep> step = plan.next()) {
      if (step->sweep != 0) ++sweeps;
      if (step->log_likelihood) due.push_back(step->sweep);
    }
    EXPECT_EQ(sweeps, plan.total_sweeps());
    EXPECT_EQ(due, c.due) << c.options.iterations;
  }
}

// Totals that do not fit in 64 bits saturate; the plan hands out steps one
// at a time whatever it adds up to.
TEST(SchedulePlan, HugeSchedulesSaturateTheTotalAndStayLazy) {
  const uint64_t max = UINT64_MAX;
  struct Case {
    const char* name;
    TrainOptions options;
    uint64_t total;
  } cases[] = {
      {"fits exactly", schedule(max - 6, 0, 0, 2, 3), max},
      {"sum overflows", schedule(uint64_t{1} << 63, 0, 0, 2, uint64_t{1} << 62), max},
      {"product overflows", schedule(0, 0, 0, uint64_t{1} << 32, uint64_t{1} << 32), max},
      {"iterations at the limit", schedule(max, 0, 0, 1, 1), max},
      {"one below the limit", schedule(max - 1, 0, 0, 1, 0), max - 1},
  };
  for (const Case& c : cases) {
    SchedulePlan plan(c.options);
    EXPECT_EQ(plan.total_sweeps(), c.total) << c.name;
  }

  SchedulePlan endless_main(schedule(max, 0, 3, 1, 1));
  std::string first;
  for (int i = 0; i < 4; ++i) first += std::to_string(endless_main.next()->sweep) + " ";
  EXPECT_EQ(first, "1 2 3 4 ");

  // Samples without sweeps, as many as 2^64 - 1: each one a step.
  SchedulePlan endless_samples(schedule(0, 0, 0, max, 0));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(endless_samples.next(), (ScheduleStep{0, false, false, true}));
  }
}

TrainOptions early_stop(uint64_t iterations, uint64_t burn_in, double tolerance,
                        uint64_t window) {
  TrainOptions options = schedule(iterations, burn_in, 0, 2, 5);
  options.early_stop_tolerance = tolerance;
  options.early_stop_window = window;
  return options;
}

// Early stop on a log-likelihood trace fed to the plan checkpoint by
// checkpoint (the last value repeats past the trace's end): where the main
// phase ends, and that the sampling phase then runs in full, numbered on.
TEST(SchedulePlan, EarlyStopOnAFedTrace) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    TrainOptions options;
    std::vector<double> trace;  // at sweeps 50, 100, 150, ...
    uint64_t main_sweeps;
  } cases[] = {
      {"off: the trace plays no part", early_stop(400, 0, 0.0, 1), {-7.0}, 400},
      {"flat after a climb, window 2", early_stop(400, 100, 0.01, 2),
       {-8.0, -7.5, -7.0, -7.0}, 250},
      {"quiet checkpoints up to burn_in do not count", early_stop(400, 200, 0.01, 2), {-7.0},
       300},
      {"a loud checkpoint resets the count", early_stop(400, 0, 0.01, 2),
       {-7.0, -7.0, -6.0, -6.0}, 250},
      {"the change must be below the tolerance, not equal", early_stop(400, 0, 0.0625, 1),
       {-8.0, -7.5, -7.25}, 150},
      {"relative to the value before", early_stop(400, 0, 0.01, 1),
       {-1000.0, -995.0}, 100},
      {"relative, loud at the same step", early_stop(400, 0, 0.001, 1),
       {-1000.0, -995.0, -990.0, -989.5}, 200},
      {"NaN is never quiet", early_stop(400, 0, 0.5, 1), {nan}, 400},
      {"the first checkpoint has nothing to compare", early_stop(400, 0, 1.0, 1), {-7.0}, 100},
      {"a stop at the last main sweep changes nothing", early_stop(100, 0, 1.0, 1), {-7.0}, 100},
      {"window longer than the run", early_stop(400, 0, 0.5, 8), {-7.0}, 400},
      {"iterations not a multiple of 50", early_stop(120, 0, 0.5, 1), {-7.0}, 100},
  };
  for (const Case& c : cases) {
    SchedulePlan plan(c.options);
    const uint64_t sampling = c.options.num_samples * c.options.sample_interval;
    EXPECT_EQ(plan.total_sweeps(), c.options.iterations + sampling) << c.name;
    EXPECT_EQ(plan.needs_log_likelihood(), c.options.early_stop_tolerance > 0) << c.name;
    size_t fed = 0;
    uint64_t sweeps = 0;
    uint64_t last_sweep = 0;
    uint64_t samples = 0;
    while (std::optional<ScheduleStep> step = plan.next()) {
      if (step->sweep != 0) {
        ++sweeps;
        EXPECT_EQ(step->sweep, last_sweep + 1) << c.name;
        last_sweep = step->sweep;
      }
      if (step->accumulate) ++samples;
      if (step->log_likelihood) {
        EXPECT_LE(step->sweep, c.main_sweeps) << c.name;
        plan.observe_log_likelihood(c.trace[std::min(fed++, c.trace.size() - 1)]);
      }
    }
    EXPECT_EQ(plan.main_sweeps(), c.main_sweeps) << c.name;
    EXPECT_EQ(plan.total_sweeps(), c.main_sweeps + sampling) << c.name;
    EXPECT_EQ(sweeps, c.main_sweeps + sampling) << c.name;
    EXPECT_EQ(samples, c.options.num_samples) << c.name;
  }
}

// A value told to the plan after a step that carried no log-likelihood is
// not a checkpoint: it neither counts as quiet nor moves the reference.
TEST(SchedulePlan, OnlyDueValuesAreCheckpoints) {
  SchedulePlan plan(early_stop(300, 0, 0.01, 1));
  std::vector<uint64_t> due;
  while (std::optional<ScheduleStep> step = plan.next()) {
    if (step->log_likelihood) {
      due.push_back(step->sweep);
      plan.observe_log_likelihood(-7.0 - static_cast<double>(due.size()));  // always loud
    } else {
      plan.observe_log_likelihood(-7.0 - static_cast<double>(due.size()));  // equal: quiet
    }
  }
  EXPECT_EQ(plan.main_sweeps(), 300u);
  EXPECT_EQ(due, (std::vector<uint64_t>{50, 100, 150, 200, 250, 300}));
}

// A chain that implements the interface and nothing more: its state after
// sweep n is a fresh random assignment keyed by (seed, n), so what the
// schedule reads tells which sweep it read after.  Every call is logged,
// next to the hook's reports and the interrupt checks, in one event list.
struct EventLog {
  std::vector<std::string> events;
  uint64_t stop_hook_at = 0;   // sweep whose report stops the run; 0: never
  uint64_t stop_check_at = 0;  // the check call that stops the run; 0: never
  uint64_t checks = 0;
};

class RecordingChain final : public Chain {
 public:
  RecordingChain(const Corpus& corpus, const TrainOptions& options, EventLog& log)
      : corpus_(corpus), state_(prior_state(corpus, options)), log_(log) {}

  void initialize(uint64_t seed) override {
    log_.events.push_back("init " + std::to_string(seed));
    assign(seed, 0);
  }
  // "sweep n/seed", with a '*' when the hyperparameters changed since the
  // previous sweep (re-estimation ran in between).
  void run_sweep(uint64_t seed, uint64_t sweep) override {
    const bool changed = state_.alpha_sum != last_alpha_sum_ || state_.beta != last_beta_;
    log_.events.push_back("sweep " + std::to_string(sweep) + "/" + std::to_string(seed) +
                          (changed ? "*" : ""));
    assign(seed, sweep);
  }
  model::TopicModel& state() override { return state_; }

  // The state this chain holds after sweep `sweep` (0: initialisation), with
  // the hyperparameters of `like`.
  static model::TopicModel state_after(const Corpus& corpus, const model::TopicModel& like,
                                       uint64_t seed, uint64_t sweep) {
    model::TopicModel state = like;
    std::fill(state.topic_totals.begin(), state.topic_totals.end(), 0);
    RandomSource random(seed, sweep);
    state.initialize(corpus, random);
    return state;
  }

 private:
  void assign(uint64_t seed, uint64_t sweep) {
    state_ = state_after(corpus_, state_, seed, sweep);
    last_alpha_sum_ = state_.alpha_sum;
    last_beta_ = state_.beta;
  }

  const Corpus& corpus_;
  model::TopicModel state_;
  EventLog& log_;
  double last_alpha_sum_ = 0.0;
  double last_beta_ = 0.0;
};

bool log_hook(void* context, const SweepProgress& progress) {
  auto* log = static_cast<EventLog*>(context);
  log->events.push_back("hook " + std::to_string(progress.sweep) + "/" +
                        std::to_string(progress.total_sweeps) +
                        (progress.has_log_likelihood ? " ll" : ""));
  return progress.sweep == log->stop_hook_at;
}

bool log_check(void* context) {
  auto* log = static_cast<EventLog*>(context);
  log->events.push_back("check");
  return ++log->checks == log->stop_check_at;
}

// The schedule written out as the plain loops it is, with the events the
// recording chain, hook and check log.  Also gives the sampled sweeps.
std::vector<std::string> expected_events(const TrainOptions& o, std::vector<uint64_t>& sampled) {
  const uint64_t total = o.iterations + o.num_samples * o.sample_interval;
  const std::string seed = std::to_string(o.seed);
  std::vector<std::string> events = {"init " + seed};
  bool reestimated = false;
  uint64_t sweep = 0;
  auto run = [&](bool main) {
    ++sweep;
    events.push_back("sweep " + std::to_string(sweep) + "/" + seed + (reestimated ? "*" : ""));
    reestimated = false;
    events.push_back("hook " + std::to_string(sweep) + "/" + std::to_string(total) +
                     (main && sweep % 50 == 0 ? " ll" : ""));
    events.push_back("check");
  };
  for (uint64_t i = 1; i <= o.iterations; ++i) {
    run(true);
    reestimated = o.optimize_interval != 0 && i > o.burn_in && i % o.optimize_interval == 0;
  }
  for (uint64_t s = 0; s < o.num_samples; ++s) {
    for (uint64_t g = 0; g < o.sample_interval; ++g) run(false);
    sampled.push_back(sweep);
    events.push_back("check");
  }
  return events;
}

TEST(RunSchedule, DrivesAChainThroughTheInterfaceAlone) {
  const Corpus corpus = testing::random_corpus(3, 12, 10, 9);
  struct Case {
    const char* name;
    TrainOptions options;
  } cases[] = {
      {"both phases, re-estimation", schedule(6, 2, 2, 2, 3)},
      {"log-likelihood at 50 and 100", schedule(100, 80, 10, 1, 2)},
      {"sample_interval 0", schedule(3, 0, 1, 3, 0)},
      {"no main sweeps", schedule(0, 0, 1, 2, 2)},
  };
  for (const Case& c : cases) {
    EventLog log;
    RecordingChain chain(corpus, c.options, log);
    Result<FittedModel> fitted = run_schedule(corpus, c.options, chain, &log_check, &log,
                                              TrainProgress{&log_hook, &log});
    ASSERT_TRUE(fitted.ok()) << c.name;
    std::vector<uint64_t> sampled;
    EXPECT_EQ(log.events, expected_events(c.options, sampled)) << c.name;

    // The averages are those of the states after the sampled sweeps (the
    // hyperparameters no longer move in the sampling phase).
    const uint64_t K = c.options.num_topics;
    std::vector<double> word_topic(corpus.num_types() * K, 0.0);
    std::vector<double> doc_topic(corpus.num_docs() * K, 0.0);
    for (uint64_t sweep : sampled) {
      const model::TopicModel state =
          RecordingChain::state_after(corpus, fitted->state, c.options.seed, sweep);
      accumulate_word_topic(state, word_topic);
      accumulate_doc_topic(state, corpus, doc_topic);
    }
    for (double& v : word_topic) v = v / static_cast<double>(sampled.size());
    for (double& v : doc_topic) v = v / static_cast<double>(sampled.size());
    EXPECT_EQ(fitted->word_topic, word_topic) << c.name;
    EXPECT_EQ(fitted->doc_topic, doc_topic) << c.name;
    // The chain's last state is the model's.
    EXPECT_EQ(fitted->state.topic_assignments,
              RecordingChain::state_after(corpus, fitted->state, c.options.seed, sampled.back())
                  .topic_assignments)
        << c.name;
  }
}

// A stop from the hook or the check ends the run at once: the events end with
// the report or check that asked, and nothing is returned.
TEST(RunSchedule, StopsWhereTheHookOrTheCheckAsks) {
  const Corpus corpus = testing::random_corpus(4, 8, 8, 6);
  const TrainOptions options = schedule(4, 0, 2, 2, 2);  // 8 sweeps, 2 samples
  struct Case {
    const char* name;
    uint64_t stop_hook_at;
    uint64_t stop_check_at;
    size_t events;  // how many of the full run's events happen
  } cases[] = {
      {"hook at the first sweep", 1, 0, 3},
      {"hook in the sampling phase", 6, 0, 1 + 5 * 3 + 2},
      {"check after the first sweep", 0, 1, 4},
      {"check after the first sample", 0, 7, 1 + 6 * 3 + 1},
      {"check after the last sample", 0, 10, 1 + 8 * 3 + 2},
  };
  std::vector<uint64_t> sampled;
  const std::vector<std::string> all = expected_events(options, sampled);
  for (const Case& c : cases) {
    EventLog log;
    log.stop_hook_at = c.stop_hook_at;
    log.stop_check_at = c.stop_check_at;
    RecordingChain chain(corpus, options, log);
    Result<FittedModel> fitted =
        run_schedule(corpus, options, chain, &log_check, &log, TrainProgress{&log_hook, &log});
    ASSERT_FALSE(fitted.ok()) << c.name;
    EXPECT_EQ(fitted.error().kind, ErrorKind::kInterrupted) << c.name;
    EXPECT_EQ(fitted.error().message, "interrupted") << c.name;
    EXPECT_EQ(log.events, std::vector<std::string>(all.begin(), all.begin() + c.events))
        << c.name;
  }
}

// With early stop on, run_schedule computes the log-likelihood at the due
// sweeps with no hook and no verbose line, and a stop at sweep m leaves the
// model a run of m main sweeps gives; the hook's total shrinks from the
// stopping sweep on.
TEST(RunSchedule, EarlyStopEndsTheMainPhaseWithoutAHook) {
  const Corpus corpus = testing::random_corpus(3, 12, 10, 9);
  TrainOptions options = schedule(400, 0, 0, 2, 3);
  options.early_stop_tolerance = 1e300;  // every checkpoint with one before is quiet
  options.early_stop_window = 2;         // stops at sweep 150

  EventLog quiet_log;
  RecordingChain quiet(corpus, options, quiet_log);
  Result<FittedModel> stopped = run_schedule(corpus, options, quiet);
  ASSERT_TRUE(stopped.ok());

  EventLog hook_log;
  RecordingChain hooked(corpus, options, hook_log);
  ASSERT_TRUE(run_schedule(corpus, options, hooked, nullptr, nullptr,
                           TrainProgress{&log_hook, &hook_log})
                  .ok());
  const std::string full = std::to_string(400 + 6);
  const std::string cut = std::to_string(150 + 6);
  std::vector<std::string> hooks;
  for (const std::string& e : hook_log.events) {
    if (e.rfind("hook ", 0) == 0) hooks.push_back(e);
  }
  ASSERT_EQ(hooks.size(), 156u);
  EXPECT_EQ(hooks[148], "hook 149/" + full);
  EXPECT_EQ(hooks[149], "hook 150/" + cut + " ll");
  EXPECT_EQ(hooks[155], "hook 156/" + cut);

  TrainOptions short_run = schedule(150, 0, 0, 2, 3);
  EventLog plain_log;
  RecordingChain plain(corpus, short_run, plain_log);
  Result<FittedModel> expected = run_schedule(corpus, short_run, plain);
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(quiet_log.events, plain_log.events);
  EXPECT_EQ(stopped->word_topic, expected->word_topic);
  EXPECT_EQ(stopped->doc_topic, expected->doc_topic);
  EXPECT_EQ(stopped->state.topic_assignments, expected->state.topic_assignments);
}

}  // namespace
}  // namespace korrin
