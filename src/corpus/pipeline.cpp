// Covered by tests/cpp/pipeline_test.cpp.
#include "corpus/pipeline.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/string_view.h"

namespace korrin {
namespace {

constexpr Count kMaxCount = std::numeric_limits<Count>::max();

// A document longer than this gives up the builder's scratch id list
// instead of being copied out of it, so a huge document never needs its ids
// twice and the scratch list never stays huge.
constexpr size_t kMoveScratchAbove = size_t{1} << 16;

// The Debian build of Abseil has its own string_view type, which is what its
// hash containers look up heterogeneously.
inline absl::string_view as_absl(std::string_view s) {
  return absl::string_view(s.data(), s.size());
}

}  // namespace

struct CorpusBuilder::State {
  // Word string to id.  The key is the second stored copy of each word (the
  // first is the vocabulary entry); lookups take a string_view.
  absl::flat_hash_map<std::string, WordId> ids;
  // The record as it grows: vocabulary, word_counts, doc_freqs, and the
  // retained documents with their names and labels.
  Corpus corpus;
  // Per word: 1 + the index of the last retained document that counted the
  // word in doc_freqs, 0 for none.  Together with the index of the document
  // being built this is that document's set of distinct ids, so each
  // document adds 1 per distinct word without a set of its own.
  std::vector<size_t> counted_in;
  // Ids of the document being built; reused across documents.
  std::vector<WordId> current;
  // Set once a count would overflow; later documents are then ignored.
  std::optional<Error> error;
};

CorpusBuilder::CorpusBuilder(const LoadOptions& options, const Tokenizer& tokenizer)
    : options_(options), tokenizer_(tokenizer), state_(std::make_unique<State>()) {}

CorpusBuilder::~CorpusBuilder() = default;

void CorpusBuilder::add_document(std::string_view name, std::string_view label,
                                 std::string_view text) {
  State& s = *state_;
  if (s.error) return;
  Corpus& corpus = s.corpus;
  s.current.clear();
  // The document, if it keeps a token, becomes entry documents.size().
  const size_t stamp = corpus.documents.size() + 1;
  const bool has_stopwords = !options_.stopwords.empty();

  tokenizer_.for_each_token(text, [&](std::string_view token) {
    if (s.error) return;
    if (has_stopwords && options_.stopwords.contains(as_absl(token))) return;
    WordId id;
    const auto found = s.ids.find(as_absl(token));
    if (found != s.ids.end()) {
      id = found->second;
    } else {
      if (corpus.vocabulary.size() >= kMaxCount) {
        s.error = Error{ErrorKind::kInvalidInput,
                        "corpus too large: more than 4294967295 distinct words"};
        return;
      }
      id = static_cast<WordId>(corpus.vocabulary.size());
      corpus.vocabulary.emplace_back(token);
      s.ids.emplace(corpus.vocabulary.back(), id);
      corpus.word_counts.push_back(0);
      corpus.doc_freqs.push_back(0);
      s.counted_in.push_back(0);
    }
    if (corpus.word_counts[id] == kMaxCount) {
      s.error = Error{ErrorKind::kInvalidInput,
                      "corpus too large: the word '" + corpus.vocabulary[id] +
                          "' occurs more than 4294967295 times"};
      return;
    }
    ++corpus.word_counts[id];
    s.current.push_back(id);
    if (s.counted_in[id] != stamp) {
      s.counted_in[id] = stamp;
      ++corpus.doc_freqs[id];
    }
  });

  if (s.error || s.current.empty()) return;
  if (s.current.size() > kMoveScratchAbove) {
    corpus.documents.push_back(std::move(s.current));
    s.current = std::vector<WordId>();
  } else {
    corpus.documents.emplace_back(s.current.begin(), s.current.end());
  }
  corpus.doc_names.emplace_back(name);
  corpus.doc_labels.emplace_back(label);
}

Count doc_freq_upper_limit(double max_doc_fraction, size_t num_docs) {
  const double limit = std::ceil(max_doc_fraction * static_cast<double>(num_docs));
  if (!(limit >= 0.0)) return 0;  // NaN or negative
  if (limit >= static_cast<double>(kMaxCount)) return kMaxCount;
  return static_cast<Count>(limit);
}

size_t CorpusBuilder::num_kept() const { return state_->corpus.documents.size(); }

Result<Corpus> CorpusBuilder::finish() && { return finish_into(nullptr); }

Result<CorpusBuilder::Finished> CorpusBuilder::finish_with_origins() && {
  Finished finished;
  KORRIN_ASSIGN_OR_RETURN(finished.corpus, finish_into(&finished.origins));
  return finished;
}

Result<Corpus> CorpusBuilder::finish_into(std::vector<size_t>* origins) {
  State& s = *state_;
  s.ids = {};  // release the map before the record is compacted
  s.counted_in = {};
  s.current = {};
  if (s.error) return std::move(*s.error);
  Corpus corpus = std::move(s.corpus);

  const Count upper = doc_freq_upper_limit(options_.max_doc_fraction, corpus.num_docs());
  const Count lower = options_.min_doc_freq;
  const size_t num_types = corpus.num_types();
  auto survives = [&](WordId w) {
    return lower <= corpus.doc_freqs[w] && corpus.doc_freqs[w] <= upper;
  };
  WordId first_removed = 0;
  while (first_removed < num_types && survives(first_removed)) ++first_removed;
  if (first_removed == num_types) {
    if (origins) {
      origins->resize(corpus.num_docs());
      for (size_t d = 0; d < origins->size(); ++d) (*origins)[d] = d;
    }
    return corpus;
  }

  // Compaction, one pass over each array.  Survivors keep their relative
  // order, so their new ids are the old ones with the gaps closed.
  constexpr WordId kRemoved = std::numeric_limits<WordId>::max();
  std::vector<WordId> new_id(num_types, kRemoved);
  WordId next = 0;
  for (WordId w = 0; w < num_types; ++w) {
    if (!survives(w)) continue;
    new_id[w] = next;
    if (next != w) {
      corpus.vocabulary[next] = std::move(corpus.vocabulary[w]);
      corpus.doc_freqs[next] = corpus.doc_freqs[w];
      corpus.word_counts[next] = corpus.word_counts[w];
    }
    ++next;
  }
  corpus.vocabulary.resize(next);
  corpus.doc_freqs.resize(next);
  corpus.word_counts.resize(next);

  size_t kept = 0;
  for (size_t d = 0; d < corpus.documents.size(); ++d) {
    std::vector<WordId>& ids = corpus.documents[d];
    size_t length = 0;
    for (const WordId old : ids) {
      const WordId mapped = new_id[old];
      if (mapped != kRemoved) ids[length++] = mapped;
    }
    if (length == 0) continue;  // held removed words only
    ids.resize(length);
    if (origins) origins->push_back(d);
    if (kept != d) {
      corpus.documents[kept] = std::move(ids);
      corpus.doc_names[kept] = std::move(corpus.doc_names[d]);
      corpus.doc_labels[kept] = std::move(corpus.doc_labels[d]);
    }
    ++kept;
  }
  corpus.documents.resize(kept);
  corpus.doc_names.resize(kept);
  corpus.doc_labels.resize(kept);
  return corpus;
}

Result<Corpus> load_from_strings(absl::Span<const RawDocument> docs,
                                 const LoadOptions& options) {
  Result<Tokenizer> tokenizer = Tokenizer::compile(options.token_regex);
  if (!tokenizer.ok()) return std::move(tokenizer).error();
  CorpusBuilder builder(options, *tokenizer);
  for (const RawDocument& doc : docs) builder.add_document(doc.name, doc.label, doc.text);
  return std::move(builder).finish();
}

}  // namespace korrin
