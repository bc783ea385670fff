// corpus_from_csr against corpus_from_dtm on the same matrices written out
// densely (every array, every message, in every index and value type), and
// corpus_to_csr against a map-based count of the documents.
#include "corpus/corpus_csr.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "base/system_limits.h"
#include "corpus/dtm.h"
#include "corpus/pipeline.h"
#include "gtest/gtest.h"

namespace korrin {
namespace {

using Matrix = std::vector<std::vector<double>>;
using Strings = std::vector<std::string>;
// NaN and infinity feed cases that must round, drop or overflow the same way in both imports.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Maps the element type to its NumberType tag. Anything not listed, double included, falls through
// to kFloat64.
template <typename T>
constexpr NumberType type_of() {
  if constexpr (std::is_same_v<T, bool>) return NumberType::kBool;
  if constexpr (std::is_same_v<T, int8_t>) return NumberType::kInt8;
  if constexpr (std::is_same_v<T, int16_t>) return NumberType::kInt16;
  if constexpr (std::is_same_v<T, int32_t>) return NumberType::kInt32;
  if constexpr (std::is_same_v<T, int64_t>) return NumberType::kInt64;
  if constexpr (std::is_same_v<T, uint8_t>) return NumberType::kUInt8;
  if constexpr (std::is_same_v<T, uint16_t>) return NumberType::kUInt16;
  if constexpr (std::is_same_v<T, uint32_t>) return NumberType::kUInt32;
  if constexpr (std::is_same_v<T, uint64_t>) return NumberType::kUInt64;
  if constexpr (std::is_same_v<T, float>) return NumberType::kFloat32;
  return NumberType::kFloat64;
}

// The element storage of type T: bytes 0 and 1 for bool (vector<bool> packs
// bits).
template <typename T>
using Stored = std::conditional_t<std::is_same_v<T, bool>, uint8_t, T>;

// Keeps the arrays of every matrix made in a test alive, so views stay valid.
template <typename T>
NumberArray keep(std::vector<Stored<T>> values) {
  // One static deque per T, never cleared. deque::push_back leaves earlier elements in place, so
  // the data() pointers already handed out stay valid for the whole test run.
  static std::deque<std::vector<Stored<T>>> kept;
  kept.push_back(std::move(values));
  return NumberArray{kept.back().data(), type_of<T>(), kept.back().size()};
}

// Value v in type T, or nullopt when T cannot hold it exactly (integers).
template <typename T>
std::optional<T> as_type(double v) {
  // A float may round the value, for example 0.6 becomes the nearest float. to_csr writes that
  // rounded value back into the dense matrix.
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    // bool holds only 0 and 1. Any other value, NaN included, makes the matrix unusable for bool
    // data.
    if (v == 0 || v == 1) return v == 1;
    return std::nullopt;
  } else {
    // Integers must be whole (NaN fails because NaN never equals itself), at least the type's
    // minimum, and below 2^digits. For int64 that limit is 2^63 and for uint8 it is 256. -1 fails
    // for unsigned types, and either infinity fails one of the bounds.
    if (!(v == std::floor(v)) || v < static_cast<double>(std::numeric_limits<T>::min()) ||
        v >= std::ldexp(1.0, std::numeric_limits<T>::digits)) {
      return std::nullopt;
    }
    return static_cast<T>(v);
  }
}

// The matrix as CSR with data of type T and indices of type I; entries that
// are 0 are left out unless store_zeros.  The matrix itself is replaced by
// the values T holds (what a dense import of the same data would read).
// nullopt when T cannot hold an entry.
template <typename T, typename I>
std::optional<CsrInput> to_csr(Matrix& x, bool store_zeros) {
  // indptr starts at 0. After each row it holds the number of entries stored so far, so row r
  // spans indptr[r] to indptr[r+1].
  std::vector<int64_t> indptr{0};
  std::vector<I> indices;
  std::vector<Stored<T>> data;
  for (auto& row : x) {
    for (size_t j = 0; j < row.size(); ++j) {
      const std::optional<T> v = as_type<T>(row[j]);
      if (!v) return std::nullopt;
      row[j] = static_cast<double>(*v);
      // -0.0 compares equal to 0, so it is dropped like 0. NaN never equals 0, so floating types
      // store it as an entry.
      if (row[j] == 0 && !store_zeros) continue;
      indices.push_back(static_cast<I>(j));
      data.push_back(*v);
    }
    indptr.push_back(static_cast<int64_t>(indices.size()));
  }
  // The width is taken from the first row, and a matrix with no rows gets 0 columns.
  return CsrInput{keep<int64_t>(std::move(indptr)), keep<I>(std::move(indices)),
                  keep<T>(std::move(data)),
                  x.empty() ? 0 : x[0].size()};
}

void expect_same_record(const Corpus& got, const Corpus& want) {
  EXPECT_EQ(got.vocabulary, want.vocabulary);
  EXPECT_EQ(got.documents, want.documents);
  EXPECT_EQ(got.doc_names, want.doc_names);
  EXPECT_EQ(got.doc_labels, want.doc_labels);
  EXPECT_EQ(got.doc_freqs, want.doc_freqs);
  EXPECT_EQ(got.word_counts, want.word_counts);
}

struct MatrixCase {
  const char* name;
  Matrix x;
  std::optional<Strings> vocabulary;
};

// Fixed edge cases come first, followed by six random matrices from seed 5. Four of the ten
// candidate values are 0, so rows are often sparse or empty.
std::vector<MatrixCase> matrices() {
  std::vector<MatrixCase> cases = {
      {"two rows", {{1, 0}, {0, 2}}, {}},
      {"row without tokens first", {{0, 0}, {0.6, 0.4}}, {}},
      {"rounding, halves, negatives, NaN", {{0.4, 0.5, 1.5, 2.5, -3, -0.5, kNaN, -0.0}}, {}},
      {"ids repeated in column order", {{2, 0, 1}, {0, 0, 0}, {0, 3, 1}}, {}},
      {"all rows empty", {{0, 0}, {-1, kNaN}}, {}},
      {"no columns", {{}}, {}},
      {"no columns, several rows", {{}, {}}, Strings{}},
      {"given vocabulary, repeated word", {{1, 1, 0}}, Strings{"Apple", "Apple", "é"}},
      {"small ints of every type", {{1, 0, 1}, {0, 0, 0}, {1, 1, 0}}, Strings{"a", "b", "c"}},
  };
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> pick(0, 9);
  const double values[] = {0, 0, 0, 0, 1, 2, 3, 0.5, -1, 2.5};
  for (int n = 0; n < 6; ++n) {
    Matrix x(1 + rng() % 12, std::vector<double>(1 + rng() % 9));
    for (auto& row : x) {
      for (double& v : row) v = values[pick(rng)];
    }
    cases.push_back({"random", x, {}});
  }
  return cases;
}

// Builds the CSR form of every matrix with data type T and several index
// types, with and without stored zeros, and compares with the dense import.
template <typename T>
void compare_with_dense() {
  // Every matrix is tried with int32, int64 and uint16 indices, with and without stored zeros.
  for (const MatrixCase& c : matrices()) {
    for (const bool store_zeros : {false, true}) {
      for (int index_type = 0; index_type < 3; ++index_type) {
        SCOPED_TRACE(std::string(c.name) + ", data " +
                     std::string(number_type_name(type_of<T>())) + ", index type " +
                     std::to_string(index_type) + (store_zeros ? ", zeros stored" : ""));
        Matrix dense = c.x;
        std::optional<CsrInput> csr = index_type == 0   ? to_csr<T, int32_t>(dense, store_zeros)
                                      : index_type == 1 ? to_csr<T, int64_t>(dense, store_zeros)
                                                        : to_csr<T, uint16_t>(dense, store_zeros);
        // For example 0.5, -1 or NaN rule out integer or bool data for that matrix.
        if (!csr) continue;  // T cannot hold this matrix
        // The dense import reads `dense`, which to_csr has already rewritten to the values T
        // holds, so both imports see the same numbers.
        Result<Corpus> want = corpus_from_dtm(dense, c.vocabulary);
        Result<CsrCorpus> got = corpus_from_csr(*csr, c.vocabulary);
        ASSERT_TRUE(want.ok()) << want.error().message;
        ASSERT_TRUE(got.ok()) << got.error().message;
        expect_same_record(got->corpus, *want);
        ASSERT_EQ(got->kept_rows.size(), want->num_docs());
        for (size_t d = 0; d < want->num_docs(); ++d) {
          // The dense import names each kept document doc_ plus its row number. Matching names
          // therefore prove that kept_rows records the original rows of the kept documents.
          EXPECT_EQ("doc_" + std::to_string(got->kept_rows[d]), want->doc_names[d]);
        }
      }
    }
  }
}

TEST(CorpusFromCsrTest, EqualsDenseImportForEveryDataType) {
  compare_with_dense<double>();
  compare_with_dense<float>();
  compare_with_dense<int64_t>();
  compare_with_dense<int32_t>();
  compare_with_dense<int8_t>();
  compare_with_dense<uint64_t>();
  compare_with_dense<uint8_t>();
  compare_with_dense<bool>();
}

// Both imports must refuse, and the CSR one must give the dense one's message word for word.
TEST(CorpusFromCsrTest, FailsAsTheDenseImportDoes) {
  const struct {
    const char* name;
    Matrix x;
    std::optional<Strings> vocabulary;
    uint64_t max_tokens;
  } cases[] = {
      {"no rows", {}, {}, 100},
      {"no rows, vocabulary of the wrong length too", {}, Strings{"a"}, 100},
      {"vocabulary length", {{1, 2}}, Strings{"a"}, 100},
      {"column total above a word count", {{4294967295.0, 1}, {1, 0}, {0, 1}}, {}, UINT64_MAX},
      {"first overflowing column is named", {{0, 3e9, 3e9}, {0, 3e9, 3e9}}, {}, UINT64_MAX},
      {"column total saturates", {{kInf}, {kInf}, {1e300}}, {}, UINT64_MAX},
      {"token limit", {{1, 2}, {0, 1}}, {}, 3},
      // Each saturates to 4294967295 tokens, which the limit then counts.
      {"huge entries", {{1e300, 0, 0}, {0, 0, kInf}, {0, 4294967295.0, 0}}, {}, 1000},
      {"large integers", {{5e9, 0}, {0, 4294967294.0}}, {}, 1000},
      {"overflow reported before the token limit", {{4294967295.0}, {1}}, {}, 1},
  };
  for (const auto& c : cases) {
    for (const bool integer_data : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (integer_data ? ", int64 data" : ", float64 data"));
      Matrix dense = c.x;
      // int64 data pairs with int32 indices and float64 data with int64 indices, so both index
      // widths meet a refusal.
      const std::optional<CsrInput> csr = integer_data ? to_csr<int64_t, int32_t>(dense, false)
                                                       : to_csr<double, int64_t>(dense, false);
      // Entries such as 1e300, infinity or NaN have no int64 form, so those cases run only with
      // float64 data.
      if (!csr) continue;  // entries int64 cannot hold
      Result<Corpus> want = corpus_from_dtm(dense, c.vocabulary, c.max_tokens);
      Result<CsrCorpus> got = corpus_from_csr(*csr, c.vocabulary, c.max_tokens);
      ASSERT_FALSE(want.ok());
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind, ErrorKind::kInvalidInput);
      EXPECT_EQ(got.error().message, want.error().message);
    }
  }
}

