// Covered by tests/cpp/blocked_train_test.cpp.
#include "engine/blocked_train.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "base/thread_pool.h"
#include "model/topic_model.h"
#include "sampler/blocked_sweep.h"

namespace korrin {
namespace {

// The blocked chain: each sweep is B rounds of blocks that share no word and
// no document, on a pool that lives as long as the chain.
class BlockedChain final : public Chain {
 public:
  // Members are built in declaration order (pool, sweeper, then state), and the prior state comes
  // from prior_state with the options' topics and priors.
  BlockedChain(const Corpus& corpus, const TrainOptions& options, uint64_t num_blocks,
               size_t num_threads)
      : pool_(num_threads),
        sweeper_(corpus, options.num_topics, num_blocks, num_threads),
        state_(prior_state(corpus, options)) {}

  // Both steps hand the one long-lived pool to the sweeper, so no sweep spawns its own threads.
  void initialize(uint64_t seed) override { sweeper_.initialize(state_, seed, pool_); }
  void run_sweep(uint64_t seed, uint64_t sweep) override {
    sweeper_.run_sweep(state_, seed, sweep, pool_);
  }
  // run_schedule reads and re-estimates the model through this reference between sweeps.
  model::TopicModel& state() override { return state_; }

 private:
  ThreadPool pool_;
  BlockedSweeper sweeper_;
  model::TopicModel state_;
};

}  // namespace

Result<FittedModel> train_blocked(const Corpus& corpus, const TrainOptions& options,
                                  uint64_t num_blocks, size_t num_threads, InterruptCheck check,
                                  void* context, TrainProgress progress) {
  if (Result<void> valid = validate_train_options(corpus, options); !valid.ok()) {
    return std::move(valid).error();
  }
  // This check follows validate_train_options, so an option error is reported before a too-large
  // block count.
  if (num_blocks > kMaxBlocks) {
    return Error{ErrorKind::kInvalidInput, "num_blocks must be at most " +
                                               std::to_string(kMaxBlocks) + ", got " +
                                               std::to_string(num_blocks)};
  }
  // Zero selects default_num_blocks, sized from the corpus's token count and the topic count.
  const uint64_t blocks =
      num_blocks != 0 ? num_blocks : default_num_blocks(corpus.total_tokens(), options.num_topics);
  // A thread count of 0 or 1 both give a one-thread pool.
  BlockedChain chain(corpus, options, blocks, num_threads > 1 ? num_threads : 1);
  return run_schedule(corpus, options, chain, check, context, progress);
}

}  // namespace korrin
