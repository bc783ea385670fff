// Counts for labelling topics with phrases: the frequent n-grams of token
// documents, and how many documents hold each pair of a word and an n-gram.
//
// DESCRIPTION
//   Documents and tokens are as in corpus/phrases.h: connector tokens
//   (stopwords) may stand inside an n-gram but never at its ends; break
//   tokens stand in none.  Counts are of documents: a document holds an
//   n-gram (or a word) however often it occurs there.
//
// COST
//   count_ngrams: one hash-map update per n-gram occurrence, memory for
//   every distinct n-gram of the documents (bounded by the tokens times the
//   n-gram lengths).  count_label_documents: per document, one lookup per
//   position and label length, then one increment per (word, label) pair
//   present together; the pair table is words x labels.  Counts are
//   integers and every order is by count then text, so results do not
//   depend on the order of the documents.
//
// Covered by tests/cpp/topic_labels_test.cpp and tests/test_labels.py.
#ifndef KORRIN_OUTPUT_TOPIC_LABELS_H_
#define KORRIN_OUTPUT_TOPIC_LABELS_H_

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "base/interrupt.h"
#include "corpus/phrases.h"

namespace korrin {

struct NgramCounts {
  std::vector<std::vector<uint32_t>> ngrams;  // token ids
  std::vector<uint64_t> documents;            // documents holding each
};

// The n-grams of min_n to max_n adjacent tokens held by at least min_docs
// documents, most documents first (ties by their tokens' texts joined by a
// space, then shorter first), at most max_ngrams of them.  Fails with
// kInvalidInput when min_n is 0 or above max_n, and with interrupted_error().
Result<NgramCounts> count_ngrams(const TokenTable& table, const TokenDocuments& docs,
                                 uint32_t min_n, uint32_t max_n, uint64_t min_docs,
                                 uint64_t max_ngrams, const Interrupt& interrupt = {});

struct LabelDocuments {
  uint64_t num_docs = 0;
  std::vector<uint64_t> word_docs;   // per word
  std::vector<uint64_t> label_docs;  // per label
  std::vector<uint64_t> pair_docs;   // word w, label l at w * labels + l
};

// Documents holding each word (token ids), each label (token-id sequences)
// and each (word, label) pair.  Fails with interrupted_error().
Result<LabelDocuments> count_label_documents(const TokenDocuments& docs,
                                             const std::vector<uint32_t>& words,
                                             const std::vector<std::vector<uint32_t>>& labels,
                                             const Interrupt& interrupt = {});

}  // namespace korrin

#endif  // KORRIN_OUTPUT_TOPIC_LABELS_H_