// Each case breaks more than one rule, and the expected message shows which check comes first.
TEST(CorpusFromCsrTest, StructureIsCheckedFirstAndWidthWithoutADenseMatrix) {
  // 2^32 + 1 columns is one more than the 2^32 word ids the error message allows.
  const uint64_t too_wide = (uint64_t{1} << 32) + 1;
  const struct {
    const char* name;
    CsrInput x;
    std::optional<Strings> vocabulary;
    std::string message;
  } cases[] = {
      {"unsorted indices before the vocabulary length",
       {keep<int64_t>({0, 2}), keep<int32_t>({1, 0}), keep<double>({1, 1}), 2},
       Strings{"a"},
       "X: the column indices of row 0 are not strictly increasing (1 then 0); sort the "
       "indices and sum duplicates first"},
      {"empty indptr",
       {keep<int64_t>({}), keep<int32_t>({}), keep<double>({}), 2}, {},
       "X: indptr must have at least one entry"},
      {"float indices",
       {keep<int64_t>({0, 1}), keep<double>({0}), keep<double>({1}), 2}, {},
       "X: indices must hold integers, not float64"},
      {"more columns than word ids",
       {keep<int64_t>({0, 1}), keep<int64_t>({4294967296}), keep<double>({1}), too_wide}, {},
       "X has 4294967297 columns, more than the 4294967296 word ids a corpus can hold"},
      {"vocabulary length before the width",
       {keep<int64_t>({0, 0}), keep<int64_t>({}), keep<double>({}), too_wide}, Strings{"a"},
       "vocabulary length (1) must equal number of columns in X (4294967297)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<CsrCorpus> got = corpus_from_csr(c.x, c.vocabulary);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, c.message);
  }
}

// With a limit of 9 the 10 columns are refused outright. At a limit of 10 the width passes and the
// column total of 4294967296 is reported, which shows the width is checked before column totals.
TEST(CorpusFromCsrTest, WidthBeyondTheColumnLimitIsRefusedFirst) {
  // Column 0 alone would overflow a word count; the width is refused before.
  const CsrInput x{keep<int64_t>({0, 1, 2}), keep<int32_t>({0, 0}),
                   keep<double>({4294967295.0, 1}), 10};
  Result<CsrCorpus> refused = corpus_from_csr(x, std::nullopt, UINT64_MAX, 9);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "X has 10 columns, more than the 9 that can sensibly be held in memory");
  Result<CsrCorpus> at_limit = corpus_from_csr(x, std::nullopt, UINT64_MAX, 10);
  ASSERT_FALSE(at_limit.ok());
  EXPECT_EQ(at_limit.error().message,
            "column 0 of X has a total count of 4294967296, more than the 4294967295 a word "
            "count can hold");
  // The default limit: half the memory at kBytesPerCsrColumn a column.
  EXPECT_EQ(default_csr_column_limit(), memory_budget_bytes() / kBytesPerCsrColumn);
}

