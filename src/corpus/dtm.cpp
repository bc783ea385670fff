// Covered by tests/cpp/dtm_test.cpp.
#include "corpus/dtm.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/count_rounding.h"
#include "base/system_limits.h"

namespace korrin {
namespace {

// The largest Count. It caps each entry's token count and each column total, and, with one added,
// the number of columns.
constexpr uint64_t kMaxCount = std::numeric_limits<Count>::max();

Error invalid(std::string message) {
  return Error{ErrorKind::kInvalidInput, std::move(message)};
}

}  // namespace

Count dtm_entry_count(double entry) {
  // Capping at kMaxCount before the cast means the conversion to Count never truncates.
  return static_cast<Count>(round_count(entry, kMaxCount));
}

uint64_t default_dtm_token_limit() {
  // The byte budget is divided by the size of one stored word id, so the limit counts tokens, not
  // bytes.
  return memory_budget_bytes() / sizeof(WordId);
}

Result<void> check_dtm_shape(uint64_t num_rows, uint64_t num_columns,
                             const std::optional<std::vector<std::string>>& vocabulary) {
  if (num_rows == 0) return invalid("X must not be empty");
  if (vocabulary && vocabulary->size() != num_columns) {
    return invalid("vocabulary length (" + std::to_string(vocabulary->size()) +
                   ") must equal number of columns in X (" + std::to_string(num_columns) + ")");
  }
  // Word ids are 32-bit: a wider matrix could not number its columns.
  if (num_columns > kMaxCount + 1) {
    // Up to kMaxCount + 1 columns pass, because their ids run from 0 to kMaxCount; one more column
    // would need an id that does not fit.
    return invalid("X has " + std::to_string(num_columns) +
                   " columns, more than the 4294967296 word ids a corpus can hold");
  }
  return {};
}

Result<void> check_dtm_totals(absl::Span<const uint64_t> column_totals, uint64_t max_tokens) {
  uint64_t total_tokens = 0;
  for (size_t j = 0; j < column_totals.size(); ++j) {
    if (column_totals[j] > kMaxCount) {
      return invalid("column " + std::to_string(j) + " of X has a total count of " +
                     std::to_string(column_totals[j]) +
                     ", more than the 4294967295 a word count can hold");
    }
    // This cannot wrap once the column count has passed check_dtm_shape: each total here is at
    // most 4294967295 and there are at most 4294967296 columns, so the sum is at most 2^64 - 2^32.
    total_tokens += column_totals[j];
  }
  if (total_tokens > max_tokens) {
    return invalid("X holds " + std::to_string(total_tokens) + " tokens in all, more than the " +
                   std::to_string(max_tokens) + " that can sensibly be held in memory");
  }
  return {};
}

std::vector<std::string> default_dtm_vocabulary(size_t num_columns) {
  std::vector<std::string> words;
  words.reserve(num_columns);
  for (size_t j = 0; j < num_columns; ++j) words.push_back(std::to_string(j));
  return words;
}

Result<Corpus> corpus_from_dtm(absl::Span<const std::vector<double>> x,
                               std::optional<std::vector<std::string>> vocabulary,
                               uint64_t max_tokens) {
  // The empty() guard keeps x.front() from being read on an empty x; check_dtm_shape then fails on
  // zero rows before x.front() is used below.
  KORRIN_RETURN_IF_ERROR(
      check_dtm_shape(x.size(), x.empty() ? 0 : x.front().size(), vocabulary));
  const size_t width = x.front().size();

  // Pass 1: row lengths, column totals and row totals, all in 64 bits; no
  // token is stored until the whole matrix is known to fit.
  std::vector<uint64_t> column_totals(width, 0);
  std::vector<uint64_t> row_totals(x.size(), 0);
  for (size_t r = 0; r < x.size(); ++r) {
    const std::vector<double>& row = x[r];
    if (row.size() != width) {
      return invalid("row " + std::to_string(r) + " has " + std::to_string(row.size()) +
                     " columns, expected " + std::to_string(width));
    }
    uint64_t row_total = 0;
    for (size_t j = 0; j < width; ++j) {
      // The entry in 64 bits, not capped at the largest Count, so that a
      // refusal reports the total given.  Saturating keeps a sum from
      // wrapping into an acceptable total.
      const uint64_t c = round_count(row[j], std::numeric_limits<uint64_t>::max());
      column_totals[j] = saturating_add(column_totals[j], c);
      row_total = saturating_add(row_total, c);
    }
    row_totals[r] = row_total;
  }
  KORRIN_RETURN_IF_ERROR(check_dtm_totals(column_totals, max_tokens));

  // Pass 2: the record.
  Corpus corpus;
  corpus.vocabulary = vocabulary ? std::move(*vocabulary) : default_dtm_vocabulary(width);
  corpus.doc_freqs.assign(width, 0);
  corpus.word_counts.assign(width, 0);
  size_t kept_rows = 0;
  // Only rows with at least one token are counted, so the three reservations match the documents
  // actually stored.
  for (const uint64_t t : row_totals) kept_rows += t > 0;
  corpus.documents.reserve(kept_rows);
  corpus.doc_names.reserve(kept_rows);
  corpus.doc_labels.reserve(kept_rows);
  for (size_t r = 0; r < x.size(); ++r) {
    if (row_totals[r] == 0) continue;
    std::vector<WordId> ids;
    // This length is exact: every entry passed the column check, so its capped Count equals its
    // 64-bit rounding, and the row's counts sum to row_totals[r].
    ids.reserve(row_totals[r]);
    for (size_t j = 0; j < width; ++j) {
      const Count c = dtm_entry_count(x[r][j]);
      if (c == 0) continue;
      // Columns are visited in ascending order, so the ids come out sorted; for example, row [2,
      // 0, 1] gives ids {0, 0, 2}.
      ids.insert(ids.end(), c, static_cast<WordId>(j));
      // This cannot overflow, because each column's total was checked against kMaxCount in pass 1.
      corpus.word_counts[j] += c;
      corpus.doc_freqs[j] += 1;
    }
    corpus.documents.push_back(std::move(ids));
    // The name keeps the matrix index, so dropped rows leave gaps: rows [0 0] and [1 0] give the
    // single document "doc_1".
    corpus.doc_names.push_back("doc_" + std::to_string(r));
    // An empty label per kept document keeps doc_labels the same length as documents.
    corpus.doc_labels.emplace_back();
  }
  return corpus;
}

}  // namespace korrin
