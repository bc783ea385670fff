// Texts to count rows: the text pipeline's vocabulary with the counts of
// every text over it, and the counts of texts over a given vocabulary.
//
// vectorize_texts runs the corpus-building pipeline (corpus/pipeline.h) over
// the texts, so the vocabulary is the one load_from_strings builds with the
// same options: same words, same ids, same stopwords and document-frequency
// pruning, same errors.  Every text then gets one row, also a text without
// tokens or one that pruning emptied (an empty row).
//
// count_texts tokenises each text as the pipeline does (Tokenizer: pattern
// match, then lower-casing) and counts the tokens equal to a vocabulary word;
// other tokens are ignored.  No stopwords, no pruning.
//
// COST
//   vectorize_texts: one tokenising pass (the pipeline's cost per token),
//   then linear in tokens + words + texts (CountRowsBuilder).  Memory: the
//   pipeline's record while it is counted (4 bytes per kept token), then
//   the rows.
//   count_texts: one tokenising pass with one hash lookup per token; a hash
//   map of the vocabulary (views into it, no copies); memory for the rows
//   only.  Rows come from CountRowsBuilder, never from hash-map order.
//
// Covered by tests/cpp/vectorize_test.cpp.
#ifndef KORRIN_CORPUS_VECTORIZE_H_
#define KORRIN_CORPUS_VECTORIZE_H_

#include <string>
#include <string_view>
#include <vector>

#include "absl/types/span.h"
#include "base/error.h"
#include "corpus/corpus.h"
#include "corpus/csr.h"

namespace korrin {

struct TextCounts {
  std::vector<std::string> vocabulary;
  // One row per text, in order, over the vocabulary.
  CsrCounts counts;
};

// The vocabulary load_from_strings builds from texts with options (format
// ignored), and every text's counts over it.  Fails as load_from_strings
// does: a token pattern that does not compile (Tokenizer::compile's
// message), or a count that no longer fits 32 bits (CorpusBuilder::finish).
Result<TextCounts> vectorize_texts(absl::Span<const std::string_view> texts,
                                   const LoadOptions& options);

// The counts of texts over vocabulary, one row per text; word j is
// vocabulary[j], and a word listed twice counts under its later id (the
// earlier id's column stays empty).  Tokens are compared with the words byte
// for byte, so a word with capitals never matches a (lower-cased) token.
// Fails with kInvalidInput when token_regex does not compile (the message of
// Tokenizer::compile), or when the vocabulary has more than 4294967296
// words, more than word ids can number:
//   "vocabulary has {} words, more than the 4294967296 word ids a corpus can
//    hold"
Result<CsrCounts> count_texts(absl::Span<const std::string_view> texts,
                              absl::Span<const std::string_view> vocabulary,
                              std::string_view token_regex);

}  // namespace korrin

#endif  // KORRIN_CORPUS_VECTORIZE_H_
