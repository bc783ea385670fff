// Building a Corpus from a document-term count matrix.
//
// Row r of the matrix is document r, column j is word id j, and each entry,
// rounded to a count, becomes that many tokens of word j in document r, in
// ascending column order.  No tokenising, stopwords or pruning: every column
// is a word type (also one that never occurs), rows that yield no token are
// dropped, and a kept row is named "doc_{r}" with its index in the matrix.
//
// Unlike a text-built record, word ids follow column order, a column may have
// doc_freq and word_count 0, and the vocabulary may repeat a word.  Word ids
// are always below the number of columns, no document is empty, and the
// per-word counts agree with the documents.
//
// Cost: two passes over the matrix.  The first checks row lengths and sums
// each column in 64 bits, so a matrix that would overflow a word count or
// cannot sensibly be held in memory is refused before any token is stored;
// the second stores each document's tokens into an array reserved at its
// exact length.
#ifndef KORRIN_CORPUS_DTM_H_
#define KORRIN_CORPUS_DTM_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/types/span.h"
#include "base/error.h"
#include "base/types.h"
#include "corpus/corpus.h"

namespace korrin {

// Converts one matrix entry to a token count: the nearest integer, halves
// away from zero; negative entries and NaN give 0; entries whose nearest
// integer exceeds 4294967295, and +infinity, give 4294967295.
Count dtm_entry_count(double entry);

// The largest number of tokens corpus_from_dtm accepts by default: as many
// word ids as fill half of the machine's physical memory, which leaves room
// for the record's other arrays and for training on it.
uint64_t default_dtm_token_limit();

// The checks corpus_from_dtm makes on the shape of a matrix of num_rows rows
// and num_columns columns before reading an entry, in its order, with its
// messages: "X must not be empty", the vocabulary length, the number of
// columns.  Shared with the sparse import (corpus/corpus_csr.h).
Result<void> check_dtm_shape(uint64_t num_rows, uint64_t num_columns,
                             const std::optional<std::vector<std::string>>& vocabulary);

// The checks corpus_from_dtm makes once every column total (the sum of the
// column's counts, in 64 bits, saturating) is known: the first column whose
// total exceeds a word count, then the token limit.  Shared as above.
Result<void> check_dtm_totals(absl::Span<const uint64_t> column_totals, uint64_t max_tokens);

// The words of a matrix without a vocabulary: "0", "1", ..., the numerals of
// the column indices.
std::vector<std::string> default_dtm_vocabulary(size_t num_columns);

// a + b, or the largest uint64_t when the sum does not fit.
inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Builds the corpus of count matrix `x` (rows of equal length W, the length
// of the first row) with `vocabulary` as the words of the columns, or the
// numerals "0" ... "W-1" when it is nullopt.
//
// Fails with kInvalidInput, checks in this order:
//   "X must not be empty"                          x has no rows
//   "vocabulary length ({}) must equal number of columns in X ({})"
//   "X has {} columns, more than the 4294967296 word ids a corpus can hold"
//   "row {} has {} columns, expected {}"           first row of another length
//   "column {} of X has a total count of {}, more than the 4294967295 a word
//    count can hold"                               first such column
//   "X holds {} tokens in all, more than the {} that can sensibly be held in
//    memory"                                       total above max_tokens
Result<Corpus> corpus_from_dtm(absl::Span<const std::vector<double>> x,
                               std::optional<std::vector<std::string>> vocabulary,
                               uint64_t max_tokens = default_dtm_token_limit());

}  // namespace korrin

#endif  // KORRIN_CORPUS_DTM_H_
