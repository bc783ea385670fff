// Inference for new documents against a plain reading of the same steps
// (expanded token list, fresh arrays per document, one generator per call):
// identical bits for several K, seeds and word probabilities, including rows
// whose weights have no usable mass.  Plus the count rounding, the document
// builders and the refusals: infinite and oversized counts, a model with no
// topics, and the interrupt check.
#include "engine/infer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/random.h"
#include "model/topic_model.h"

namespace korrin {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using Rows = std::vector<std::vector<double>>;

// The stream of a document from its token list (grouped by word id), by
// the formula documented in engine/infer.h, one run at a time.
uint64_t reference_stream(const std::vector<uint64_t>& tokens) {
  auto mix = [](uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  };
  const uint64_t g = 0x9e3779b97f4a7c15ull;
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  for (uint64_t w : tokens) {
    if (runs.empty() || runs.back().first != w) runs.emplace_back(w, 0);
    ++runs.back().second;
  }
  uint64_t h = mix(runs.size() + g);
  for (const auto& [w, c] : runs) h = mix((h + g) ^ (w + (c << 32)));
  return h;
}

enum class Streams { kShared, kPerDocument };

// The algorithm exactly as written, with nothing shared between documents
// but the generator (or, per document, nothing at all).  Slow and obviously
// right.
Rows reference_infer(const FittedModel& m, const Rows& x, uint64_t n_iter, uint64_t seed,
                     Streams streams = Streams::kShared) {
  const uint64_t K = m.state.num_topics;
  const uint64_t V = m.state.num_types;
  const std::vector<double>& alpha = m.state.alpha;
  const double A = m.state.alpha_sum;
  RandomSource random(seed);
  Rows out;
  for (const std::vector<double>& row : x) {
    std::vector<uint64_t> tokens;
    for (uint64_t j = 0; j < row.size(); ++j) {
      if (j >= V) continue;
      const double r = std::round(row[j]);
      const uint64_t n = (std::isnan(r) || r < 0) ? 0 : static_cast<uint64_t>(r);
      for (uint64_t i = 0; i < n; ++i) tokens.push_back(j);
    }
    std::vector<double> result(K);
    if (tokens.empty()) {
      for (uint64_t k = 0; k < K; ++k) result[k] = alpha[k] / A;
      out.push_back(result);
      continue;
    }
    if (streams == Streams::kPerDocument) random = RandomSource(seed, reference_stream(tokens));
    std::vector<uint64_t> topic(tokens.size());
    std::vector<uint32_t> count(K, 0);
    for (uint64_t& t : topic) t = random.uniform_below(K);
    for (uint64_t t : topic) count[t] += 1;
    std::vector<double> weight(K);
    for (uint64_t it = 0; it < n_iter; ++it) {
      for (size_t i = 0; i < tokens.size(); ++i) {
        const uint64_t w = tokens[i];
        count[topic[i]] -= 1;
        double total = 0.0;
        for (uint64_t k = 0; k < K; ++k) {
          weight[k] = (alpha[k] + count[k]) * m.word_topic[w * K + k];
          total += weight[k];
        }
        uint64_t chosen = K - 1;
        if (total > 0) {
          double r = total * random.uniform_unit();
          for (uint64_t k = 0; k < K; ++k) {
            r = r - weight[k];
            if (r <= 0) {
              chosen = k;
              break;
            }
          }
        } else {
          chosen = random.uniform_below(K);
        }
        topic[i] = chosen;
        count[chosen] += 1;
      }
    }
    const double denominator = A + static_cast<double>(tokens.size());
    for (uint64_t k = 0; k < K; ++k) result[k] = (alpha[k] + count[k]) / denominator;
    out.push_back(result);
  }
  return out;
}

// A model of K topics over V words: asymmetric alpha, alpha_sum equal to
// their sum, and word rows of uneven probabilities drawn from `seed`.
FittedModel make_model(uint64_t K, uint64_t V, uint64_t seed) {
  FittedModel m;
  m.state = model::TopicModel::create(K, V, static_cast<double>(K), 0.01);
  RandomSource random(seed);
  double alpha_sum = 0.0;
  for (double& a : m.state.alpha) {
    a = 0.05 + random.uniform_unit();
    alpha_sum += a;
  }
  m.state.alpha_sum = alpha_sum;
  m.word_topic.resize(V * K);
  for (double& p : m.word_topic) {
    const double u = random.uniform_unit();
    p = u * u * u;  // mostly small, a few large: uneven rows
  }
  for (uint64_t w = 0; w < V; ++w) m.vocabulary.push_back("w" + std::to_string(w));
  return m;
}

Rows flatten(const std::vector<double>& flat, size_t cols) {
  Rows rows;
  for (size_t i = 0; cols != 0 && i < flat.size(); i += cols) {
    rows.emplace_back(flat.begin() + i, flat.begin() + i + cols);
  }
  return rows;
}

Rows run_infer(const FittedModel& m, const Rows& x, uint64_t n_iter, uint64_t seed) {
  Result<InferDocuments> docs = documents_from_rows(x, m.state.num_types);
  EXPECT_TRUE(docs.ok());
  Result<std::vector<double>> flat = infer(m, *docs, n_iter, seed);
  EXPECT_TRUE(flat.ok());
  return flatten(*flat, m.state.num_topics);
}

TEST(Infer, MatchesReference) {
  struct Config {
    uint64_t K, V, model_seed;
  };
  const Config configs[] = {{1, 6, 1}, {2, 6, 2}, {5, 6, 3}, {17, 6, 4}, {64, 6, 5}};
  for (const Config& c : configs) {
    FittedModel m = make_model(c.K, c.V, c.model_seed);
    // Word 4 has no mass in any topic, word 5 a NaN: every draw of their
    // tokens takes the uniform fallback.  Word 3 has a negative weight.
    for (uint64_t k = 0; k < c.K; ++k) m.word_topic[4 * c.K + k] = 0.0;
    m.word_topic[5 * c.K] = kNaN;
    m.word_topic[3 * c.K + c.K / 2] = -2.0;
    const Rows x = {
        {3, 0, 1, 0, 0, 0},
        {},                              // no tokens: prior mean, no draws
        {0.5, 2.5, 0.49, -3, kNaN, 0},   // 1 + 3 tokens
        {0, 0, 0, 0, 2, 0},              // only the zero-mass word
        {1, 1, 1, 1, 1, 1, 7, kInf, 9},  // beyond V (for V = 6) never read
        {0, 0, 0, 0, 0, 3},
        {0, 0, 0, 4, 0, 0, 0, 0},
    };
    for (uint64_t n_iter : {0, 1, 7}) {
      for (uint64_t seed : {0ull, 42ull, 0xFFFFFFFFFFFFFFFFull}) {
        SCOPED_TRACE("K=" + std::to_string(c.K) + " n_iter=" + std::to_string(n_iter) +
                     " seed=" + std::to_string(seed));
        const Rows expected = reference_infer(m, x, n_iter, seed);
        const Rows got = run_infer(m, x, n_iter, seed);
        ASSERT_EQ(got.size(), x.size());
        for (size_t d = 0; d < x.size(); ++d) {
          // Bit-identical, NaN included.
          ASSERT_EQ(0, std::memcmp(got[d].data(), expected[d].data(),
                                   c.K * sizeof(double)))
              << "document " << d;
        }
      }
    }
  }
}

struct CheckCounter {
  int calls = 0;
  int stop_at = -1;  // the call that returns true; -1 never
};

bool count_checks(void* context) {
  auto* counter = static_cast<CheckCounter*>(context);
  return ++counter->calls == counter->stop_at;
}

Rows run_per_document(const FittedModel& m, const Rows& x, uint64_t n_iter, uint64_t seed) {
  Result<InferDocuments> docs = documents_from_rows(x, m.state.num_types);
  EXPECT_TRUE(docs.ok());
  Result<std::vector<double>> flat = infer_per_document(m, *docs, n_iter, seed);
  EXPECT_TRUE(flat.ok());
  return flatten(*flat, m.state.num_topics);
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Per-document streams: the same steps as the shared stream, each document
// drawing from RandomSource(seed, its stream); fallback draws included.
TEST(InferPerDocument, MatchesReference) {
  for (uint64_t K : {1, 5, 17}) {
    FittedModel m = make_model(K, 6, K);
    for (uint64_t k = 0; k < K; ++k) m.word_topic[4 * K + k] = 0.0;
    m.word_topic[5 * K] = kNaN;
    const Rows x = {
        {3, 0, 1, 0, 0, 0}, {}, {0.5, 2.5, 0.49, -3, kNaN, 0}, {0, 0, 0, 0, 2, 0},
        {1, 1, 1, 1, 1, 1, 7, kInf, 9}, {0, 0, 0, 0, 0, 3}, {3, 0, 1, 0, 0, 0},
    };
    for (uint64_t n_iter : {0, 1, 7}) {
      for (uint64_t seed : {0ull, 42ull, 0xFFFFFFFFFFFFFFFFull}) {
        SCOPED_TRACE("K=" + std::to_string(K) + " n_iter=" + std::to_string(n_iter) +
                     " seed=" + std::to_string(seed));
        const Rows expected = reference_infer(m, x, n_iter, seed, Streams::kPerDocument);
        const Rows got = run_per_document(m, x, n_iter, seed);
        ASSERT_EQ(got.size(), x.size());
        for (size_t d = 0; d < x.size(); ++d) {
          ASSERT_TRUE(same_bits(got[d], expected[d])) << "document " << d;
        }
      }
    }
  }
}

// A document's row is the same alone, first, last or between others, and
// for a copy of it elsewhere in the batch; other seeds give other rows.
TEST(InferPerDocument, RowDependsOnlyOnTheDocument) {
  const FittedModel m = make_model(12, 30, 7);
  Rows others(5, std::vector<double>(30, 0.0));
  for (size_t d = 0; d < others.size(); ++d) {
    for (size_t j = d; j < 30; j += 4) others[d][j] = static_cast<double>(1 + (j + d) % 3);
  }
  others[2].assign(30, 0.0);  // a document without tokens among them
  std::vector<double> doc(30, 0.0);
  doc[1] = 4;
  doc[7] = 1;
  doc[29] = 2.6;
  const std::vector<double> alone = run_per_document(m, Rows{doc}, 20, 5)[0];
  struct Layout {
    const char* name;
    Rows x;
    std::vector<size_t> positions;  // where doc sits
  };
  const Layout layouts[] = {
      {"first", {doc, others[0], others[1]}, {0}},
      {"last", {others[3], others[4], others[2], doc}, {3}},
      {"between", {others[0], doc, others[1], others[2]}, {1}},
      {"twice", {doc, others[3], others[4], doc}, {0, 3}},
  };
  for (const Layout& layout : layouts) {
    const Rows rows = run_per_document(m, layout.x, 20, 5);
    for (size_t position : layout.positions) {
      EXPECT_TRUE(same_bits(rows[position], alone)) << layout.name << " at " << position;
    }
  }
  // The shared stream does depend on what came before, so the layouts above
  // do test something.
  EXPECT_FALSE(same_bits(run_infer(m, Rows{others[0], doc}, 20, 5)[1],
                         run_infer(m, Rows{doc}, 20, 5)[0]));
  EXPECT_FALSE(same_bits(run_per_document(m, Rows{doc}, 20, 6)[0], alone));
  EXPECT_FALSE(same_bits(run_per_document(m, Rows{doc}, 20, 0)[0], alone));
}

// The stream is a function of the tokens only: dense and sparse rows with
// the same rounded counts, and a text with the same vocabulary tokens, give
// the same row.
TEST(InferPerDocument, SameTokensSameRowWhateverTheSource) {
  const FittedModel m = make_model(6, 3, 11);
  const std::vector<std::string> vocabulary = {"ant", "bee", "cat"};
  const std::vector<std::string_view> texts = {"bee Ant bee, dog", "cat"};
  Result<InferDocuments> from_texts = documents_from_texts(texts, vocabulary);
  Result<InferDocuments> from_rows =
      documents_from_rows(Rows{{0.6, 2.4, -1}, {kNaN, 0, 1, 5}}, 3);
  ASSERT_TRUE(from_texts.ok() && from_rows.ok());
  const std::vector<int64_t> indptr = {0, 3, 5};
  const std::vector<int64_t> indices = {0, 1, 2, 0, 2};
  const std::vector<double> values = {0.6, 2.4, -1, kNaN, 1};
  Result<InferDocuments> from_csr = documents_from_csr(
      CsrInput{NumberArray{indptr.data(), NumberType::kInt64, indptr.size()},
               NumberArray{indices.data(), NumberType::kInt64, indices.size()},
               NumberArray{values.data(), NumberType::kFloat64, values.size()}, 3});
  ASSERT_TRUE(from_csr.ok());
  Result<std::vector<double>> a = infer_per_document(m, *from_texts, 10, 3);
  Result<std::vector<double>> b = infer_per_document(m, *from_rows, 10, 3);
  Result<std::vector<double>> c = infer_per_document(m, *from_csr, 10, 3);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_TRUE(same_bits(*a, *b));
  EXPECT_TRUE(same_bits(*a, *c));
}

// The hash is part of the results' contract: pinned values (recorded when
// it was fixed), and no collision among all small documents, so the word
// ids, the counts and the number of runs all reach it.
TEST(InferPerDocument, DocumentStream) {
  const std::vector<WordId> no_words;
  const std::vector<Count> no_counts;
  EXPECT_EQ(document_stream(no_words, no_counts), reference_stream({}));
  const std::vector<std::vector<uint64_t>> token_lists = {
      {0}, {1}, {0, 0}, {0, 1}, {3, 3, 7}, {4294967295u}};
  for (const auto& tokens : token_lists) {
    std::vector<WordId> words;
    std::vector<Count> counts;
    for (uint64_t w : tokens) {
      if (words.empty() || words.back() != w) {
        words.push_back(static_cast<WordId>(w));
        counts.push_back(0);
      }
      ++counts.back();
    }
    EXPECT_EQ(document_stream(words, counts), reference_stream(tokens));
  }
  const std::vector<WordId> words = {3, 7};
  const std::vector<Count> counts = {2, 1};
  EXPECT_EQ(document_stream(words, counts), 0x305741520a7bfd02ull);
  EXPECT_EQ(document_stream(no_words, no_counts), 0xe220a8397b1dcdafull);

  // Every document over 4 words with counts 0..3 (256 of them, the empty
  // one included) gets its own stream.
  std::set<uint64_t> seen;
  for (int code = 0; code < 256; ++code) {
    std::vector<WordId> w;
    std::vector<Count> c;
    for (int j = 0; j < 4; ++j) {
      const Count n = static_cast<Count>((code >> (2 * j)) & 3);
      if (n == 0) continue;
      w.push_back(static_cast<WordId>(j));
      c.push_back(n);
    }
    EXPECT_TRUE(seen.insert(document_stream(w, c)).second) << "document code " << code;
  }
}

// The refusals are infer()'s.
TEST(InferPerDocument, RefusesAsInfer) {
  FittedModel none = make_model(0, 3, 1);
  none.state.alpha_sum = 0.0;
  Result<InferDocuments> with_tokens = documents_from_rows(Rows{{}, {0, 0, 1}}, 3);
  ASSERT_TRUE(with_tokens.ok());
  Result<std::vector<double>> rows = infer_per_document(none, *with_tokens, 5, 1);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().message, "x[1] has tokens, but a model with 0 topics cannot assign them");

  const FittedModel m = make_model(2, 3, 1);
  rows = infer_per_document(m, *with_tokens, 1, 1, nullptr, nullptr, 31);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().message,
            "inference of 2 documents with 2 topics needs 32 bytes, more than the 31 that can "
            "sensibly be held in memory");
  CheckCounter first{0, 1};
  rows = infer_per_document(m, *with_tokens, 1, 1, count_checks, &first);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().kind, ErrorKind::kInterrupted);
}