TEST(CorpusFromCsrTest, WideSparseMatrixNeedsNoDenseRow) {
  // 3 rows over a million columns, three stored entries: the record holds
  // the vocabulary and the tokens, and the result is what the rows say.
  const uint64_t width = 1000000;
  // Row 0 stores 2 at column 999999, giving two tokens. Row 1 stores nothing, so it is dropped and
  // kept_rows skips it. Row 2 has one token each at columns 0 and 500000.
  const CsrInput x{keep<int64_t>({0, 1, 1, 3}), keep<int64_t>({999999, 0, 500000}),
                   keep<int32_t>({2, 1, 1}), width};
  Result<CsrCorpus> got = corpus_from_csr(x, std::nullopt);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->corpus.num_types(), width);
  // Without a given vocabulary, each word is its column number written out.
  EXPECT_EQ(got->corpus.vocabulary[999999], "999999");
  EXPECT_EQ(got->corpus.documents,
            (std::vector<std::vector<WordId>>{{999999, 999999}, {0, 500000}}));
  EXPECT_EQ(got->corpus.doc_names, (Strings{"doc_0", "doc_2"}));
  EXPECT_EQ(got->kept_rows, (std::vector<int64_t>{0, 2}));
  EXPECT_EQ(got->corpus.word_counts[999999], 2u);
  EXPECT_EQ(got->corpus.doc_freqs[500000], 1u);
}

