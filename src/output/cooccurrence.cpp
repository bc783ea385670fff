// Covered by tests/cpp/cooccurrence_test.cpp.
#include "output/cooccurrence.h"

#include <algorithm>
#include <string>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/string_view.h"
#include "corpus/tokenizer.h"

namespace korrin {
namespace {

// Documents between two interrupt checks.
constexpr size_t kDocumentsPerCheck = 4096;

// The Debian build of Abseil has its own string_view type, which is what its
// hash containers look up heterogeneously.
inline absl::string_view as_absl(std::string_view s) {
  // Only the pointer and length are copied, so the view refers to the same characters as s.
  return absl::string_view(s.data(), s.size());
}

// Windows covered by both range lists: the lists are sorted and disjoint, so
// a two-pointer walk adds up the overlaps.
uint64_t overlap(const std::pair<uint64_t, uint64_t>* a, const std::pair<uint64_t, uint64_t>* a_end,
                 const std::pair<uint64_t, uint64_t>* b, const std::pair<uint64_t, uint64_t>* b_end) {
  // Ranges are inclusive window indices. Example: a = {[0,3], [6,8]} and b = {[2,7]} overlap at
  // 2..3 and 6..7, which gives 4.
  uint64_t total = 0;
  while (a != a_end && b != b_end) {
    const uint64_t first = std::max(a->first, b->first);
    const uint64_t last = std::min(a->second, b->second);
    if (first <= last) total += last - first + 1;
    // The range that ends first cannot overlap anything later in the other list, so it is the one
    // that advances.
    if (a->second < b->second) {
      ++a;
    } else {
      ++b;
    }
  }
  return total;
}

// The word list as a lookup table from text to index; a word listed twice
// is refused, since its counts could only go to one of its indices.
Result<absl::flat_hash_map<absl::string_view, uint32_t>> index_words(
    absl::Span<const std::string_view> words) {
  absl::flat_hash_map<absl::string_view, uint32_t> index;
  index.reserve(words.size());
  for (size_t i = 0; i < words.size(); ++i) {
    // The map holds views of the callers' words, so those strings must outlive the lookups made in
    // the same call.
    if (!index.emplace(as_absl(words[i]), static_cast<uint32_t>(i)).second) {
      return Error{ErrorKind::kInvalidInput,
                   "word '" + std::string(words[i]) + "' is listed twice"};
    }
  }
  return index;
}

Result<void> check_offsets(absl::Span<const uint64_t> offsets, size_t num_tokens) {
  // Example: offsets {0, 2, 5} for 5 tokens give documents [0,2) and [2,5). An empty list is
  // refused, while {0} with no tokens describes zero documents.
  bool ok = !offsets.empty() && offsets.front() == 0 && offsets.back() == num_tokens;
  for (size_t d = 1; ok && d < offsets.size(); ++d) ok = offsets[d - 1] <= offsets[d];
  if (ok) return {};
  return Error{ErrorKind::kInvalidInput,
               "offsets must start at 0, never decrease and end at the number of tokens (" +
                   std::to_string(num_tokens) + ")"};
}

}  // namespace

Result<CooccurrenceCounter> CooccurrenceCounter::create(uint64_t num_words,
                                                        absl::Span<const WordPair> pairs,
                                                        uint64_t window_size) {
  // Refusing num_words >= kOtherToken means no real word index can equal kOtherToken, the marker
  // for an unlisted token.
  if (num_words >= kOtherToken) {
    return Error{ErrorKind::kInvalidInput,
                 std::to_string(num_words) +
                     " words are more than the 4294967295 that can be counted"};
  }
  for (size_t p = 0; p < pairs.size(); ++p) {
    for (const uint32_t word : {pairs[p].first, pairs[p].second}) {
      if (word >= num_words) {
        return Error{ErrorKind::kInvalidInput,
                     "pair " + std::to_string(p) + " names word " + std::to_string(word) +
                         ", but there are only " + std::to_string(num_words) + " words"};
      }
    }
  }
  return CooccurrenceCounter(num_words, pairs, window_size);
}

CooccurrenceCounter::CooccurrenceCounter(uint64_t num_words, absl::Span<const WordPair> pairs,
                                         uint64_t window_size)
    : window_size_(window_size),
      pairs_(pairs.begin(), pairs.end()),
      partner_offsets_(num_words + 1, 0),
      word_counts_(num_words, 0),
      pair_counts_(pairs.size(), 0),
      seen_(num_words, 0),
      occurrences_(num_words, 0),
      range_begin_(num_words, 0),
      range_end_(num_words, 0) {
  // Pairs listed under their smaller word, by a counting sort (pair order
  // kept within a word).
  for (const WordPair& pair : pairs_) {
    // The counts are stored one slot to the right, so after the prefix sum on the next line
    // partner_offsets_[w] is where word w's pairs begin. A pair of a word with itself is not
    // listed; counts() fills it in.
    if (pair.first != pair.second) ++partner_offsets_[std::min(pair.first, pair.second) + 1];
  }
  for (uint64_t w = 0; w < num_words; ++w) partner_offsets_[w + 1] += partner_offsets_[w];
  partner_pairs_.resize(partner_offsets_[num_words]);
  // next[w] is the next free slot of word w. Visiting pairs in order keeps their listed order
  // within each word.
  std::vector<uint64_t> next(partner_offsets_.begin(), partner_offsets_.end() - 1);
  for (size_t p = 0; p < pairs_.size(); ++p) {
    const WordPair& pair = pairs_[p];
    if (pair.first != pair.second) {
      partner_pairs_[next[std::min(pair.first, pair.second)]++] = static_cast<uint32_t>(p);
    }
  }
}

void CooccurrenceCounter::add_document(absl::Span<const uint32_t> tokens) {
  const uint64_t n = tokens.size();
  // Example: with n = 10 and window_size_ = 4, last_window is 6 and the document adds 7 windows.
  // An empty document, or one no longer than the window, adds one window.
  const bool one_window = window_size_ == 0 || n <= window_size_;
  const uint64_t last_window = one_window ? 0 : n - window_size_;
  num_windows_ += last_window + 1;

  // The words of the document, with how often each occurs.
  ++document_stamp_;
  present_.clear();
  for (const uint32_t word : tokens) {
    if (word == kOtherToken) continue;
    KORRIN_CHECK(word < seen_.size());
    if (seen_[word] != document_stamp_) {
      seen_[word] = document_stamp_;
      occurrences_[word] = 0;
      present_.push_back(word);
    }
    ++occurrences_[word];
  }
  // A document made only of unlisted tokens still adds its windows to num_windows_.
  if (present_.empty()) return;

  if (one_window) {
    // One window: every word present counts once, every pair present once.
    for (const uint32_t word : present_) {
      ++word_counts_[word];
      for (uint64_t e = partner_offsets_[word]; e < partner_offsets_[word + 1]; ++e) {
        const uint32_t p = partner_pairs_[e];
        const uint32_t other = pairs_[p].first == word ? pairs_[p].second : pairs_[p].first;
        // A pair counts once when its other word was also stamped by this document.
        pair_counts_[p] += seen_[other] == document_stamp_;
      }
    }
    return;
  }

  // Positions sorted by word, in document order within a word: occurrences_
  // becomes each word's next free slot, range_begin_ its first.
  uint64_t total = 0;
  for (const uint32_t word : present_) {
    const uint64_t count = occurrences_[word];
    // A counting sort: occurrences_ now holds each word's first slot and advances as positions are
    // placed, ending at the word's end.
    occurrences_[word] = total;
    range_begin_[word] = total;
    total += count;
  }
  // The scratch buffers only grow, so a long document leaves them at that size for later
  // documents.
  if (positions_.size() < total) positions_.resize(total);
  if (ranges_.size() < total) ranges_.resize(total);
  for (uint64_t i = 0; i < n; ++i) {
    const uint32_t word = tokens[i];
    if (word != kOtherToken) positions_[occurrences_[word]++] = i;
  }

  // Each word's positions merged into disjoint ranges of windows.  The range
  // of position i is [i - window_size + 1, i] clipped to [0, last_window];
  // both ends grow with i, so a range either extends the previous one or
  // starts after it.
  uint64_t next_range = 0;
  for (const uint32_t word : present_) {
    const uint64_t begin = range_begin_[word];
    const uint64_t end = occurrences_[word];
    const uint64_t first_range = next_range;
    for (uint64_t j = begin; j < end; ++j) {
      const uint64_t i = positions_[j];
      const uint64_t first = (one_window || i < window_size_) ? 0 : i - window_size_ + 1;
      const uint64_t last = std::min(i, last_window);
      // A range that starts no later than one past the previous range's end is merged into it.
      // Example: with window 4 and last_window 6, position 5 gives [2,5] and position 9 gives
      // [6,6], which merge into [2,6].
      if (next_range > first_range && first <= ranges_[next_range - 1].second + 1) {
        ranges_[next_range - 1].second = last;
      } else {
        ranges_[next_range++] = {first, last};
      }
    }
    uint64_t windows = 0;
    for (uint64_t r = first_range; r < next_range; ++r) {
      windows += ranges_[r].second - ranges_[r].first + 1;
    }
    // The windows covered by the merged ranges count each window containing the word once, however
    // many times the word occurs in it.
    word_counts_[word] += windows;
    // range_begin_ and range_end_ now point into ranges_, not into positions_, for the overlap
    // step below.
    range_begin_[word] = first_range;
    range_end_[word] = next_range;
  }

  // Pairs whose two words both occur, each visited once (from its smaller
  // word).
  const auto* ranges = ranges_.data();
  for (const uint32_t word : present_) {
    for (uint64_t e = partner_offsets_[word]; e < partner_offsets_[word + 1]; ++e) {
      const uint32_t p = partner_pairs_[e];
      const uint32_t other = pairs_[p].first == word ? pairs_[p].second : pairs_[p].first;
      if (seen_[other] != document_stamp_) continue;
      // The windows that hold both words are the intersection of their two range lists.
      pair_counts_[p] += overlap(ranges + range_begin_[word], ranges + range_end_[word],
                                 ranges + range_begin_[other], ranges + range_end_[other]);
    }
  }
}

CooccurrenceCounts CooccurrenceCounter::counts() const {
  CooccurrenceCounts out;
  out.num_windows = num_windows_;
  out.word_counts = word_counts_;
  out.pair_counts = pair_counts_;
  for (size_t p = 0; p < pairs_.size(); ++p) {
    // The count of a pair of a word with itself is the word's own window count, since any window
    // holding the word holds the pair.
    if (pairs_[p].first == pairs_[p].second) out.pair_counts[p] = word_counts_[pairs_[p].first];
  }
  return out;
}

Result<CooccurrenceCounts> count_cooccurrences(const Corpus& corpus,
                                               absl::Span<const WordId> words,
                                               absl::Span<const WordPair> pairs,
                                               uint64_t window_size,
                                               const Interrupt& interrupt) {
  KORRIN_ASSIGN_OR_RETURN(CooccurrenceCounter counter,
                          CooccurrenceCounter::create(words.size(), pairs, window_size));
  // index_of maps a corpus word id to its index in words. kOtherToken marks words that are not
  // listed and also reveals a word listed twice.
  std::vector<uint32_t> index_of(corpus.num_types(), CooccurrenceCounter::kOtherToken);
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] >= corpus.num_types()) {
      return Error{ErrorKind::kInvalidInput,
                   "word id " + std::to_string(words[i]) + " is not below the corpus's " +
                       std::to_string(corpus.num_types()) + " words"};
    }
    if (index_of[words[i]] != CooccurrenceCounter::kOtherToken) {
      return Error{ErrorKind::kInvalidInput,
                   "word id " + std::to_string(words[i]) + " is listed twice"};
    }
    index_of[words[i]] = static_cast<uint32_t>(i);
  }
  std::vector<uint32_t> tokens;
  for (size_t d = 0; d < corpus.num_docs(); ++d) {
    // The first check comes after 4096 documents (at d = 4095), and then once every 4096.
    if (d % kDocumentsPerCheck == kDocumentsPerCheck - 1 && interrupt.requested()) {
      return interrupted_error();
    }
    const std::vector<WordId>& document = corpus.documents[d];
    tokens.resize(document.size());
    for (size_t i = 0; i < document.size(); ++i) {
      // A record from a file or a count matrix is checked on load; one that
      // is not would be an internal fault, not a wrong count.
      KORRIN_CHECK(document[i] < index_of.size());
      // A corpus word that is not listed becomes kOtherToken and is skipped by add_document.
      tokens[i] = index_of[document[i]];
    }
    counter.add_document(tokens);
  }
  return counter.counts();
}