TEST(Infer, RowsAreDistributionsAndSeedMatters) {
  const FittedModel m = make_model(20, 50, 9);
  Rows x(4, std::vector<double>(50, 0.0));
  for (size_t d = 0; d < x.size(); ++d) {
    for (size_t j = d; j < 50; j += 3) x[d][j] = static_cast<double>(1 + (j % 4));
  }
  const Rows a = run_infer(m, x, 30, 1);
  const Rows b = run_infer(m, x, 30, 2);
  EXPECT_NE(a, b);
  EXPECT_EQ(a, run_infer(m, x, 30, 1));
  for (const auto& row : a) {
    double sum = 0.0;
    for (double p : row) sum += p;
    EXPECT_NEAR(sum, 1.0, 1e-12);
  }
}

TEST(Infer, TokensOfCount) {
  const struct {
    double count;
    uint64_t tokens;
  } cases[] = {
      {0.0, 0},           {0.49, 0},         {0.5, 1},
      {1.5, 2},           {2.5, 3},          {-3.0, 0},
      {-0.5, 0},          {kNaN, 0},         {-kInf, 0},
      {4294967295.0, 4294967295u},          {4294967295.4, 4294967295u},
      {4294967295.5, kMaxInferTokens + 1},  {1e300, kMaxInferTokens + 1},
      {kInf, kMaxInferTokens + 1},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens_of_count(c.count), c.tokens) << c.count;
}

