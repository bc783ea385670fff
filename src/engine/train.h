// train(): the sequential chain under the training schedule.
//
// The chain: every token drawn in corpus order from one random stream,
// seeded once (model/random.h), with the sweep of sampler/sweep.h; the
// initial assignment draws from the same stream.  One uniform draw per token
// per sweep after the initial assignment.  The schedule around it (sweep
// numbering, burn-in, re-estimation, the progress line and hook, the
// interrupt points, the averaged matrices) is engine/schedule.h's, which
// also holds the options and progress records this header has always
// offered.
//
// Covered by tests/cpp/train_test.cpp.
#ifndef KORRIN_ENGINE_TRAIN_H_
#define KORRIN_ENGINE_TRAIN_H_

#include "base/error.h"
#include "base/interrupt.h"
#include "corpus/corpus.h"
#include "engine/fitted_model.h"
#include "engine/schedule.h"

namespace korrin {

// Trains a model on corpus with the sequential chain.  Fails with
// kInvalidInput, before any work, as validate_train_options() does
// (engine/schedule.h), with its messages in its order.  Fails with
// kInterrupted ("interrupted") when check(context) returns true after a sweep
// or a sample's accumulation, or when progress.hook returns true after a
// sweep (it is called first, then check); nothing is returned then.
Result<FittedModel> train(const Corpus& corpus, const TrainOptions& options,
                          InterruptCheck check = nullptr, void* context = nullptr,
                          TrainProgress progress = {});

}  // namespace korrin

#endif  // KORRIN_ENGINE_TRAIN_H_
