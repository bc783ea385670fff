// The training schedule (engine/schedule.h) over the parallel chain
// of sampler/parallel_sweep.h: the same options, checks, messages, schedule,
// re-estimation, progress hook, interrupt points and averaged matrices, with
// each sweep run by num_threads threads.  The result is a function of the
// corpus, the options and the seed only: any num_threads gives the same
// bits.  It is not train()'s result: the two engines are different chains.
//
// Threads: a pool of num_threads (0 counts as 1) lives for the call; the
// calling thread is one of them.  Hooks and interrupt checks run on the
// calling thread only, between sweeps, never while workers run.
//
// Covered by tests/cpp/parallel_train_test.cpp.
#ifndef KORRIN_ENGINE_PARALLEL_TRAIN_H_
#define KORRIN_ENGINE_PARALLEL_TRAIN_H_

#include <cstddef>

#include "base/error.h"
#include "base/interrupt.h"
#include "corpus/corpus.h"
#include "engine/fitted_model.h"
#include "engine/train.h"

namespace korrin {

// Trains a model with the parallel chain.  Fails as train() does, with the
// same messages in the same order; kInterrupted when progress.hook returns
// true or check(context) does after a sweep (hook first), or check(context)
// after a sample's accumulation.  Sweeps are numbered as in train() for the
// hook; the log-likelihood is computed at the same sweeps.
Result<FittedModel> train_parallel(const Corpus& corpus, const TrainOptions& options,
                                   size_t num_threads, InterruptCheck check = nullptr,
                                   void* context = nullptr, TrainProgress progress = {});

}  // namespace korrin

#endif  // KORRIN_ENGINE_PARALLEL_TRAIN_H_