TEST(Infer, RowsBuildRunsInWordOrder) {
  Result<InferDocuments> docs =
      documents_from_rows(Rows{{0, 2.5, 0, 1}, {}, {kNaN, -1, 0.5, 0, 9, kInf}}, 4);
  ASSERT_TRUE(docs.ok());
  EXPECT_EQ(docs->run_words, (std::vector<WordId>{1, 3, 2}));
  EXPECT_EQ(docs->run_counts, (std::vector<Count>{3, 1, 1}));
  EXPECT_EQ(docs->doc_offsets, (std::vector<uint64_t>{0, 2, 2, 3}));
  EXPECT_EQ(docs->doc_tokens, (std::vector<uint64_t>{4, 0, 1}));
}

TEST(Infer, RefusesCountsTooLargeToExpand) {
  const struct {
    Rows x;
    std::string message;
  } cases[] = {
      {{{1}, {0, kInf}}, "x[1][1] is an infinite count"},
      {{{4294967296.0}}, "x[0] expands to more than 4294967295 tokens, the most one "
                         "document may hold"},
      {{{1}, {3e9, 0, 2e9}}, "x[1] expands to more than 4294967295 tokens, the most one "
                             "document may hold"},
      {{{1e300}}, "x[0] expands to more than 4294967295 tokens, the most one document may "
                  "hold"},
  };
  for (const auto& c : cases) {
    Result<InferDocuments> docs = documents_from_rows(c.x, 3);
    ASSERT_FALSE(docs.ok());
    EXPECT_EQ(docs.error().kind, ErrorKind::kInvalidInput);
    EXPECT_EQ(docs.error().message, c.message);
  }
  // At the limit exactly, the row is accepted (and nothing is expanded yet)
  // when the memory allows it.
  Result<InferDocuments> docs =
      documents_from_rows(Rows{{4294967294.0, 1.0}}, 2, "x", uint64_t{1} << 40);
  ASSERT_TRUE(docs.ok());
  EXPECT_EQ(docs->doc_tokens, (std::vector<uint64_t>{kMaxInferTokens}));
}

