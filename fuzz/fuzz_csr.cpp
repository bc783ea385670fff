// Fuzz target for the sparse count-matrix import (corpus_from_csr) and its
// way back (corpus_to_csr).
//
// The data gives the shape (up to 10 rows; up to 12 columns, or a very wide
// or too wide matrix), the element types of indptr, indices and data (any
// number type, floats included, which the structure check refuses), the
// stored entries (sorted column ids, or damaged: unsorted, repeated, out of
// range, negative, a wrong indptr, a short data array), the values (a table
// of awkward values: halves, negatives, NaN, infinities, 1e300, the 32-bit
// edge; or any bits), an optional vocabulary and the token limit.  Checks:
//  - a matrix check_csr refuses is refused with check_csr's message;
//  - otherwise, for up to 12 columns, the result equals corpus_from_dtm of
//    the same matrix written out densely: the same message, or the same
//    record, with the kept rows those named in doc_names;
//  - for wide matrices, a built record holds the documents the stored
//    entries give, and the width past 2^32 is refused;
//  - corpus_to_csr of every built record counts its documents exactly, and
//    corpus_from_csr of those rows gives the documents back.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "checks.h"
#include "corpus/corpus_csr.h"
#include "corpus/dtm.h"
#include "data_provider.h"

namespace korrin::fuzz {
namespace {

constexpr size_t kMaxInput = 4096;
constexpr double kInf = std::numeric_limits<double>::infinity();

const double kValues[] = {0.0,  1.0,   2.0,          3.0,          0.5,          1.5,
                          2.5,  0.49,  -3.0,         -0.5,         -kInf,        kInf,
                          1e300, 4294967295.0, 4294967295.5, 2147483648.0, 1e10,
                          std::numeric_limits<double>::quiet_NaN(), 5e-324, 255.0, 128.0};

const NumberType kTypes[] = {NumberType::kInt64,  NumberType::kInt32,  NumberType::kUInt8,
                             NumberType::kInt8,   NumberType::kInt16,  NumberType::kUInt16,
                             NumberType::kUInt32, NumberType::kUInt64, NumberType::kFloat64,
                             NumberType::kFloat32, NumberType::kBool};

// An array of one number type, built from int64 or double values with the
// conversion of a C++ cast (so values may wrap, as in a caller's array).
class TypedArray {
 public:
  explicit TypedArray(NumberType type) : type_(type) {}

  void push(double value) {
    visit([&](auto* tag) {
      using T = std::remove_pointer_t<decltype(tag)>;
      T v;
      if constexpr (std::is_same_v<T, bool>) {
        v = value != 0;
      } else if constexpr (std::is_integral_v<T>) {
        // Only values the type can represent; others wrap through int64.
        v = std::isfinite(value) && std::fabs(value) < 9e18
                ? static_cast<T>(static_cast<int64_t>(value))
                : static_cast<T>(0);
      } else {
        v = static_cast<T>(value);
      }
      append(&v, sizeof v);
    });
  }
  void push_integer(int64_t value) {
    visit([&](auto* tag) {
      using T = std::remove_pointer_t<decltype(tag)>;
      const T v = static_cast<T>(value);
      append(&v, sizeof v);
    });
  }
  void drop_last() {
    if (size_ == 0) return;
    --size_;
    bytes_.resize(bytes_.size() - bytes_.size() / (size_ + 1));
  }
  NumberArray array() const { return NumberArray{bytes_.data(), type_, size_}; }

 private:
  template <typename F>
  void visit(F&& f) {
    // visit_numbers hands over a typed pointer; here only its type is used.
    visit_numbers(NumberArray{nullptr, type_, 0}, [&](const auto* p) {
      using T = std::remove_cv_t<std::remove_pointer_t<decltype(p)>>;
      f(static_cast<T*>(nullptr));
    });
  }
  void append(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
    ++size_;
  }

