// Test-only helpers shared by the tests of the chains that have a plain
// reference (the parallel and the blocked one): training options in one
// call, bit patterns of doubles, and the first difference between two fits
// or between a reference state and the core's packed one.
#ifndef KORRIN_TESTS_CPP_TESTING_CHAIN_COMPARE_H_
#define KORRIN_TESTS_CPP_TESTING_CHAIN_COMPARE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "corpus/corpus.h"
#include "engine/fitted_model.h"
#include "engine/schedule.h"
#include "model/topic_model.h"
#include "testing/parallel_reference.h"

namespace korrin::testing {

// TrainOptions with these schedule fields, the rest at their defaults.
TrainOptions options_of(uint64_t num_topics, uint64_t iterations, uint64_t burn_in,
                        uint64_t optimize_interval, uint64_t num_samples,
                        uint64_t sample_interval);

// The bit patterns of values, so that equality is bit equality.
std::vector<uint64_t> bits_of(const std::vector<double>& values);

// "" when the two fits have the same assignments, packed counts, totals,
// hyperparameters and averaged matrices, bit for bit; else the first field
// that differs.
std::string fit_difference(const FittedModel& want, const FittedModel& got);

// "" when got is want in the core's packed form (assignments, packed counts,
// word and document offsets, totals) and satisfies every invariant for
// corpus; else the first difference.
std::string state_difference(const reference::ParallelState& want, const model::TopicModel& got,
                             const Corpus& corpus);

// One long document over four words, and short ones: a word repeats many
// times in a document.
Corpus repeated_words_corpus();

}  // namespace korrin::testing

#endif  // KORRIN_TESTS_CPP_TESTING_CHAIN_COMPARE_H_