// A document whose token topics (4 bytes each) exceed the memory limit is
// refused by name before any per-token memory exists; so are result rows
// that exceed it.  One count of 4e9 used to allocate 16 GiB.
TEST(Infer, MemoryLimit) {
  const FittedModel m = make_model(2, 3, 1);
  const std::vector<std::string> vocabulary = {"ant", "bee", "cat"};
  const std::vector<std::string_view> texts = {"ant", "ant bee ant cat"};
  struct Case {
    const char* name;
    Result<InferDocuments> docs;
    const char* message;
  } cases[] = {
      {"row over the limit", documents_from_rows(Rows{{1}, {2, 0, 1}}, 3, "x", 11),
       "x[1] expands to 3 tokens, whose topics need 12 bytes, more than the 11 that can "
       "sensibly be held in memory"},
      {"text over the limit", documents_from_texts(texts, vocabulary, "docs", 15),
       "docs[1] has 4 tokens, whose topics need 16 bytes, more than the 15 that can sensibly "
       "be held in memory"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.docs.ok()) << c.name;
    EXPECT_EQ(c.docs.error().kind, ErrorKind::kInvalidInput) << c.name;
    EXPECT_EQ(c.docs.error().message, c.message) << c.name;
  }
  // At the limit exactly, accepted; the result rows (2 x 2 doubles) have
  // their own bound.
  Result<InferDocuments> docs = documents_from_rows(Rows{{1}, {2, 0, 1}}, 3, "x", 12);
  ASSERT_TRUE(docs.ok());
  EXPECT_TRUE(infer(m, *docs, 1, 1, nullptr, nullptr, 32).ok());
  Result<std::vector<double>> rows = infer(m, *docs, 1, 1, nullptr, nullptr, 31);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().message,
            "inference of 2 documents with 2 topics needs 32 bytes, more than the 31 that can "
            "sensibly be held in memory");
}

