// Covered by tests/cpp/count_rows_test.cpp.
#include "corpus/count_rows.h"

#include <utility>

namespace korrin {

CountRowsBuilder::CountRowsBuilder(size_t num_words) : entry_of_(num_words, 0) {}

void CountRowsBuilder::end_row() {
  indptr_.push_back(static_cast<int64_t>(words_.size()));
  row_start_ = words_.size();
}

CountRows CountRowsBuilder::finish() && {
  const size_t num_words = entry_of_.size();
  entry_of_ = std::vector<size_t>();
  const size_t num_entries = static_cast<size_t>(indptr_.back());
  words_.resize(num_entries);  // drops a row that was never closed
  counts_.resize(num_entries);
  const size_t num_rows = indptr_.size() - 1;

  CountRows out;
  out.word_rows.assign(num_words, 0);
  out.word_totals.assign(num_words, 0);
  for (const WordId w : words_) ++out.word_rows[w];

  // Transpose to word-major order.  Rows are visited in order, so within a
  // word its rows stay ascending.
  std::vector<size_t> next(num_words);
  size_t start = 0;
  for (size_t w = 0; w < num_words; ++w) {
    next[w] = start;
    start += static_cast<size_t>(out.word_rows[w]);
  }
  std::vector<uint64_t> row_of(num_entries);
  std::vector<uint64_t> count_of(num_entries);
  for (size_t r = 0; r < num_rows; ++r) {
    const size_t end = static_cast<size_t>(indptr_[r + 1]);
    for (size_t e = static_cast<size_t>(indptr_[r]); e < end; ++e) {
      const WordId w = words_[e];
      const size_t p = next[w]++;
      row_of[p] = r;
      count_of[p] = counts_[e];
      out.word_totals[w] += static_cast<int64_t>(counts_[e]);
    }
  }
  next = std::vector<size_t>();
  words_ = std::vector<WordId>();
  counts_ = std::vector<uint64_t>();

  // And back to row-major order: words are visited in ascending order, so
  // each row receives its entries sorted by word id.
  CsrCounts& csr = out.csr;
  csr.num_columns = num_words;
  csr.indices.resize(num_entries);
  csr.data.resize(num_entries);
  std::vector<int64_t> fill(indptr_.begin(), indptr_.end() - 1);
  size_t p = 0;
  for (size_t w = 0; w < num_words; ++w) {
    for (const size_t end = p + static_cast<size_t>(out.word_rows[w]); p < end; ++p) {
      const size_t q = static_cast<size_t>(fill[row_of[p]]++);
      csr.indices[q] = static_cast<WordId>(w);
      csr.data[q] = static_cast<int64_t>(count_of[p]);
    }
  }
  csr.indptr = std::move(indptr_);
  indptr_ = {0};
  return out;
}

}  // namespace korrin
