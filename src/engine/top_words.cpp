// Covered by tests/cpp/top_words_test.cpp.
#include "engine/top_words.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>

#include "base/error.h"

namespace korrin {

// Ranks each topic's word ids by their value in the word-major matrix word_topic (entry w * K + k)
// and keeps the first min(n, V). For each topic it copies the column into key, with NaN replaced
// by -inf, and resets order to 0..V-1. It then partially sorts only the kept prefix, breaking
// equal keys by the smaller id. With n = 5 and V = 3, every list holds all three ids.
std::vector<std::vector<WordId>> top_word_ids(const FittedModel& model, uint64_t n) {
  const size_t k_count = static_cast<size_t>(model.state.num_topics);
  const size_t v_count = static_cast<size_t>(model.state.num_types);
  KORRIN_CHECK(model.word_topic.size() == k_count * v_count);
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(n, v_count));

  std::vector<std::vector<WordId>> result(k_count);
  std::vector<WordId> order(v_count);
  std::vector<double> key(v_count);
  for (size_t k = 0; k < k_count; ++k) {
    for (size_t w = 0; w < v_count; ++w) {
      const double p = model.word_topic[w * k_count + k];
      key[w] = std::isnan(p) ? -std::numeric_limits<double>::infinity() : p;
    }
    std::iota(order.begin(), order.end(), WordId{0});
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep),
                      order.end(), [&](WordId a, WordId b) {
                        return key[a] > key[b] || (key[a] == key[b] && a < b);
                      });
    result[k].assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep));
  }
  return result;
}

}  // namespace korrin