Result<CooccurrenceCounts> count_cooccurrences_in_texts(
    absl::Span<const std::string_view> texts, absl::Span<const std::string_view> words,
    absl::Span<const WordPair> pairs, uint64_t window_size, std::string_view token_regex,
    const Interrupt& interrupt) {
  KORRIN_ASSIGN_OR_RETURN(CooccurrenceCounter counter,
                          CooccurrenceCounter::create(words.size(), pairs, window_size));
  // The counter is created first, so a bad pair is reported before a duplicate word or a bad
  // regex.
  KORRIN_ASSIGN_OR_RETURN(const auto index, index_words(words));
  KORRIN_ASSIGN_OR_RETURN(Tokenizer tokenizer, Tokenizer::compile(token_regex));
  std::vector<uint32_t> tokens;
  for (size_t d = 0; d < texts.size(); ++d) {
    if (d % kDocumentsPerCheck == kDocumentsPerCheck - 1 && interrupt.requested()) {
      return interrupted_error();
    }
    tokens.clear();
    tokenizer.for_each_token(texts[d], [&](std::string_view token) {
      const auto found = index.find(as_absl(token));
      // Each text is tokenised anew, and every token that is not in words still occupies a
      // position, so it still widens the distances between listed words.
      tokens.push_back(found == index.end() ? CooccurrenceCounter::kOtherToken : found->second);
    });
    counter.add_document(tokens);
  }
  return counter.counts();
}