  NumberType type_;
  std::vector<uint8_t> bytes_;
  uint64_t size_ = 0;
};

// Element i as a double, as the import reads a value.
double value_at(const NumberArray& a, uint64_t i) {
  return visit_numbers(a, [i](const auto* p) { return static_cast<double>(p[i]); });
}

// Element i of an integer array (check_csr accepted it).
uint64_t index_at(const NumberArray& a, uint64_t i) {
  return visit_numbers(a, [i](const auto* p) -> uint64_t {
    using T = std::remove_cv_t<std::remove_pointer_t<decltype(p)>>;
    if constexpr (std::is_integral_v<T>) {
      return static_cast<uint64_t>(p[i]);
    } else {
      return 0;
    }
  });
}

// Per row, the word ids the stored entries give, in stored order.
// REQUIRES: check_csr(x) succeeded.
std::vector<std::vector<WordId>> stored_documents(const CsrInput& x) {
  std::vector<std::vector<WordId>> rows(x.num_rows());
  for (uint64_t r = 0; r < x.num_rows(); ++r) {
    for (uint64_t i = index_at(x.indptr, r); i < index_at(x.indptr, r + 1); ++i) {
      const Count c = dtm_entry_count(value_at(x.data, i));
      rows[r].insert(rows[r].end(), c, static_cast<WordId>(index_at(x.indices, i)));
    }
  }
  return rows;
}

// corpus_to_csr of a built record against a map-based count, and the rows
// read back with corpus_from_csr.
void check_way_back(const Corpus& corpus) {
  CountRows rows = corpus_to_csr(corpus);
  std::vector<int64_t> indptr{0}, data, totals(corpus.num_types(), 0), in_docs(corpus.num_types(), 0);
  std::vector<WordId> indices;
  for (const auto& doc : corpus.documents) {
    std::map<WordId, int64_t> counts;
    for (const WordId w : doc) ++counts[w];
    for (const auto& [w, n] : counts) {
      indices.push_back(w);
      data.push_back(n);
      totals[w] += n;
      in_docs[w] += 1;
    }
    indptr.push_back(static_cast<int64_t>(indices.size()));
  }
  FUZZ_CHECK(rows.csr.indptr == indptr, "corpus_to_csr: indptr");
  FUZZ_CHECK(rows.csr.indices == indices, "corpus_to_csr: indices");
  FUZZ_CHECK(rows.csr.data == data, "corpus_to_csr: data");
  FUZZ_CHECK(rows.word_totals == totals, "corpus_to_csr: word totals");
  FUZZ_CHECK(rows.word_rows == in_docs, "corpus_to_csr: document frequencies");
  for (size_t w = 0; w < corpus.num_types(); ++w) {
    FUZZ_CHECK(totals[w] == corpus.word_counts[w] && in_docs[w] == corpus.doc_freqs[w],
               "the record's per-word counts disagree with its documents");
  }

  const CsrInput back{
      NumberArray{rows.csr.indptr.data(), NumberType::kInt64, rows.csr.indptr.size()},
      NumberArray{rows.csr.indices.data(), NumberType::kUInt32, rows.csr.indices.size()},
      NumberArray{rows.csr.data.data(), NumberType::kInt64, rows.csr.data.size()},
      corpus.num_types()};
  Result<CsrCorpus> again = corpus_from_csr(back, corpus.vocabulary);
  if (corpus.num_docs() == 0) {
    // No rows: refused like an empty dense matrix.
    FUZZ_CHECK(!again.ok() && again.error().message == "X must not be empty",
               "rows of a record without documents");
    return;
  }
  FUZZ_CHECK(again.ok(), "the rows of a record do not read back: " +
                             (again.ok() ? std::string() : again.error().message));
  // The import stores each document in word order, as the matrix did.
  FUZZ_CHECK(again->corpus.documents == corpus.documents, "documents read back differ");
  FUZZ_CHECK(again->corpus.vocabulary == corpus.vocabulary, "vocabulary read back differs");
  FUZZ_CHECK(again->corpus.word_counts == corpus.word_counts, "word counts read back differ");
  FUZZ_CHECK(again->corpus.doc_freqs == corpus.doc_freqs, "doc freqs read back differ");
  for (size_t d = 0; d < again->kept_rows.size(); ++d) {
    FUZZ_CHECK(again->kept_rows[d] == static_cast<int64_t>(d), "a row read back was dropped");
  }
}

void run(DataProvider& fdp) {
  const size_t num_rows = fdp.integral_in_range<size_t>(0, 10);
  const uint8_t width_choice = fdp.integral<uint8_t>();
  const uint64_t num_columns = width_choice < 240   ? width_choice % 13
                               : width_choice < 250 ? 100000
                                                    : (uint64_t{1} << 32) + 1;
  // Mostly integer indptr and indices; now and then a float or bool array.
  auto index_type = [&] {
    const uint8_t c = fdp.integral<uint8_t>();
    return c < 240 ? kTypes[c % 8] : kTypes[c % std::size(kTypes)];
  };
  const NumberType indptr_type = index_type();
  const NumberType indices_type = index_type();
  const NumberType data_type = fdp.pick(kTypes);

  TypedArray indptr(indptr_type), indices(indices_type), data(data_type);
  indptr.push_integer(0);
  int64_t stored = 0;
  for (size_t r = 0; r < num_rows; ++r) {
    // Strictly increasing column ids from a random start, a few per row.
    const size_t entries = fdp.integral_in_range<size_t>(0, 4);
    int64_t column = static_cast<int64_t>(fdp.integral_in_range<uint64_t>(0, num_columns));
    for (size_t e = 0; e < entries && static_cast<uint64_t>(column) < num_columns; ++e) {
      indices.push_integer(column);
      const uint8_t v = fdp.integral<uint8_t>();
      if (v < 128) {
        data.push(v % 4);
      } else if (v < 250) {
        data.push(kValues[v % std::size(kValues)]);
      } else {
        uint64_t bits = fdp.integral<uint64_t>();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        data.push(d);
      }
      ++stored;
      column += 1 + fdp.integral_in_range<int64_t>(0, 3);
    }
    indptr.push_integer(stored);
  }
  // Now and then a damaged structure.
  switch (fdp.integral_in_range(0, 15)) {
    case 0: indices.push_integer(fdp.integral_in_range<int64_t>(-2, 14)); break;
    case 1: data.drop_last(); break;
    case 2: indptr.push_integer(fdp.integral_in_range<int64_t>(-1, stored + 1)); break;
    case 3: indptr.drop_last(); break;
    case 4: {
      // A row of two entries in a chosen order (duplicates and descents).
      indices.push_integer(fdp.integral_in_range<int64_t>(-1, 13));
      indices.push_integer(fdp.integral_in_range<int64_t>(-1, 13));
      data.push(1);
      data.push(1);
      indptr.push_integer(stored + 2);
      break;
    }
    default: break;
  }
  const CsrInput x{indptr.array(), indices.array(), data.array(), num_columns};

  std::optional<std::vector<std::string>> vocabulary;
  if (num_columns <= 12 && fdp.boolean()) {
    vocabulary.emplace();
    const size_t length =
        fdp.integral_in_range(0, 7) == 0 ? fdp.integral_in_range<size_t>(0, 12) : num_columns;
    for (size_t j = 0; j < length; ++j) vocabulary->push_back(fdp.random_length_string(6));
  }
  const uint64_t max_tokens = fdp.pick<uint64_t>({0, 1, 7, 100, 1u << 20});

  Result<CsrCorpus> built = corpus_from_csr(x, vocabulary, max_tokens);
  const Result<void> structure = check_csr(x, "X");
  if (!structure.ok()) {
    FUZZ_CHECK(!built.ok(), "a matrix check_csr refuses was imported");
    FUZZ_CHECK(built.error().message == structure.error().message,
               "got \"" + built.error().message + "\", expected check_csr's \"" +
                   structure.error().message + "\"");
    return;
  }

  if (num_columns <= 12) {
    // The dense form of the same matrix.
    // (The damage above may have left a valid matrix of one row more or less.)
    std::vector<std::vector<double>> dense(x.num_rows(), std::vector<double>(num_columns, 0.0));
    for (uint64_t r = 0; r < x.num_rows(); ++r) {
      for (uint64_t i = index_at(x.indptr, r); i < index_at(x.indptr, r + 1); ++i) {
        dense[r][index_at(x.indices, i)] = value_at(x.data, i);
      }
    }
    Result<Corpus> want = corpus_from_dtm(dense, vocabulary, max_tokens);
    if (!want.ok()) {
      FUZZ_CHECK(!built.ok(), "imported a matrix the dense import refuses: " +
                                  want.error().message);
      FUZZ_CHECK(built.error().message == want.error().message,
                 "got \"" + built.error().message + "\", expected \"" + want.error().message +
                     "\"");
      return;
    }
    FUZZ_CHECK(built.ok(), "refused a matrix the dense import builds: " + built.error().message);
    check_same_record(built->corpus, *want, "sparse and dense imports");
  } else if (num_columns > (uint64_t{1} << 32)) {
    FUZZ_CHECK(!built.ok(), "a matrix wider than the word ids was imported");
    const std::string want = x.num_rows() == 0 ? "X must not be empty"
                                               : "X has 4294967297 columns, more than the "
                                                 "4294967296 word ids a corpus can hold";
    FUZZ_CHECK(built.error().message == want, "width message: " + built.error().message);
    return;
  } else {
    if (!built.ok()) {
      if (x.num_rows() == 0) {
        FUZZ_CHECK(built.error().message == "X must not be empty", "no rows");
      } else {
        check_error(built.error(), ErrorKind::kInvalidInput, {"column ", "X holds "});
      }
      return;
    }
    check_record_shape(built->corpus);
    FUZZ_CHECK(built->corpus.num_types() == num_columns, "one word per column");
    std::vector<std::vector<WordId>> want;
    for (auto& doc : stored_documents(x)) {
      if (!doc.empty()) want.push_back(std::move(doc));
    }
    FUZZ_CHECK(built->corpus.documents == want, "documents differ from the stored entries");
  }

  const Corpus& corpus = built->corpus;
  FUZZ_CHECK(built->kept_rows.size() == corpus.num_docs(), "one kept row per document");
  for (size_t d = 0; d < corpus.num_docs(); ++d) {
    FUZZ_CHECK(corpus.doc_names[d] == "doc_" + std::to_string(built->kept_rows[d]),
               "kept row and document name disagree");
    FUZZ_CHECK(d == 0 || built->kept_rows[d - 1] < built->kept_rows[d], "kept rows in order");
  }
  check_way_back(corpus);
}

}  // namespace
}  // namespace korrin::fuzz

KORRIN_FUZZ_DATA_PROVIDER_TARGET()