// ---- corpus_to_csr

struct Reference {
  // indptr starts at 0 and gains one end offset per document.
  std::vector<int64_t> indptr{0};
  std::vector<WordId> indices;
  std::vector<int64_t> data, word_totals, word_rows;
};

// std::map visits ids in ascending order, so each row's indices come out sorted. word_rows adds 1
// per document holding the word, and word_totals adds its count there.
Reference count_documents(const Corpus& corpus) {
  Reference r;
  r.word_totals.assign(corpus.num_types(), 0);
  r.word_rows.assign(corpus.num_types(), 0);
  for (const auto& doc : corpus.documents) {
    std::map<WordId, int64_t> counts;
    for (const WordId w : doc) ++counts[w];
    for (const auto& [w, n] : counts) {
      r.indices.push_back(w);
      r.data.push_back(n);
      r.word_totals[w] += n;
      r.word_rows[w] += 1;
    }
    r.indptr.push_back(static_cast<int64_t>(r.indices.size()));
  }
  return r;
}

// Documents are named doc_0, doc_1 and so on with empty labels. KORRIN_CHECK stops the test run if
// loading fails.
Corpus text_corpus(const std::vector<std::string_view>& texts, const LoadOptions& options = {}) {
  std::vector<RawDocument> docs;
  std::vector<std::string> names;
  for (size_t i = 0; i < texts.size(); ++i) names.push_back("doc_" + std::to_string(i));
  for (size_t i = 0; i < texts.size(); ++i) docs.push_back({names[i], "", texts[i]});
  Result<Corpus> corpus = load_from_strings(docs, options);
  KORRIN_CHECK(corpus.ok());
  return std::move(corpus).value();
}

