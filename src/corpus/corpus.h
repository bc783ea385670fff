// The Corpus record and the options that build one.
//
// Every way of making a corpus (strings, text/TSV files, the binary corpus
// file, count matrices) ends in one Corpus record.  A record is built whole by
// one call and never changed afterwards; the engine reads nothing else about
// the documents.
#ifndef KORRIN_CORPUS_CORPUS_H_
#define KORRIN_CORPUS_CORPUS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "base/types.h"

namespace korrin {

// Invariants of a record built by the text pipeline:
//  1. documents, doc_names, doc_labels have equal length; so do vocabulary,
//     doc_freqs and word_counts.
//  2. every word id is below num_types(); 3. no document is empty;
//  4. ids follow first occurrence; 5. doc_freqs / word_counts are exact.
// Records loaded from a binary file or built from a count matrix guarantee 1
// and 2 (and the loaders check 2).
struct Corpus {
  std::vector<std::string> vocabulary;
  std::vector<std::vector<WordId>> documents;
  std::vector<std::string> doc_names;
  std::vector<std::string> doc_labels;
  std::vector<Count> doc_freqs;
  std::vector<Count> word_counts;

  size_t num_types() const { return vocabulary.size(); }
  size_t num_docs() const { return documents.size(); }
  // Sum of document lengths, in an unsigned 64-bit accumulator.
  TokenTotal total_tokens() const {
    TokenTotal total = 0;
    for (const auto& doc : documents) total += doc.size();
    return total;
  }
};

// Layout of a plain-text file: one document per line, optionally preceded by
// its name.
struct PlainText {
  bool id_field = false;
};

// Layout of a tab-separated file: the columns that hold name, label and text.
struct Tsv {
  uint64_t id_column = 0;
  std::optional<uint64_t> label_column;
  uint64_t text_column = 1;
};

// The default token pattern: a letter, then letters or the joiners - ' ’ . ·,
// ending in a letter.  Spelt in RE2 syntax.
inline constexpr std::string_view kDefaultTokenRegex =
    "\\p{L}[-'\\x{2019}.\\x{00B7}\\p{L}]*\\p{L}";

struct LoadOptions {
  std::variant<PlainText, Tsv> format = PlainText{};
  std::string token_regex = std::string(kDefaultTokenRegex);
  // Entries are already lower-cased; membership is exact string equality.
  absl::flat_hash_set<std::string> stopwords;
  double max_doc_fraction = 1.0;
  uint32_t min_doc_freq = 1;
};

// One raw document as the pipeline consumes it.  Views: the caller keeps the
// bytes alive for the duration of the call.
struct RawDocument {
  std::string_view name;
  std::string_view label;
  std::string_view text;
};

}  // namespace korrin

#endif  // KORRIN_CORPUS_CORPUS_H_
