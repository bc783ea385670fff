// The training schedule (engine/schedule.h) over the blocked chain of
// sampler/blocked_sweep.h: the same options, checks, messages, schedule,
// re-estimation, progress hook, interrupt points and averaged matrices, with
// each sweep's blocks run by num_threads threads.  The result is a function
// of the corpus, the options, the number of blocks and the seed only: any
// num_threads gives the same bits.  It is neither train()'s result nor
// train_parallel()'s: the three are different chains.
//
// Threads: a pool of num_threads (0 counts as 1) lives for the call; the
// calling thread is one of them.  Hooks and interrupt checks run on the
// calling thread only, between sweeps, never while workers run.
//
// Covered by tests/cpp/blocked_train_test.cpp.
#ifndef KORRIN_ENGINE_BLOCKED_TRAIN_H_
#define KORRIN_ENGINE_BLOCKED_TRAIN_H_

#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "base/interrupt.h"
#include "corpus/corpus.h"
#include "engine/fitted_model.h"
#include "engine/schedule.h"

namespace korrin {

// The largest number of blocks per side a run accepts: a sweep is B rounds
// of B blocks, and more blocks than this would only add rounds.
inline constexpr uint64_t kMaxBlocks = 4096;

// Trains a model with the blocked chain, num_blocks slices and stripes (0:
// default_num_blocks for the corpus and options.num_topics).  Fails as
// train() does, with the same messages in the same order, then with
// kInvalidInput "num_blocks must be at most 4096, got {n}"; kInterrupted as
// train_parallel().
Result<FittedModel> train_blocked(const Corpus& corpus, const TrainOptions& options,
                                  uint64_t num_blocks, size_t num_threads,
                                  InterruptCheck check = nullptr, void* context = nullptr,
                                  TrainProgress progress = {});

}  // namespace korrin

#endif  // KORRIN_ENGINE_BLOCKED_TRAIN_H_
