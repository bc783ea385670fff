// Covered by tests/cpp/train_test.cpp.
#include "engine/train.h"

#include <cstdint>
#include <utility>

#include "model/random.h"
#include "model/topic_model.h"
#include "sampler/sweep.h"

namespace korrin {
namespace {

// One random stream over the whole run: the initial assignment and every
// sweep draw from it in turn, so the seed and sweep number the schedule
// passes to run_sweep are already in its position.
class SequentialChain final : public Chain {
 public:
  SequentialChain(const Corpus& corpus, const TrainOptions& options)
      : corpus_(corpus),
        state_(prior_state(corpus, options)),
        random_(options.seed),
        scratch_(options.num_topics) {}

  void initialize(uint64_t seed) override {
    random_ = RandomSource(seed);
    state_.initialize(corpus_, random_);
  }
  void run_sweep(uint64_t, uint64_t) override { run_iteration(state_, corpus_, random_, scratch_); }
  model::TopicModel& state() override { return state_; }

 private:
  const Corpus& corpus_;
  model::TopicModel state_;
  RandomSource random_;
  SweepScratch scratch_;
};

}  // namespace

Result<FittedModel> train(const Corpus& corpus, const TrainOptions& options,
                          InterruptCheck check, void* context, TrainProgress progress) {
  if (Result<void> valid = validate_train_options(corpus, options); !valid.ok()) {
    return std::move(valid).error();
  }
  SequentialChain chain(corpus, options);
  return run_schedule(corpus, options, chain, check, context, progress);
}

}  // namespace korrin
