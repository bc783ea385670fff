// The corpus-building pipeline: raw documents to a Corpus record.
//
// CorpusBuilder runs the per-document step (tokenise, drop stopwords, number
// new words in first-occurrence order, count, keep or drop the document) one
// raw document at a time, so a file loader can stream lines through it;
// finish() then prunes by the document-frequency bounds and compacts ids
// when a word was removed.
//
// COST: per token one lower-cased string in a reused buffer, one stopword
// probe (skipped when there are no stopwords) and one hash lookup; a new
// word's string is stored twice (vocabulary entry and map key) and nothing
// else is stored per token but its id.  Document frequencies are counted as
// each document is added, from the set of its distinct ids, so nothing
// per document is kept beyond its ids, name and label.  No output depends on
// hash-map iteration order.
#ifndef KORRIN_CORPUS_PIPELINE_H_
#define KORRIN_CORPUS_PIPELINE_H_

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "absl/types/span.h"
#include "base/error.h"
#include "corpus/corpus.h"
#include "corpus/tokenizer.h"

namespace korrin {

class CorpusBuilder {
 public:
  // REQUIRES: options and tokenizer outlive the builder.
  CorpusBuilder(const LoadOptions& options, const Tokenizer& tokenizer);
  ~CorpusBuilder();
  // Not copyable: it holds the growing corpus and borrows its inputs.
  CorpusBuilder(const CorpusBuilder&) = delete;
  CorpusBuilder& operator=(const CorpusBuilder&) = delete;

  // The per-document step for one raw document.  name and label are copied
  // only when the document keeps at least one token.
  void add_document(std::string_view name, std::string_view label, std::string_view text);

  // The number of documents kept so far: those that had at least one token
  // left after stopword removal.  A kept document is known by this count
  // as it was just before it was added.
  size_t num_kept() const;

  // Upper limit, pruning and compaction; returns the finished record.  Fails
  // (kInvalidInput) only when a count no longer fits 32 bits: a word
  // occurring more than 4294967295 times, or more than 4294967295 distinct
  // words.  The builder is spent either way.
  Result<Corpus> finish() &&;

  // The record of finish() and where each of its documents came from:
  // origins[d] is the index, among the kept documents (see num_kept()), of
  // the record's document d.  Pruning may drop kept documents, so origins is
  // increasing but may skip indices.  Fails as finish() does.
  struct Finished {
    Corpus corpus;
    std::vector<size_t> origins;
  };
  Result<Finished> finish_with_origins() &&;

 private:
  struct State;
  // finish(), appending the origins to *origins when it is not null.
  Result<Corpus> finish_into(std::vector<size_t>* origins);
  const LoadOptions& options_;
  const Tokenizer& tokenizer_;
  std::unique_ptr<State> state_;
};

// ceil(max_doc_fraction * num_docs) in double precision, saturated to u32:
// NaN and negative results give 0, results above 4294967295 give 4294967295.
Count doc_freq_upper_limit(double max_doc_fraction, size_t num_docs);

// Builds a corpus from raw documents, in order.  Fails when
// options.token_regex does not compile (the message of Tokenizer::compile)
// and in the count-overflow cases of CorpusBuilder::finish.
Result<Corpus> load_from_strings(absl::Span<const RawDocument> docs, const LoadOptions& options);

}  // namespace korrin

#endif  // KORRIN_CORPUS_PIPELINE_H_
