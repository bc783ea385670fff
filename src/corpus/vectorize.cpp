// Covered by tests/cpp/vectorize_test.cpp.
#include "corpus/vectorize.h"

#include <cstdint>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/string_view.h"
#include "corpus/count_rows.h"
#include "corpus/pipeline.h"
#include "corpus/tokenizer.h"

namespace korrin {
namespace {

// The Debian build of Abseil has its own string_view type, which is what its
// hash containers look up heterogeneously.
inline absl::string_view as_absl(std::string_view s) {
  return absl::string_view(s.data(), s.size());
}

}  // namespace

Result<TextCounts> vectorize_texts(absl::Span<const std::string_view> texts,
                                   const LoadOptions& options) {
  KORRIN_ASSIGN_OR_RETURN(Tokenizer tokenizer, Tokenizer::compile(options.token_regex));
  CorpusBuilder builder(options, tokenizer);
  // Which texts the builder kept as documents (those with a token left after
  // stopwords); names and labels are not needed, so none are stored.
  std::vector<bool> kept(texts.size(), false);
  for (size_t i = 0; i < texts.size(); ++i) {
    const size_t before = builder.num_kept();
    builder.add_document({}, {}, texts[i]);
    kept[i] = builder.num_kept() != before;
  }
  KORRIN_ASSIGN_OR_RETURN(CorpusBuilder::Finished finished,
                          std::move(builder).finish_with_origins());
  Corpus& corpus = finished.corpus;
  const std::vector<size_t>& origins = finished.origins;

  // Text i's row is the record's document d when the text was kept document
  // origins[d]; otherwise (no tokens, or emptied by pruning) the row is empty.
  CountRowsBuilder rows(corpus.num_types());
  size_t kept_index = 0;
  size_t d = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (kept[i]) {
      if (d < origins.size() && origins[d] == kept_index) {
        for (const WordId w : corpus.documents[d]) rows.add(w);
        corpus.documents[d] = std::vector<WordId>();  // counted: release it
        ++d;
      }
      ++kept_index;
    }
    rows.end_row();
  }
  KORRIN_CHECK(d == corpus.num_docs());

  TextCounts out;
  out.vocabulary = std::move(corpus.vocabulary);
  corpus = Corpus();
  out.counts = std::move(rows).finish().csr;
  return out;
}

Result<CsrCounts> count_texts(absl::Span<const std::string_view> texts,
                              absl::Span<const std::string_view> vocabulary,
                              std::string_view token_regex) {
  constexpr uint64_t kMaxWords = uint64_t{1} << 32;
  if (vocabulary.size() > kMaxWords) {
    return Error{ErrorKind::kInvalidInput,
                 "vocabulary has " + std::to_string(vocabulary.size()) +
                     " words, more than the 4294967296 word ids a corpus can hold"};
  }
  KORRIN_ASSIGN_OR_RETURN(Tokenizer tokenizer, Tokenizer::compile(token_regex));
  // Word to id; a later entry for the same word replaces the earlier one.
  absl::flat_hash_map<absl::string_view, WordId> ids;
  ids.reserve(vocabulary.size());
  for (size_t j = 0; j < vocabulary.size(); ++j) {
    ids.insert_or_assign(as_absl(vocabulary[j]), static_cast<WordId>(j));
  }
  CountRowsBuilder rows(vocabulary.size());
  for (const std::string_view text : texts) {
    tokenizer.for_each_token(text, [&](std::string_view token) {
      const auto found = ids.find(as_absl(token));
      if (found != ids.end()) rows.add(found->second);
    });
    rows.end_row();
  }
  return std::move(rows).finish().csr;
}

}  // namespace korrin
