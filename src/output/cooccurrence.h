// Co-occurrence counts of a small set of words over documents or sliding
// windows: the counts that topic-coherence measures are computed from.
//
// DESCRIPTION
//   The words are given as a list (a word's position in the list is its
//   index), and the pairs to count as pairs of indices.  Documents are cut
//   into windows of window_size consecutive tokens: a document of n tokens
//   has the n - window_size + 1 windows that start at its tokens 0, 1, ...,
//   or, when n <= window_size, one window that is the whole document (also
//   when n is 0).  window_size 0 means one window per document, however
//   long (document co-occurrence).  The counts are:
//     num_windows     every window of every document, also those without
//                     any of the words;
//     word_counts[i]  windows that contain word i at least once;
//     pair_counts[p]  windows that contain both words of pair p (a pair of
//                     a word with itself counts as the word).
//   A word counts once in a window however often it occurs there, and it is
//   in every window that holds one of its occurrences: a word that occurs
//   again before its earlier occurrence leaves the window stays counted.
//
// IMPLEMENTATION
//   Windows are never built.  Occurrence i of a word lies in the windows
//   [i - window_size + 1, i] (clipped to the document's windows), so the
//   windows that contain a word are a union of such ranges: the word's
//   positions, taken in order, merge into a few disjoint ranges.  A word
//   count is the total length of its ranges, and a pair count is the length
//   of the intersection of two range lists (a two-pointer walk).  Only pairs
//   whose two words both occur in a document are visited.  A document that
//   is a single window needs no ranges: each word and pair present counts 1.
//
// COST
//   Per document: one pass over its tokens, then O(occurrences of the words)
//   to sort positions by word and merge them, then for each pair whose
//   words both occur, O(ranges of the two words).  Scratch sized by the
//   longest document and the number of words, allocated once per call;
//   nothing per token.  The counting sort keeps results independent of any
//   hashing order.
//
// Covered by tests/cpp/cooccurrence_test.cpp.
#ifndef KORRIN_OUTPUT_COOCCURRENCE_H_
#define KORRIN_OUTPUT_COOCCURRENCE_H_

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/types/span.h"
#include "base/error.h"
#include "base/interrupt.h"
#include "base/types.h"
#include "corpus/corpus.h"

namespace korrin {

// Two word indices (into the word list of a counting call).
struct WordPair {
  uint32_t first = 0;
  uint32_t second = 0;
};

struct CooccurrenceCounts {
  uint64_t num_windows = 0;
  std::vector<uint64_t> word_counts;  // one per word
  std::vector<uint64_t> pair_counts;  // one per pair, in the order given
};

// The counting state for one call: feed documents, then take the counts.
// Documents are given as the index of the word at each token, or kOtherToken
// for a token that is none of the words.  Counts are integers, so counting
// documents in any order, or in parts whose counts are added, gives the same
// result.  Movable, not copyable (it owns its scratch).
class CooccurrenceCounter {
 public:
  static constexpr uint32_t kOtherToken = UINT32_MAX;

  // Fails with kInvalidInput when num_words is kOtherToken or more:
  //   "{} words are more than the 4294967295 that can be counted"
  // or when a pair names a word index num_words or above:
  //   "pair {p} names word {i}, but there are only {num_words} words"
  static Result<CooccurrenceCounter> create(uint64_t num_words,
                                            absl::Span<const WordPair> pairs,
                                            uint64_t window_size);

  CooccurrenceCounter(CooccurrenceCounter&&) = default;
  CooccurrenceCounter& operator=(CooccurrenceCounter&&) = default;
  CooccurrenceCounter(const CooccurrenceCounter&) = delete;
  CooccurrenceCounter& operator=(const CooccurrenceCounter&) = delete;

  // Counts the windows of one document.
  // REQUIRES: every entry of tokens is below num_words or is kOtherToken
  // (else InternalFault).
  void add_document(absl::Span<const uint32_t> tokens);

  // The counts so far; the counter may go on counting afterwards.
  CooccurrenceCounts counts() const;

 private:
  CooccurrenceCounter(uint64_t num_words, absl::Span<const WordPair> pairs,
                      uint64_t window_size);

