// The top words of a fitted model: for each topic, word ids ranked by their
// averaged probability under that topic.
//
// ORDER
//   Highest probability first, as a stable sort by probability would leave
//   them: a word ranks ahead of another only when its probability is
//   strictly greater, so equal probabilities keep increasing word-id order.
//   A NaN probability (which a model made by train() does not hold) ranks
//   as -inf would, after every other number, so the ordering stays a strict
//   weak ordering.
//
// COST
//   Per topic, a partial sort of V ids that ranks only the n kept, O(V log n);
//   scratch of V ids and V keys reused from topic to topic.
//
// Covered by tests/cpp/top_words_test.cpp.
#ifndef KORRIN_ENGINE_TOP_WORDS_H_
#define KORRIN_ENGINE_TOP_WORDS_H_

#include <cstdint>
#include <vector>

#include "base/types.h"
#include "engine/fitted_model.h"

namespace korrin {

// For each topic k = 0 .. K-1 in order, the first min(n, V) word ids of the
// ranking above; K lists, each empty when n is 0.  Cannot fail.
// REQUIRES: model.word_topic holds V * K values (K = state.num_topics,
// V = state.num_types), else InternalFault.
std::vector<std::vector<WordId>> top_word_ids(const FittedModel& model, uint64_t n);

}  // namespace korrin

#endif  // KORRIN_ENGINE_TOP_WORDS_H_