TEST(Infer, ModelWithoutTopics) {
  FittedModel m = make_model(0, 3, 1);
  m.state.alpha_sum = 0.0;
  Result<InferDocuments> empty = documents_from_rows(Rows{{}, {0, -1, 0.2}}, 3);
  ASSERT_TRUE(empty.ok());
  Result<std::vector<double>> rows = infer(m, *empty, 5, 1);
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(rows->empty());  // two rows of zero columns

  Result<InferDocuments> with_tokens = documents_from_rows(Rows{{}, {0, 0, 1}}, 3);
  ASSERT_TRUE(with_tokens.ok());
  rows = infer(m, *with_tokens, 5, 1);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().kind, ErrorKind::kInvalidInput);
  EXPECT_EQ(rows.error().message, "x[1] has tokens, but a model with 0 topics cannot assign them");
}

TEST(Infer, InterruptCheck) {
  const FittedModel m = make_model(256, 2, 3);
  // One sweep over 2^13 tokens at K = 256 is 2^21 weight evaluations: the
  // check must be asked again during it, not only before the document.
  Result<InferDocuments> docs = documents_from_rows(Rows{{4096, 4096}}, 2);
  ASSERT_TRUE(docs.ok());
  CheckCounter never;
  ASSERT_TRUE(infer(m, *docs, 1, 7, count_checks, &never).ok());
  EXPECT_GE(never.calls, 2);

  CheckCounter first{0, 1};
  Result<std::vector<double>> rows = infer(m, *docs, 1, 7, count_checks, &first);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().kind, ErrorKind::kInterrupted);

  CheckCounter second{0, 2};
  rows = infer(m, *docs, 100, 7, count_checks, &second);
  ASSERT_FALSE(rows.ok());  // stops during the first of 100 sweeps
  EXPECT_EQ(rows.error().kind, ErrorKind::kInterrupted);
  EXPECT_EQ(second.calls, 2);

  // Former bug: with n_iter 0 only the per-document checks counted, so a
  // batch of huge documents could not be stopped.  2^22 initial draws must
  // ask the check again.
  Result<InferDocuments> large = documents_from_rows(Rows{{4194304, 0}}, 2);
  ASSERT_TRUE(large.ok());
  CheckCounter draws;
  ASSERT_TRUE(infer(m, *large, 0, 7, count_checks, &draws).ok());
  EXPECT_GE(draws.calls, 4);
  CheckCounter during_draws{0, 2};
  rows = infer(m, *large, 0, 7, count_checks, &during_draws);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().kind, ErrorKind::kInterrupted);
}

