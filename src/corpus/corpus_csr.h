// A Corpus from sparse count rows (CSR), and a Corpus as sparse count rows.
//
// corpus_from_csr is the sparse form of the count-matrix import
// (corpus/dtm.h): for a valid CSR matrix it builds exactly the record that
// corpus_from_dtm builds from the same matrix written out densely, fails with
// the same messages in the same order, and rounds entries with the same
// dtm_entry_count.  Columns not stored in a row are zeros.
//
// corpus_to_csr goes the other way: one row per document, one entry per
// distinct word, the word's occurrences summed.
//
// COST
//   corpus_from_csr: check_csr, then two passes over the stored entries like
//   corpus_from_dtm (column totals in 64 bits first, so nothing is stored
//   before the matrix is known to fit; then the tokens).  Memory: the record
//   (4 bytes per token, the vocabulary and two 32-bit counts per column), 8
//   bytes per column and per row while it is built; nothing in proportion to
//   rows x columns.  A width beyond memory is refused before anything is
//   allocated per column.
//   corpus_to_csr: linear in tokens + words + documents (CountRowsBuilder,
//   corpus/count_rows.h); no comparison sort.
//
// The input arrays may be written by another thread while they are read (a
// buffer shared with Python code running without the interpreter lock).
// Every index and offset is bounds-checked again as it is used, so such a
// race gives an error or a meaningless corpus, never a read or write out of
// bounds.
//
// Covered by tests/cpp/corpus_csr_test.cpp.
#ifndef KORRIN_CORPUS_CORPUS_CSR_H_
#define KORRIN_CORPUS_CORPUS_CSR_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/types.h"
#include "corpus/corpus.h"
#include "corpus/count_rows.h"
#include "corpus/csr.h"
#include "corpus/dtm.h"

namespace korrin {

// A corpus built from count rows, and which rows became its documents.
struct CsrCorpus {
  Corpus corpus;
  // kept_rows[d] is the input row of document d, increasing.
  std::vector<int64_t> kept_rows;
};

// The memory a column of the matrix takes while the record is built: its
// word (a string holding up to 15 bytes in place, as the numerals do), its
// two 32-bit counts and its 64-bit total while the matrix is read.
// The string counts as 32 bytes, its size in GCC's C++ library (LLVM's is
// 24): a fixed figure, so the limit and its message are the same whichever
// library the module is built with.
inline constexpr uint64_t kBytesPerCsrColumn = 32 + 2 * sizeof(Count) + 8;

// The most columns corpus_from_csr accepts by default: as many as fill half
// of the machine's physical memory at kBytesPerCsrColumn each.  A sparse
// matrix can name any width in a few bytes; a dense one this wide could not
// be given at all.
uint64_t default_csr_column_limit();

// Builds the corpus of the count matrix x: row r is document "doc_{r}" (rows
// that yield no token are dropped), column j is word id j, named
// vocabulary[j] or the numeral "j" when vocabulary is nullopt.
//
// Fails with kInvalidInput, checks in this order:
//   the structural messages of check_csr(x, "X")
//   then those of corpus_from_dtm's shape checks, for the same matrix: "X
//   must not be empty" (no rows), the vocabulary length, more than
//   4294967296 columns;
//   "X has {} columns, more than the {} that can sensibly be held in memory"
//                                    more than max_columns columns
//   then those of corpus_from_dtm's totals: the first column whose total
//   count exceeds 4294967295, more than max_tokens tokens in all;
//   "X: the arrays changed while they were being read"   (see above)
Result<CsrCorpus> corpus_from_csr(const CsrInput& x,
                                  std::optional<std::vector<std::string>> vocabulary,
                                  uint64_t max_tokens = default_dtm_token_limit(),
                                  uint64_t max_columns = default_csr_column_limit());

// The documents of corpus as count rows over its num_types() words: row d is
// document d, its entries the distinct word ids in ascending order with
// their numbers of occurrences.  word_totals and word_rows are the words'
// occurrence counts and document frequencies, counted from the documents
// (a record's stored doc_freqs and word_counts are not read).
// REQUIRES: every word id below num_types() (a fault otherwise), which every
// record guarantees.
CountRows corpus_to_csr(const Corpus& corpus);

}  // namespace korrin

#endif  // KORRIN_CORPUS_CORPUS_CSR_H_
