// Fuzz target for the count-matrix import (corpus_from_dtm).
//
// The data gives the shape (up to 12 rows of up to 12 entries, rows of
// unequal length allowed), the entries (a table of awkward values: halves,
// negatives, NaN, infinities, 1e300, the 32-bit edge; or any double), an
// optional vocabulary and the token limit.  Checks, against a plain
// reading of the rules:
//  - the call fails exactly when the reference predicts, with the first
//    failure in the documented order and its exact message;
//  - a built record has parallel arrays, ids below the number of columns in
//    ascending order, no empty document, names "doc_{row}", counts equal to
//    the rounded entries and doc_freqs / word_counts that agree with them.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "checks.h"
#include "corpus/dtm.h"
#include "data_provider.h"

namespace korrin::fuzz {
namespace {

constexpr size_t kMaxInput = 4096;
constexpr double kInf = std::numeric_limits<double>::infinity();

const double kEntries[] = {0.0,  1.0,   2.0,          3.0,           0.5,          1.5,
                           2.5,  0.49,  0.4999999999999999, -3.0,    -0.5,         -kInf,
                           kInf, 1e300, 4294967295.0, 4294967295.4, 4294967295.5, 2147483648.0,
                           1e10, std::numeric_limits<double>::quiet_NaN(), 5e-324};

// The count of one entry as a column total sums it: nearest integer, halves
// away from zero, 0 for negatives and NaN, 2^64 - 1 at most.
uint64_t reference_count(double entry) {
  if (std::isnan(entry) || entry <= 0) return 0;
  const double rounded = std::round(entry);
  return rounded >= 18446744073709551616.0 ? UINT64_MAX : static_cast<uint64_t>(rounded);
}

// The error the matrix must give, or "" when it must build.
std::string reference_error(const std::vector<std::vector<double>>& x,
                            const std::optional<std::vector<std::string>>& vocabulary,
                            uint64_t max_tokens) {
  if (x.empty()) return "X must not be empty";
  const size_t width = x[0].size();
  if (vocabulary && vocabulary->size() != width) {
    return "vocabulary length (" + std::to_string(vocabulary->size()) +
           ") must equal number of columns in X (" + std::to_string(width) + ")";
  }
  for (size_t r = 0; r < x.size(); ++r) {
    if (x[r].size() != width) {
      return "row " + std::to_string(r) + " has " + std::to_string(x[r].size()) +
             " columns, expected " + std::to_string(width);
    }
  }
  uint64_t total = 0;
  for (size_t j = 0; j < width; ++j) {
    uint64_t column = 0;
    for (const auto& row : x) {
      const uint64_t c = reference_count(row[j]);
      column = column > UINT64_MAX - c ? UINT64_MAX : column + c;
    }
    if (column > 4294967295u) {
      return "column " + std::to_string(j) + " of X has a total count of " +
             std::to_string(column) + ", more than the 4294967295 a word count can hold";
    }
    total += column;
  }
  if (total > max_tokens) {
    return "X holds " + std::to_string(total) + " tokens in all, more than the " +
           std::to_string(max_tokens) + " that can sensibly be held in memory";
  }
  return "";
}

void run(DataProvider& fdp) {
  const size_t num_rows = fdp.integral_in_range<size_t>(0, 12);
  const size_t width = fdp.integral_in_range<size_t>(0, 12);
  std::vector<std::vector<double>> x(num_rows);
  for (auto& row : x) {
    // Mostly full rows; sometimes one of another length.
    const size_t length = fdp.integral_in_range(0, 15) == 0
                              ? fdp.integral_in_range<size_t>(0, 12)
                              : width;
    for (size_t j = 0; j < length; ++j) {
      const uint8_t choice = fdp.integral<uint8_t>();
      double entry;
      if (choice < 128) {
        entry = choice % 4;  // small counts, so that most matrices build
      } else if (choice < 250) {
        entry = kEntries[choice % std::size(kEntries)];
      } else {
        uint64_t bits = fdp.integral<uint64_t>();
        std::memcpy(&entry, &bits, sizeof entry);
      }
      row.push_back(entry);
    }
  }
  std::optional<std::vector<std::string>> vocabulary;
  if (fdp.boolean()) {
    vocabulary.emplace();
    const size_t length = fdp.integral_in_range(0, 7) == 0 ? fdp.integral_in_range<size_t>(0, 12)
                                                            : (x.empty() ? 0 : x[0].size());
    for (size_t j = 0; j < length; ++j) vocabulary->push_back(fdp.random_length_string(6));
  }
  // Small limits exercise the refusal; the largest stays far from the
  // fuzzer's memory limit.
  const uint64_t max_tokens = fdp.pick<uint64_t>({0, 1, 7, 100, 1u << 20});

  const std::string expected_error = reference_error(x, vocabulary, max_tokens);
  Result<Corpus> built = corpus_from_dtm(x, vocabulary, max_tokens);
  if (!built.ok()) {
    FUZZ_CHECK(built.error().kind == ErrorKind::kInvalidInput, "error kind");
    FUZZ_CHECK(built.error().message == expected_error,
               "got error \"" + built.error().message + "\", expected \"" + expected_error + "\"");
    return;
  }
  FUZZ_CHECK(expected_error.empty(), "the matrix built, expected \"" + expected_error + "\"");

  const Corpus& corpus = *built;
  const size_t columns = x[0].size();
  check_record_shape(corpus);
  FUZZ_CHECK(corpus.num_types() == columns, "one word per column");
  if (vocabulary) {
    FUZZ_CHECK(corpus.vocabulary == *vocabulary, "the vocabulary is not the given one");
  } else {
    for (size_t j = 0; j < columns; ++j) {
      FUZZ_CHECK(corpus.vocabulary[j] == std::to_string(j), "default vocabulary");
    }
  }
  std::vector<uint64_t> doc_freqs(columns, 0), word_counts(columns, 0);
  size_t d = 0;
  for (size_t r = 0; r < x.size(); ++r) {
    std::vector<WordId> expected;
    for (size_t j = 0; j < columns; ++j) {
      const uint64_t c = reference_count(x[r][j]);
      expected.insert(expected.end(), c, static_cast<WordId>(j));
      word_counts[j] += c;
      doc_freqs[j] += c > 0;
    }
    if (expected.empty()) continue;
    FUZZ_CHECK(d < corpus.num_docs(), "a row with tokens is missing");
    FUZZ_CHECK(corpus.documents[d] == expected, "document tokens differ from the counts");
    FUZZ_CHECK(corpus.doc_names[d] == "doc_" + std::to_string(r), "document name");
    FUZZ_CHECK(corpus.doc_labels[d].empty(), "document label");
    ++d;
  }
  FUZZ_CHECK(d == corpus.num_docs(), "more documents than rows with tokens");
  for (size_t j = 0; j < columns; ++j) {
    FUZZ_CHECK(corpus.doc_freqs[j] == doc_freqs[j], "doc_freqs");
    FUZZ_CHECK(corpus.word_counts[j] == word_counts[j], "word_counts");
  }
}

}  // namespace
}  // namespace korrin::fuzz

KORRIN_FUZZ_DATA_PROVIDER_TARGET()