// A CSR input over caller-owned arrays of any element type.
template <typename T>
NumberArray numbers(const std::vector<T>& v, NumberType type) {
  return NumberArray{v.data(), type, v.size()};
}

CsrInput csr_of(NumberArray indptr, NumberArray indices, NumberArray data, uint64_t columns) {
  CsrInput csr;
  csr.indptr = indptr;
  csr.indices = indices;
  csr.data = data;
  csr.num_columns = columns;
  return csr;
}

void expect_same_documents(const InferDocuments& a, const InferDocuments& b) {
  EXPECT_EQ(a.run_words, b.run_words);
  EXPECT_EQ(a.run_counts, b.run_counts);
  EXPECT_EQ(a.doc_offsets, b.doc_offsets);
  EXPECT_EQ(a.doc_tokens, b.doc_tokens);
}

// Sparse rows give the documents their dense form gives, for every element
// type of data: the same rounding, zeros and NaN and negatives skipped,
// empty rows (also first and last) kept.
TEST(InferCsr, SameDocumentsAsDenseRows) {
  // Rows over V = 6:  {}, {1: 2.5, 3: 0.49, 4: 1}, {0: -2, 5: 0.5}, {},
  //                   {0: 3, 2: 0, 5: NaN}, {}
  const std::vector<int64_t> indptr = {0, 0, 3, 5, 5, 8, 8};
  const std::vector<int32_t> indices = {1, 3, 4, 0, 5, 0, 2, 5};
  const std::vector<double> values = {2.5, 0.49, 1, -2, 0.5, 3, 0, kNaN};
  const Rows dense = {{}, {0, 2.5, 0, 0.49, 1}, {-2, 0, 0, 0, 0, 0.5}, {}, {3, 0, 0, 0, 0, kNaN}, {}};
  Result<InferDocuments> expected = documents_from_rows(dense, 6, "X");
  ASSERT_TRUE(expected.ok());
  Result<InferDocuments> got = documents_from_csr(
      csr_of(numbers(indptr, NumberType::kInt64), numbers(indices, NumberType::kInt32),
             numbers(values, NumberType::kFloat64), 6));
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->input_name, "X");
  expect_same_documents(*got, *expected);

  // Other element types, each holding what its type can of the same values.
  const std::vector<float> as_f32 = {2.5f, 0.49f, 1, -2, 0.5f, 3, 0, std::nanf("")};
  const std::vector<int8_t> as_i8 = {2, 0, 1, -2, 1, 3, 0, 0};
  const std::vector<uint64_t> as_u64 = {2, 0, 1, 0, 1, 3, 0, 0};
  const std::vector<uint8_t> as_bool = {1, 0, 1, 0, 1, 1, 0, 0};  // bool's bytes
  const std::vector<int32_t> indptr32(indptr.begin(), indptr.end());
  const std::vector<uint16_t> indices16(indices.begin(), indices.end());
  const struct {
    const char* name;
    NumberArray data;
    Rows dense;
  } cases[] = {
      {"float32", numbers(as_f32, NumberType::kFloat32), dense},
      {"int8", numbers(as_i8, NumberType::kInt8),
       {{}, {0, 2, 0, 0, 1}, {-2, 0, 0, 0, 0, 1}, {}, {3}, {}}},
      {"uint64", numbers(as_u64, NumberType::kUInt64),
       {{}, {0, 2, 0, 0, 1}, {0, 0, 0, 0, 0, 1}, {}, {3}, {}}},
      {"bool", NumberArray{as_bool.data(), NumberType::kBool, as_bool.size()},
       {{}, {0, 1, 0, 0, 1}, {0, 0, 0, 0, 0, 1}, {}, {1}, {}}},
  };
  for (const auto& c : cases) {
    Result<InferDocuments> want = documents_from_rows(c.dense, 6, "X");
    Result<InferDocuments> have =
        documents_from_csr(csr_of(numbers(indptr32, NumberType::kInt32),
                                  numbers(indices16, NumberType::kUInt16), c.data, 6));
    ASSERT_TRUE(want.ok() && have.ok()) << c.name;
    SCOPED_TRACE(c.name);
    expect_same_documents(*have, *want);
  }
}

