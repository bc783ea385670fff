// CountRowsBuilder: word-id streams, one per row, to sparse count rows.
//
// The builder is fed the word ids of one row after another (add(), then
// end_row()) and yields the rows as CSR counts: within a row one entry per
// distinct word, in ascending word id, holding the number of times the word
// was added to the row.  It also yields, per word, the total of its counts
// and the number of rows that hold it.
//
// IMPLEMENTATION: while a row is fed, entry_of_[w] is the position of word
// w's entry if w already occurs in the row.  The position is trusted only if
// it lies inside the current row and the entry there is w's (the validity
// test of a sparse set, so entry_of_ is never cleared between rows).  Rows
// are therefore collected with their entries in first-occurrence order.
// finish() puts every row in word order with two stable counting passes,
// a transpose to word-major order and back, so nothing is sorted by
// comparison and the output follows from the input alone.
//
// COST: O(1) per added id; finish() is O(entries + words + rows).  Memory:
// 8 bytes per word for the scratch, 12 bytes per entry while feeding, and at
// the peak of finish() 28 bytes per entry, 24 per word and 8 per row.
// Nothing depends on hash-map order: there is no hash map.
#ifndef KORRIN_CORPUS_COUNT_ROWS_H_
#define KORRIN_CORPUS_COUNT_ROWS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "base/types.h"
#include "corpus/csr.h"

namespace korrin {

// The rows and the per-word tables of a finished CountRowsBuilder.
struct CountRows {
  CsrCounts csr;
  // Per word: the sum of its counts over all rows, and the number of rows
  // holding it.
  std::vector<int64_t> word_totals;
  std::vector<int64_t> word_rows;
};

class CountRowsBuilder {
 public:
  // A builder for word ids below num_words.
  explicit CountRowsBuilder(size_t num_words);

  // Not copyable: it owns scratch the size of the vocabulary.
  CountRowsBuilder(const CountRowsBuilder&) = delete;
  CountRowsBuilder& operator=(const CountRowsBuilder&) = delete;

  // One occurrence of word w in the current row.
  // REQUIRES: w < num_words (checked; a fault otherwise).
  void add(WordId w) {
    KORRIN_CHECK(w < entry_of_.size());
    const size_t e = entry_of_[w];
    if (e >= row_start_ && e < words_.size() && words_[e] == w) {
      ++counts_[e];
    } else {
      entry_of_[w] = words_.size();
      words_.push_back(w);
      counts_.push_back(1);
    }
  }

  // Closes the current row (which may be empty) and starts the next.
  void end_row();

  // The rows closed by end_row(), in order; ids added after the last
  // end_row() are dropped.  The builder is spent.
  CountRows finish() &&;

 private:
  std::vector<size_t> entry_of_;  // per word, see IMPLEMENTATION
  size_t row_start_ = 0;          // first entry of the current row
  // The entries so far, row after row, each row in first-occurrence order.
  std::vector<WordId> words_;
  std::vector<uint64_t> counts_;
  std::vector<int64_t> indptr_{0};
};

}  // namespace korrin

#endif  // KORRIN_CORPUS_COUNT_ROWS_H_
