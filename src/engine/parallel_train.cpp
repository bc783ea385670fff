// Covered by tests/cpp/parallel_train_test.cpp.
#include "engine/parallel_train.h"

#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/thread_pool.h"
#include "model/topic_model.h"
#include "sampler/parallel_sweep.h"

namespace korrin {
namespace {

// The parallel chain: each sweep samples every document against the
// snapshot of the sweep's start, keyed by (seed, sweep, document), on a pool
// that lives as long as the chain.
class ParallelChain final : public Chain {
 public:
  ParallelChain(const Corpus& corpus, const TrainOptions& options, size_t num_threads)
      : pool_(num_threads),
        sweeper_(corpus, options.num_topics, num_threads),
        state_(prior_state(corpus, options)) {}

  void initialize(uint64_t seed) override { sweeper_.initialize(state_, seed, pool_); }
  void run_sweep(uint64_t seed, uint64_t sweep) override {
    sweeper_.run_sweep(state_, seed, sweep, pool_);
  }
  model::TopicModel& state() override { return state_; }

 private:
  ThreadPool pool_;
  ParallelSweeper sweeper_;
  model::TopicModel state_;
};

}  // namespace

Result<FittedModel> train_parallel(const Corpus& corpus, const TrainOptions& options,
                                   size_t num_threads, InterruptCheck check, void* context,
                                   TrainProgress progress) {
  if (Result<void> valid = validate_train_options(corpus, options); !valid.ok()) {
    return std::move(valid).error();
  }
  ParallelChain chain(corpus, options, num_threads > 1 ? num_threads : 1);
  return run_schedule(corpus, options, chain, check, context, progress);
}

}  // namespace korrin