TEST(InferCsr, Refusals) {
  const std::vector<int64_t> two_rows = {0, 1, 3};
  const std::vector<int64_t> indices = {0, 1, 2};
  const std::vector<int64_t> columns_past_v = {0, 1, 5};
  const std::vector<int64_t> bad_start = {1, 1, 3};
  const std::vector<double> infinite = {1, 2, kInf};
  const std::vector<double> minus_infinite = {1, 2, -kInf};
  const std::vector<double> too_many = {1, 3e9, 2e9};
  const std::vector<double> three = {1, 2, 1};
  const std::vector<double> floats = {1.5, 2, 3};
  const auto i64 = NumberType::kInt64;
  const auto f64 = NumberType::kFloat64;
  const struct {
    const char* name;
    CsrInput csr;
    uint64_t memory_limit;
    const char* message;
  } cases[] = {
      {"infinite count", csr_of(numbers(two_rows, i64), numbers(indices, i64),
                                numbers(infinite, f64), 5),
       1u << 20, "X[1][2] is an infinite count"},
      {"too many tokens", csr_of(numbers(two_rows, i64), numbers(indices, i64),
                                 numbers(too_many, f64), 5),
       1u << 20, "X[1] expands to more than 4294967295 tokens, the most one document may hold"},
      {"memory limit", csr_of(numbers(two_rows, i64), numbers(indices, i64),
                              numbers(three, f64), 5),
       11, "X[1] expands to 3 tokens, whose topics need 12 bytes, more than the 11 that can "
           "sensibly be held in memory"},
      {"index beyond the model's words", csr_of(numbers(two_rows, i64),
                                                numbers(columns_past_v, i64),
                                                numbers(three, f64), 5),
       1u << 20, "X: row 1 has column index 5, outside [0, 5)"},
      {"structure", csr_of(numbers(bad_start, i64), numbers(indices, i64),
                           numbers(three, f64), 5),
       1u << 20, "X: indptr[0] must be 0, not 1"},
      {"float indices", csr_of(numbers(two_rows, i64), numbers(floats, f64),
                               numbers(three, f64), 5),
       1u << 20, "X: indices must hold integers, not float64"},
  };
  for (const auto& c : cases) {
    Result<InferDocuments> docs = documents_from_csr(c.csr, "X", c.memory_limit);
    ASSERT_FALSE(docs.ok()) << c.name;
    EXPECT_EQ(docs.error().kind, ErrorKind::kInvalidInput) << c.name;
    EXPECT_EQ(docs.error().message, c.message) << c.name;
  }
  // -inf is a negative count, 0 tokens, as in a dense row; at the memory
  // limit exactly a row is accepted.
  Result<InferDocuments> docs = documents_from_csr(
      csr_of(numbers(two_rows, i64), numbers(indices, i64), numbers(minus_infinite, f64), 5),
      "X", 12);
  ASSERT_TRUE(docs.ok());
  EXPECT_EQ(docs->doc_tokens, (std::vector<uint64_t>{1, 2}));
}

TEST(Infer, TextsCountVocabularyTokens) {
  // "x" and "b2" can never be produced by the default pattern; "cat" occurs
  // twice, so its later id (3) is the one counted.
  const std::vector<std::string> vocabulary = {"cat", "x", "b2", "cat", "dog", "straße"};
  const std::vector<std::string_view> texts = {
      "Cat CAT cat x b2 dog",
      "",
      "nothing known here",
      "DOG, Dog; STRASSE Straße",
  };
  Result<InferDocuments> docs = documents_from_texts(texts, vocabulary);
  ASSERT_TRUE(docs.ok());
  EXPECT_EQ(docs->input_name, "docs");
  EXPECT_EQ(docs->run_words, (std::vector<WordId>{3, 4, 4, 5}));
  EXPECT_EQ(docs->run_counts, (std::vector<Count>{3, 1, 2, 1}));
  EXPECT_EQ(docs->doc_offsets, (std::vector<uint64_t>{0, 2, 2, 2, 4}));
  EXPECT_EQ(docs->doc_tokens, (std::vector<uint64_t>{4, 0, 0, 3}));
}

}  // namespace
}  // namespace korrin