Result<CooccurrenceCounts> count_cooccurrences_in_word_indices(
    absl::Span<const uint32_t> tokens, absl::Span<const uint64_t> offsets, uint64_t num_words,
    absl::Span<const WordPair> pairs, uint64_t window_size, const Interrupt& interrupt) {
  KORRIN_RETURN_IF_ERROR(check_offsets(offsets, tokens.size()));
  KORRIN_ASSIGN_OR_RETURN(CooccurrenceCounter counter,
                          CooccurrenceCounter::create(num_words, pairs, window_size));
  // All tokens are checked before any document is counted, so an invalid token returns an error
  // without counting anything.
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i] >= num_words && tokens[i] != CooccurrenceCounter::kOtherToken) {
      return Error{ErrorKind::kInvalidInput,
                   "token " + std::to_string(i) + " is word " + std::to_string(tokens[i]) +
                       ", but there are only " + std::to_string(num_words) + " words"};
    }
  }
  for (size_t d = 0; d + 1 < offsets.size(); ++d) {
    if (d % kDocumentsPerCheck == kDocumentsPerCheck - 1 && interrupt.requested()) {
      return interrupted_error();
    }
    counter.add_document(tokens.subspan(offsets[d], offsets[d + 1] - offsets[d]));
  }
  return counter.counts();
}

Result<CooccurrenceCounts> count_cooccurrences_in_tokens(
    absl::Span<const std::string_view> tokens, absl::Span<const uint64_t> offsets,
    absl::Span<const std::string_view> words, absl::Span<const WordPair> pairs,
    uint64_t window_size, const Interrupt& interrupt) {
  KORRIN_RETURN_IF_ERROR(check_offsets(offsets, tokens.size()));
  KORRIN_ASSIGN_OR_RETURN(const auto index, index_words(words));
  // Tokens that are not listed become kOtherToken, which the next call accepts as a token that is
  // not one of the words.
  std::vector<uint32_t> indices(tokens.size());
  for (size_t i = 0; i < tokens.size(); ++i) {
    const auto found = index.find(as_absl(tokens[i]));
    indices[i] = found == index.end() ? CooccurrenceCounter::kOtherToken : found->second;
  }
  return count_cooccurrences_in_word_indices(indices, offsets, words.size(), pairs, window_size,
                                             interrupt);
}

}  // namespace korrin
