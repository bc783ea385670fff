// Tests of building a corpus from a document-term count matrix.
#include "corpus/dtm.h"

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace korrin {
namespace {

using Matrix = std::vector<std::vector<double>>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The largest Count. Every entry that rounds above it clamps to this value, which the cases below
// write as 4294967295.
constexpr Count kMaxCount = std::numeric_limits<Count>::max();

// Defaults: no vocabulary, so columns are named by their index, and the default token limit.
Result<Corpus> build(const Matrix& x, std::optional<std::vector<std::string>> vocabulary = {},
                     uint64_t max_tokens = default_dtm_token_limit()) {
  return corpus_from_dtm(x, std::move(vocabulary), max_tokens);
}

// Positive entries round half away from zero. Negatives, NaN and -inf give 0. Anything at or
// beyond kMaxCount - 0.5 gives kMaxCount. Take 0.49999999999999994: adding 0.5 rounds to exactly
// 1.0 in double, so the rounding must not add a half. For -0.5, half away from zero would give -1,
// and that is clamped to 0.
TEST(DtmTest, EntriesRoundHalfAwayFromZeroAndClamp) {
  const struct {
    double entry;
    Count count;
  } cases[] = {
      {0.0, 0},
      {-0.0, 0},
      {0.4, 0},
      {0.49999999999999994, 0},  // floor(x + 0.5) would give 1
      {0.5, 1},
      {1.5, 2},
      {2.5, 3},
      {2.4999999999999996, 2},
      {5e-324, 0},
      {-0.5, 0},
      {-3.0, 0},
      {-kInf, 0},
      {kNaN, 0},
      {-kNaN, 0},
      {4294967294.4, 4294967294u},
      {4294967294.5, kMaxCount},
      {4294967295.0, kMaxCount},
      {4294967295.6, kMaxCount},
      {1e300, kMaxCount},
      {kInf, kMaxCount},
  };
  for (const auto& c : cases) {
    // The entry is printed so a failing case can be identified.
    EXPECT_EQ(dtm_entry_count(c.entry), c.count) << "entry " << c.entry;
  }
}

// Row r becomes the document "doc_r", with column j repeated as many times as its count, in column
// order. Without a vocabulary, each word is its column index written in decimal. doc_freqs counts
// the documents that hold a word, and word_counts its tokens. Here that is 1 + 2 = 3 tokens.
TEST(DtmTest, BuildsTheRecordOfASmallMatrix) {
  Result<Corpus> c = build({{1, 0}, {0, 2}});
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_EQ(c->vocabulary, (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(c->documents, (std::vector<std::vector<WordId>>{{0}, {1, 1}}));
  EXPECT_EQ(c->doc_names, (std::vector<std::string>{"doc_0", "doc_1"}));
  EXPECT_EQ(c->doc_labels, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(c->doc_freqs, (std::vector<Count>{1, 1}));
  EXPECT_EQ(c->word_counts, (std::vector<Count>{1, 2}));
  EXPECT_EQ(c->total_tokens(), 3u);
}

// Rows whose counts are all 0 are dropped, but names keep the original row index. Columns always
// stay in the vocabulary, even with zero counts. In the second case, {0.4, 0.5, 1.5, 2.5, -3,
// -0.5, NaN} rounds to {0, 1, 2, 3, 0, 0, 0}, which gives the document {1, 2, 2, 3, 3, 3}.
TEST(DtmTest, TableOfMatrices) {
  using Ids = std::vector<std::vector<WordId>>;
  using Strings = std::vector<std::string>;
  const struct {
    const char* name;
    Matrix x;
    std::optional<Strings> vocabulary;
    Strings want_vocabulary;
    Ids want_documents;
    Strings want_names;
    std::vector<Count> want_doc_freqs;
    std::vector<Count> want_word_counts;
  } cases[] = {
      {"dropped row keeps its index; unused column stays",
       {{0, 0}, {0.6, 0.4}}, {}, {"0", "1"}, {{0}}, {"doc_1"}, {1, 0}, {1, 0}},
      {"rounding inside a row",
       {{0.4, 0.5, 1.5, 2.5, -3, -0.5, kNaN}}, {},
       {"0", "1", "2", "3", "4", "5", "6"}, {{1, 2, 2, 3, 3, 3}}, {"doc_0"},
       {0, 1, 1, 1, 0, 0, 0}, {0, 1, 2, 3, 0, 0, 0}},
      {"ascending column order, ids repeated",
       {{2, 0, 1}, {0, 0, 0}, {0, 3, 1}}, {}, {"0", "1", "2"},
       {{0, 0, 2}, {1, 1, 1, 2}}, {"doc_0", "doc_2"}, {1, 1, 2}, {2, 3, 2}},
      {"all rows empty", {{0, 0}, {-1, kNaN}}, {}, {"0", "1"}, {}, {}, {0, 0}, {0, 0}},
      {"no columns", {{}}, {}, {}, {}, {}, {}, {}},
      {"no columns, several rows", {{}, {}}, Strings{}, {}, {}, {}, {}, {}},
      {"given vocabulary with a repeated word kept unchanged",
       {{1, 1, 0}}, Strings{"Apple", "Apple", "é"}, {"Apple", "Apple", "é"}, {{0, 1}},
       {"doc_0"}, {1, 1, 0}, {1, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Corpus> got = build(c.x, c.vocabulary);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->vocabulary, c.want_vocabulary);
    EXPECT_EQ(got->documents, c.want_documents);
    EXPECT_EQ(got->doc_names, c.want_names);
    // Every kept document gets an empty label.
    EXPECT_EQ(got->doc_labels, Strings(c.want_names.size(), ""));
    EXPECT_EQ(got->doc_freqs, c.want_doc_freqs);
    EXPECT_EQ(got->word_counts, c.want_word_counts);
  }
}

// About a third of the entries are drawn from [-2, 6) and the rest are 0. Each document is matched
// to its source row through its name. The per-column counts and both totals are then recomputed
// from the documents alone.
TEST(DtmTest, CountsAgreeWithDocumentsOnARandomMatrix) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> entry(-2.0, 6.0);
  Matrix x(40, std::vector<double>(25));
  for (auto& row : x) {
    for (double& v : row) v = rng() % 3 == 0 ? entry(rng) : 0.0;
  }
  Result<Corpus> c = build(x);
  ASSERT_TRUE(c.ok());
  std::vector<Count> doc_freqs(25, 0), word_counts(25, 0);
  for (size_t d = 0; d < c->num_docs(); ++d) {
    const auto& doc = c->documents[d];
    // Rows that round to no tokens are dropped, so every kept document holds at least one word.
    ASSERT_FALSE(doc.empty());
    EXPECT_TRUE(std::is_sorted(doc.begin(), doc.end()));
    // substr(4) skips the "doc_" prefix and leaves the row index.
    const size_t row = std::stoul(c->doc_names[d].substr(4));
    std::vector<bool> seen(25, false);
    for (const WordId w : doc) {
      ASSERT_LT(w, 25u);
      ++word_counts[w];
      if (!seen[w]) ++doc_freqs[w];
      seen[w] = true;
    }
    for (size_t j = 0; j < 25; ++j) {
      EXPECT_EQ(std::count(doc.begin(), doc.end(), j), dtm_entry_count(x[row][j]));
    }
  }
  EXPECT_EQ(c->doc_freqs, doc_freqs);
  EXPECT_EQ(c->word_counts, word_counts);
}

// Refusals come in a fixed order: an empty X first, even when a vocabulary is given. Then the
// vocabulary length, then each row's length against row 0, then each column's total, and the
// overall token limit last. Only the first row of the wrong length is named. In the column 0 case,
// 4294967295 plus 0.5 rounded to 1 gives 4294967296, which is one past what a Count holds.
TEST(DtmTest, ErrorsAndTheirOrder) {
  using Strings = std::vector<std::string>;
  const struct {
    Matrix x;
    std::optional<Strings> vocabulary;
    uint64_t max_tokens;
    std::string message;
  } cases[] = {
      {{}, {}, 100, "X must not be empty"},
      {{}, Strings{"a"}, 100, "X must not be empty"},
      {{{1, 2}, {3}}, {}, 100, "row 1 has 1 columns, expected 2"},
      {{{1, 2}, {3, 4}, {5, 6, 7}, {}}, {}, 100, "row 2 has 3 columns, expected 2"},
      {{{1, 2}}, Strings{"a"}, 100,
       "vocabulary length (1) must equal number of columns in X (2)"},
      // The vocabulary is checked before any row.
      {{{1, 2}, {3}}, Strings{"a"}, 100,
       "vocabulary length (1) must equal number of columns in X (2)"},
      {{{}}, Strings{"a"}, 100, "vocabulary length (1) must equal number of columns in X (0)"},
      // Row lengths are checked before totals.
      {{{4e9, 0}, {4e9, 0}, {1}}, {}, 100, "row 2 has 1 columns, expected 2"},
      {{{0, 4e9}, {0, 4e9}, {0, kInf}}, {}, ~uint64_t{0},
       "column 1 of X has a total count of 18446744073709551615, more than the 4294967295 a word count "
       "can hold"},
      {{{4294967295.0}, {0.5}}, {}, ~uint64_t{0},
       "column 0 of X has a total count of 4294967296, more than the 4294967295 a word count "
       "can hold"},
      // A total of exactly 4294967295 passes the column check.
      {{{4294967294.0}, {1}}, {}, 100,
       "X holds 4294967295 tokens in all, more than the 100 that can sensibly be held in "
       "memory"},
      {{{3, 4}}, {}, 6,
       "X holds 7 tokens in all, more than the 6 that can sensibly be held in memory"},
  };
  for (const auto& c : cases) {
    // The expected message doubles as the trace label.
    SCOPED_TRACE(c.message);
    Result<Corpus> got = build(c.x, c.vocabulary, c.max_tokens);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, c.message);
    // Every refusal from this builder is an invalid-input error.
    EXPECT_EQ(got.error().kind, ErrorKind::kInvalidInput);
  }
  // The limit is inclusive: 7 tokens pass a limit of 7, where the case above refused a limit of 6.
  EXPECT_TRUE(build({{3, 4}}, {}, 7).ok());
}

TEST(DtmTest, DefaultLimitRefusesAMatrixBeyondMemory) {
  // Eight columns of 4e9 tokens: every column total fits 32 bits, but the
  // 32e9 word ids (128 GB) exceed any machine this runs on.
  const uint64_t limit = default_dtm_token_limit();
  // Each 4e9 column passes the column check, so this case must be refused by the token limit. That
  // requires the limit to be below 32e9.
  ASSERT_LT(limit, uint64_t{32'000'000'000});
  Result<Corpus> got = build({std::vector<double>(8, 4e9)});
  ASSERT_FALSE(got.ok());
  // The message embeds whatever limit this machine reports, so the expectation holds on any host.
  EXPECT_EQ(got.error().message, "X holds 32000000000 tokens in all, more than the " +
                                     std::to_string(limit) +
                                     " that can sensibly be held in memory");
}

}  // namespace
}  // namespace korrin
