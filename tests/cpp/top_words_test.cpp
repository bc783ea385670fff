// The ranking of top_word_ids: probability first, ties in word-id order,
// NaN as -inf; n of 0, below, at and beyond V.  Checked on a small model with
// ties and against a stable sort by probability on a larger one.
#include "engine/top_words.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "model/topic_model.h"

namespace korrin {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using Ranking = std::vector<std::vector<WordId>>;

// A model whose only meaningful field is word_topic, given topic-major as
// probs[k][w] and stored word-major as the record holds it.
FittedModel model_with(const std::vector<std::vector<double>>& probs) {
  const uint64_t k_count = probs.size();
  const uint64_t v_count = probs.empty() ? 0 : probs[0].size();
  FittedModel model;
  model.state = model::TopicModel::create(k_count, v_count, 1.0, 0.01);
  model.word_topic.resize(k_count * v_count);
  for (uint64_t w = 0; w < v_count; ++w) {
    for (uint64_t k = 0; k < k_count; ++k) model.word_topic[w * k_count + k] = probs[k][w];
  }
  return model;
}

// Topic 0 has two pairs of ties, topic 1 a NaN tied with -inf and +0.0 tied
// with -0.0, topic 2 all words equal.
const std::vector<std::vector<double>> kTies = {
    {0.1, 0.3, 0.1, 0.3, 0.2, 0.0},
    {kNaN, 0.25, 0.0, 0.25, -kInf, -0.0},
    {0.2, 0.2, 0.2, 0.2, 0.2, 0.2},
};

struct Case {
  uint64_t n;
  Ranking expected;
};

TEST(TopWordIds, RanksByProbabilityWithTiesInWordIdOrder) {
  const FittedModel model = model_with(kTies);
  const Case cases[] = {
      {0, {{}, {}, {}}},
      {1, {{1}, {1}, {0}}},
      {3, {{1, 3, 4}, {1, 3, 2}, {0, 1, 2}}},
      {6, {{1, 3, 4, 0, 2, 5}, {1, 3, 2, 5, 0, 4}, {0, 1, 2, 3, 4, 5}}},
      {7, {{1, 3, 4, 0, 2, 5}, {1, 3, 2, 5, 0, 4}, {0, 1, 2, 3, 4, 5}}},
      {UINT64_MAX, {{1, 3, 4, 0, 2, 5}, {1, 3, 2, 5, 0, 4}, {0, 1, 2, 3, 4, 5}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(top_word_ids(model, c.n), c.expected) << "n = " << c.n;
  }
}

TEST(TopWordIds, EmptyModels) {
  EXPECT_EQ(top_word_ids(model_with({}), 5), Ranking{});
  EXPECT_EQ(top_word_ids(model_with({{}, {}}), 5), (Ranking{{}, {}}));
}

// The ranking as specified, by the slow obvious route: a stable sort of all
// ids by probability, highest first, NaN read as -inf, then the first n.
Ranking reference_ranking(const std::vector<std::vector<double>>& probs, uint64_t n) {
  Ranking out;
  for (const std::vector<double>& topic : probs) {
    auto key = [&](WordId w) { return std::isnan(topic[w]) ? -kInf : topic[w]; };
    std::vector<WordId> ids(topic.size());
    std::iota(ids.begin(), ids.end(), WordId{0});
    std::stable_sort(ids.begin(), ids.end(), [&](WordId a, WordId b) { return key(a) > key(b); });
    ids.resize(std::min<uint64_t>(n, ids.size()));
    out.push_back(ids);
  }
  return out;
}

TEST(TopWordIds, MatchesAStableSortByProbability) {
  // 4 topics over 300 words drawing from 7 values, so ties are everywhere.
  const double values[] = {0.0, 1e-3, 1e-3 + 1e-18, 0.01, 0.5, kNaN, -0.0};
  std::vector<std::vector<double>> probs(4, std::vector<double>(300));
  uint64_t state = 12345;
  for (auto& topic : probs) {
    for (double& p : topic) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      p = values[(state >> 33) % 7];
    }
  }
  const FittedModel model = model_with(probs);
  for (uint64_t n : {0, 1, 2, 7, 64, 299, 300, 301}) {
    EXPECT_EQ(top_word_ids(model, n), reference_ranking(probs, n)) << "n = " << n;
  }
}

}  // namespace
}  // namespace korrin