TEST(CorpusToCsrTest, CountsEachDocumentInWordOrder) {
  Corpus tampered = text_corpus({"b a b", "c"});
  // Totals must come from the documents. Wrong stored doc_freqs and word_counts would show up as
  // wrong word_totals and word_rows.
  tampered.doc_freqs = {7, 7, 7};  // a loaded record's tables are not read
  tampered.word_counts = {0, 0, 0};
  const struct {
    const char* name;
    Corpus corpus;
  } cases[] = {
      {"empty corpus", Corpus{}},
      {"words in first-occurrence order",
       text_corpus({"the cat sat on the mat", "a cat! the end", "", "mat mat mat"})},
      {"pruned corpus", [] {
         LoadOptions options;
         // The expected tables come from whatever documents and vocabulary the loader leaves under
         // min_doc_freq 2.
         options.min_doc_freq = 2;
         return text_corpus({"apple banana", "banana banana", "apple cherry apple"}, options);
       }()},
      {"stored tables ignored", tampered},
      {"unused word keeps zero", [] {
         Corpus c;
         c.vocabulary = {"x", "y", "z"};
         c.documents = {{2, 0, 2, 2}, {0}};
         c.doc_names = {"a", "b"};
         c.doc_labels = {"", ""};
         // y appears in no document, so its column must keep a total of 0 and a row count of 0.
         c.doc_freqs = {2, 0, 1};
         c.word_counts = {2, 0, 3};
         return c;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CountRows got = corpus_to_csr(c.corpus);
    const Reference want = count_documents(c.corpus);
    EXPECT_EQ(got.csr.indptr, want.indptr);
    EXPECT_EQ(got.csr.indices, want.indices);
    EXPECT_EQ(got.csr.data, want.data);
    // The width follows the vocabulary, not the largest id used, so unused words still get a
    // column.
    EXPECT_EQ(got.csr.num_columns, c.corpus.num_types());
    EXPECT_EQ(got.word_totals, want.word_totals);
    EXPECT_EQ(got.word_rows, want.word_rows);
  }
}

TEST(CorpusToCsrTest, RoundTripsThroughCorpusFromCsr) {
  const Corpus corpus = text_corpus({"one two two three", "three one", "four four four"});
  CountRows rows = corpus_to_csr(corpus);
  // The indices array is passed as kUInt32 over WordId storage, and the data array as int64.
  const CsrInput x{NumberArray{rows.csr.indptr.data(), NumberType::kInt64, rows.csr.indptr.size()},
                   NumberArray{rows.csr.indices.data(), NumberType::kUInt32,
                               rows.csr.indices.size()},
                   NumberArray{rows.csr.data.data(), NumberType::kInt64, rows.csr.data.size()},
                   rows.csr.num_columns};
  Result<CsrCorpus> back = corpus_from_csr(x, corpus.vocabulary);
  ASSERT_TRUE(back.ok()) << back.error().message;
  Corpus sorted = corpus;
  // Rebuilding a document from counts lists the tokens in column order, so the original token
  // order cannot return. Each document is sorted before comparing.
  for (auto& doc : sorted.documents) std::sort(doc.begin(), doc.end());
  expect_same_record(back->corpus, sorted);
}

}  // namespace
}  // namespace korrin
