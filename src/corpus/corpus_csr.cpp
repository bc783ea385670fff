// Covered by tests/cpp/corpus_csr_test.cpp.
#include "corpus/corpus_csr.h"

#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/count_rounding.h"
#include "base/number_array.h"
#include "base/system_limits.h"
#include "base/types.h"

namespace korrin {
namespace {

constexpr Count kMaxCount = std::numeric_limits<Count>::max();

Error changed_while_read() {
  return Error{ErrorKind::kInvalidInput, "X: the arrays changed while they were being read"};
}

// The token count of one stored entry in 64 bits: the entry as a double,
// rounded as dtm_entry_count rounds it but capped at 2^64 - 1 instead of at
// the largest Count, so that a refusal reports the total the caller gave (a
// column holding 2^63 reports 2^63, not the cap plus one) and equals
// corpus_from_dtm's for the same values.  Counts that pass the column check
// are at most kMaxCount, and then equal dtm_entry_count's.  Integers up to
// 2^53 take a shortcut with the same result (every one is a double).
template <typename T>
uint64_t entry_count(T value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? 1 : 0;
  } else if constexpr (std::is_integral_v<T>) {
    if (value <= 0) return 0;
    const uint64_t exact = static_cast<uint64_t>(value);
    if (exact <= (uint64_t{1} << 53)) return exact;
    return round_count(static_cast<double>(value), std::numeric_limits<uint64_t>::max());
  } else {
    return round_count(static_cast<double>(value), std::numeric_limits<uint64_t>::max());
  }
}

// Walks the rows of x: on_entry(row, column, count) for every stored entry
// whose count is not 0, then on_row_end(row) after each row; either may
// return false to stop the walk.  Offsets and column indices are checked
// again here (see the header on arrays that change while read).  Returns
// false when stopped or when the arrays no longer form the matrix that
// check_csr accepted.
// REQUIRES: check_csr(x) succeeded.
template <typename OnEntry, typename OnRowEnd>
bool walk_counts(const CsrInput& x, OnEntry&& on_entry, OnRowEnd&& on_row_end) {
  const uint64_t rows = x.num_rows();
  const uint64_t stored = x.indices.size;
  const uint64_t width = x.num_columns;
  return visit_numbers(x.indices, [&](const auto* indices) -> bool {
    using Index = std::remove_cv_t<std::remove_pointer_t<decltype(indices)>>;
    // check_csr accepts integer indices only; no loop for the other types.
    if constexpr (!std::is_integral_v<Index> || std::is_same_v<Index, bool>) {
      return false;
    } else {
      return visit_numbers(x.data, [&](const auto* data) -> bool {
        uint64_t begin = 0;
        for (uint64_t r = 0; r < rows; ++r) {
          const uint64_t end = csr_offset(x.indptr, r + 1);
          if (end < begin || end > stored) return false;
          for (uint64_t i = begin; i < end; ++i) {
            const uint64_t c = entry_count(data[i]);
            if (c == 0) continue;
            // A negative index converts to a huge one and fails the test.
            const uint64_t j = static_cast<uint64_t>(indices[i]);
            if (j >= width) return false;
            if (!on_entry(r, j, c)) return false;
          }
          if (!on_row_end(r)) return false;
          begin = end;
        }
        return true;
      });
    }
  });
}

}  // namespace

uint64_t default_csr_column_limit() { return memory_budget_bytes() / kBytesPerCsrColumn; }

Result<CsrCorpus> corpus_from_csr(const CsrInput& x,
                                  std::optional<std::vector<std::string>> vocabulary,
                                  uint64_t max_tokens, uint64_t max_columns) {
  KORRIN_RETURN_IF_ERROR(check_csr(x, "X"));
  const uint64_t rows = x.num_rows();
  KORRIN_RETURN_IF_ERROR(check_dtm_shape(rows, x.num_columns, vocabulary));
  if (x.num_columns > max_columns) {
    return Error{ErrorKind::kInvalidInput,
                 "X has " + std::to_string(x.num_columns) + " columns, more than the " +
                     std::to_string(max_columns) + " that can sensibly be held in memory"};
  }
  const size_t width = static_cast<size_t>(x.num_columns);

  // Pass 1: column and row totals in 64 bits; no token is stored until the
  // whole matrix is known to fit.
  std::vector<uint64_t> column_totals(width, 0);
  std::vector<uint64_t> row_totals(static_cast<size_t>(rows), 0);
  uint64_t row_total = 0;
  const bool read = walk_counts(
      x,
      [&](uint64_t, uint64_t j, uint64_t c) {
        column_totals[j] = saturating_add(column_totals[j], c);
        row_total = saturating_add(row_total, c);
        return true;
      },
      [&](uint64_t r) {
        row_totals[r] = row_total;
        row_total = 0;
        return true;
      });
  if (!read) return changed_while_read();
  KORRIN_RETURN_IF_ERROR(check_dtm_totals(column_totals, max_tokens));
  column_totals = std::vector<uint64_t>();

  // Pass 2: the record.  Each row must give the tokens pass 1 counted, so
  // what is stored stays within what was accepted above.
  CsrCorpus out;
  Corpus& corpus = out.corpus;
  corpus.vocabulary = vocabulary ? std::move(*vocabulary) : default_dtm_vocabulary(width);
  corpus.doc_freqs.assign(width, 0);
  corpus.word_counts.assign(width, 0);
  size_t kept = 0;
  for (const uint64_t t : row_totals) kept += t > 0;
  corpus.documents.reserve(kept);
  corpus.doc_names.reserve(kept);
  corpus.doc_labels.reserve(kept);
  out.kept_rows.reserve(kept);
  std::vector<WordId> ids;
  const bool filled = walk_counts(
      x,
      [&](uint64_t r, uint64_t j, uint64_t c) {
        if (ids.capacity() == 0) ids.reserve(row_totals[r]);
        if (c > kMaxCount || c > row_totals[r] - ids.size() ||
            corpus.word_counts[j] > kMaxCount - c) {
          return false;
        }
        ids.insert(ids.end(), c, static_cast<WordId>(j));
        corpus.word_counts[j] += static_cast<Count>(c);
        corpus.doc_freqs[j] += 1;
        return true;
      },
      [&](uint64_t r) {
        if (ids.size() != row_totals[r]) return false;
        if (ids.empty()) return true;
        corpus.documents.push_back(std::move(ids));
        ids = std::vector<WordId>();
        corpus.doc_names.push_back("doc_" + std::to_string(r));
        corpus.doc_labels.emplace_back();
        out.kept_rows.push_back(static_cast<int64_t>(r));
        return true;
      });
  if (!filled) return changed_while_read();
  return out;
}

CountRows corpus_to_csr(const Corpus& corpus) {
  CountRowsBuilder builder(corpus.num_types());
  for (const std::vector<WordId>& doc : corpus.documents) {
    for (const WordId w : doc) builder.add(w);
    builder.end_row();
  }
  return std::move(builder).finish();
}

}  // namespace korrin