  uint64_t window_size_;
  std::vector<WordPair> pairs_;
  // Pairs by their first word (the smaller index of the two): for word a,
  // the pair ids partner_pairs_[partner_offsets_[a] .. partner_offsets_[a+1]).
  // Pairs of a word with itself are not in it: they take the word count.
  std::vector<uint64_t> partner_offsets_;
  std::vector<uint32_t> partner_pairs_;

  uint64_t num_windows_ = 0;
  std::vector<uint64_t> word_counts_;
  std::vector<uint64_t> pair_counts_;

  // Per-document scratch.  seen_[w] == document_stamp_ marks word w as
  // present in the current document (no clearing between documents).
  uint64_t document_stamp_ = 0;
  std::vector<uint64_t> seen_;
  std::vector<uint32_t> present_;          // the words of the document
  std::vector<uint64_t> occurrences_;      // per word: count, then offset
  std::vector<uint64_t> range_begin_;      // per word: its ranges' slice
  std::vector<uint64_t> range_end_;
  std::vector<uint64_t> positions_;        // occurrences sorted by word
  std::vector<std::pair<uint64_t, uint64_t>> ranges_;  // [first, last] windows
};

// Counts over a corpus record's documents; words are word ids of the corpus.
// Fails with kInvalidInput for a word id not below corpus.num_types():
//   "word id {} is not below the corpus's {} words"
// or listed twice ("word id {} is listed twice"), and as
// CooccurrenceCounter::create fails; with interrupted_error() when interrupt
// asks (it is asked every few thousand documents).
Result<CooccurrenceCounts> count_cooccurrences(const Corpus& corpus,
                                               absl::Span<const WordId> words,
                                               absl::Span<const WordPair> pairs,
                                               uint64_t window_size,
                                               const Interrupt& interrupt = {});

// Counts over texts, each tokenised with token_regex and lower-cased as the
// corpus pipeline does (corpus/tokenizer.h); a token is word i when it
// equals words[i] byte for byte, and every other token still takes its place
// in the windows.  Fails with kInvalidInput when the pattern does not
// compile (Tokenizer::compile's message), when a word is listed twice:
//   "word '{}' is listed twice"
// and as count_cooccurrences above.
Result<CooccurrenceCounts> count_cooccurrences_in_texts(
    absl::Span<const std::string_view> texts, absl::Span<const std::string_view> words,
    absl::Span<const WordPair> pairs, uint64_t window_size, std::string_view token_regex,
    const Interrupt& interrupt = {});

// Counts over documents given as word indices: document d is
// tokens[offsets[d] .. offsets[d + 1]), each entry below num_words or
// CooccurrenceCounter::kOtherToken.  Fails with kInvalidInput when offsets
// is empty, does not start at 0, decreases, or does not end at
// tokens.size():
//   "offsets must start at 0, never decrease and end at the number of
//    tokens ({})"
// when an entry is no word index:
//   "token {i} is word {w}, but there are only {num_words} words"
// and as CooccurrenceCounter::create fails.
Result<CooccurrenceCounts> count_cooccurrences_in_word_indices(
    absl::Span<const uint32_t> tokens, absl::Span<const uint64_t> offsets, uint64_t num_words,
    absl::Span<const WordPair> pairs, uint64_t window_size, const Interrupt& interrupt = {});

// Counts over documents given as tokens: document d is
// tokens[offsets[d] .. offsets[d + 1]), compared with words byte for byte
// (no tokenising, no lower-casing).  Fails with kInvalidInput when offsets is
// empty, does not start at 0, decreases, or does not end at tokens.size():
//   "offsets must start at 0, never decrease and end at the number of
//    tokens ({})"
// and as count_cooccurrences_in_texts.
Result<CooccurrenceCounts> count_cooccurrences_in_tokens(
    absl::Span<const std::string_view> tokens, absl::Span<const uint64_t> offsets,
    absl::Span<const std::string_view> words, absl::Span<const WordPair> pairs,
    uint64_t window_size, const Interrupt& interrupt = {});

}  // namespace korrin

#endif  // KORRIN_OUTPUT_COOCCURRENCE_H_
