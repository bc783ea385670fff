// A corpus's documents as two flat arrays (the word ids of every document,
// one document after another, and where each document starts), and a
// corpus built back from such arrays.  The parts of a corpus held in
// different processes travel in this form (korrin.dask); a round trip gives
// the same record.
//
// COST: linear in tokens + documents + words, one pass each way.
//
// Covered by tests/cpp/partition_sampler_test.cpp.
#ifndef KORRIN_CORPUS_TOKEN_ARRAYS_H_
#define KORRIN_CORPUS_TOKEN_ARRAYS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/number_array.h"
#include "corpus/corpus.h"

namespace korrin {

struct TokenArrays {
  std::vector<int64_t> offsets;  // D + 1, from 0: document d is ids[offsets[d] .. offsets[d+1])
  std::vector<int32_t> ids;      // the word ids, in document and token order
};

// The documents of corpus as token arrays.  REQUIRES: every word id below
// 2^31 (a vocabulary of that size does not fit in memory anyway).
TokenArrays corpus_token_arrays(const Corpus& corpus);

// The corpus whose documents the arrays hold, with these words, document
// names and labels; doc_freqs and word_counts are counted from the
// documents.  offsets and ids may have any integer element type.  Fails
// (kInvalidInput) when offsets is empty, does not start at 0, decreases or
// does not end at the number of ids; an id is negative or not below the
// vocabulary's size; the names or labels are not one per document; a
// word occurs more than 4294967295 times.
Result<Corpus> corpus_from_token_arrays(const NumberArray& offsets, const NumberArray& ids,
                                        std::vector<std::string> vocabulary,
                                        std::vector<std::string> doc_names,
                                        std::vector<std::string> doc_labels);

}  // namespace korrin

#endif  // KORRIN_CORPUS_TOKEN_ARRAYS_H_
