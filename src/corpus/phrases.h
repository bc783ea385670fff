// Phrases: runs of adjacent tokens that occur together often enough, by an
// association score, to be taken as one token ("new york" -> "new_york").
//
// DESCRIPTION
//   Tokens are interned in a TokenTable; documents are token ids.  Some
//   tokens are connector words ("of", "the"): they may sit inside a phrase
//   but never start or end one, and are never counted on their own.  Others
//   are breaks (stopwords): no phrase spans them, as if the document ended
//   and began again there, and they are not counted at all.
//
//   Counting, over each document separately (never across documents):
//     total_tokens   every token but breaks, connectors included;
//     count(w)       occurrences of each non-connector token w;
//     count(c)       occurrences of each candidate c: a non-connector token,
//                    the connectors right after it (possibly none), and the
//                    next non-connector token.  Each non-connector token
//                    ends one candidate and starts the next.
//     vocabulary     distinct non-connector tokens + distinct candidates.
//   Scores of a candidate (a ... b), as double:
//     kDefault  (count(c) - min_count) / (count(a) * count(b)) * vocabulary
//     kNpmi     with p(x) = count(x) / total_tokens:
//               log(p(c) / (p(a) * p(b))) / -log(p(c)), or -inf when
//               count(c) < min_count or p(c) == 1.
//   A candidate is a phrase when its score is above threshold and its two
//   ends hold at most max_length words between them (a token made by an
//   earlier pass holds the words it joined; connectors hold none).
//
//   Applying phrases to a document is one greedy left-to-right walk: a
//   candidate that is a phrase is replaced by its token (its parts joined by
//   the delimiter) and the walk goes on after it, so its last word does not
//   start another phrase; otherwise the candidate's first token and
//   connectors are kept and its last token starts the next candidate.
//   Connectors outside a candidate and breaks are kept as they are.
//
//   Learning runs passes: count, score, keep the phrases, apply them to the
//   documents; the next pass joins tokens of the previous one, so longer
//   phrases grow.  It stops after a pass that finds no phrase or after
//   max_length - 1 passes.  A phrase's token is interned by its text, so a
//   document token that already reads "new_york" is that phrase's token.
//
// COST
//   Per pass: one walk over the tokens with a hash-map update per candidate;
//   memory proportional to the distinct tokens and candidates.  Counts are
//   integers and each pass's phrases are sorted by their text, so the result
//   does not depend on the order of documents or on how they were split.
//   Applying a pass rewrites the documents in place, in one walk: a byte per
//   token id and a bit set over the phrases' two ends settle most candidates
//   without a hash lookup, and the tokens between two joins move as a block.
//
// Covered by tests/cpp/phrases_test.cpp and tests/test_phrases.py.
#ifndef KORRIN_CORPUS_PHRASES_H_
#define KORRIN_CORPUS_PHRASES_H_

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/string_view.h"
#include "base/error.h"
#include "base/interrupt.h"

namespace korrin {

enum class PhraseScoring { kDefault, kNpmi };

struct PhraseOptions {
  PhraseScoring scoring = PhraseScoring::kDefault;
  double threshold = 10.0;
  uint64_t min_count = 5;
  uint32_t max_length = 2;  // words per phrase, at least 2
  std::string delimiter = "_";
};

// Token texts by id; ids are dense, in order of first interning.
class TokenTable {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // The id of token, added when new.  Fails with kInvalidInput once
  // 4294967294 tokens are interned.
  Result<uint32_t> intern(std::string_view token);
  // The id of token, or kNone.
  uint32_t find(std::string_view token) const;
  // A new id for a token whose text the caller keeps: its text() is empty
  // and find() never gives it, so it equals no other token.  For a reader
  // that meets many distinct tokens of which only those already interned
  // can take part in a phrase.  Fails like intern.
  Result<uint32_t> add_anonymous();
  std::string_view text(uint32_t id) const { return texts_[id]; }
  size_t size() const { return texts_.size(); }

  // A token is a connector, a break, or neither (the last call wins).
  void set_connector(uint32_t id) { kind_[id] = kConnector; }
  void set_break(uint32_t id) { kind_[id] = kBreak; }
  bool is_connector(uint32_t id) const { return kind_[id] == kConnector; }
  bool is_break(uint32_t id) const { return kind_[id] == kBreak; }
  // Neither a connector nor a break: a token that may start or end a phrase.
  bool is_word(uint32_t id) const { return kind_[id] == kWord; }
  // Words the token holds: 1 for a document token, the sum of its ends for
  // a phrase's token.
  uint32_t words(uint32_t id) const { return words_[id]; }
  void set_words(uint32_t id, uint32_t words) { words_[id] = words; }

 private:
  std::deque<std::string> texts_;  // stable addresses for the index's keys
  absl::flat_hash_map<absl::string_view, uint32_t> index_;
  static constexpr uint8_t kWord = 0;
  static constexpr uint8_t kConnector = 1;
  static constexpr uint8_t kBreak = 2;
  std::vector<uint8_t> kind_;
  std::vector<uint32_t> words_;
};

// Documents as token ids: document d is tokens[offsets[d] .. offsets[d+1]).
struct TokenDocuments {
  std::vector<uint32_t> tokens;
  std::vector<uint64_t> offsets{0};
};

struct Phrase {
  std::vector<uint32_t> parts;  // first token, connectors, last token
  double score = 0.0;
  uint32_t token = TokenTable::kNone;  // the joined token
};

// One pass's phrases, sorted by the text of their token.
using PhrasePass = std::vector<Phrase>;

// The score of a candidate from its counts, as described above.
double phrase_score(PhraseScoring scoring, uint64_t count_a, uint64_t count_b,
                    uint64_t count_ab, uint64_t vocabulary, uint64_t total_tokens,
                    uint64_t min_count);

// A token run of 3 or 4 tokens (one or two connectors inside), packed
// into two words with TokenTable::kNone after its end: hashed and compared
// much faster than a vector.
struct ShortRun {
  uint64_t head = 0;  // tokens 0 and 1
  uint64_t tail = 0;  // tokens 2 and 3 (or kNone)

  static constexpr size_t kMaxTokens = 4;
  // The key of tokens[0 .. n); REQUIRES: 3 <= n <= kMaxTokens.
  static ShortRun of(const uint32_t* tokens, size_t n);
  std::vector<uint32_t> tokens() const;

  friend bool operator==(const ShortRun& a, const ShortRun& b) {
    return a.head == b.head && a.tail == b.tail;
  }
  template <typename H>
  friend H AbslHashValue(H h, const ShortRun& r) {
    return H::combine(std::move(h), r.head, r.tail);
  }
};

// One pass's counts.
struct PhraseCounts {
  uint64_t total_tokens = 0;
  std::vector<uint64_t> token_counts;  // by token id; 0 for connectors and breaks
  // Candidates without connectors by (first << 32 | last), the others by
  // their token run.
  absl::flat_hash_map<uint64_t, uint64_t> pairs;
  absl::flat_hash_map<ShortRun, uint64_t> short_runs;
  absl::flat_hash_map<std::vector<uint32_t>, uint64_t> runs;  // 5 tokens or more
};

// Counts docs' tokens and candidates.  Counts of parts of a corpus add up
// to the counts of the whole.  Fails with interrupted_error().
Result<PhraseCounts> count_phrase_candidates(const TokenTable& table,
                                             const TokenDocuments& docs,
                                             const Interrupt& interrupt = {});

// The candidates of counts that are phrases, their tokens interned in
// table, sorted by their text.
Result<PhrasePass> select_phrases(TokenTable& table, const PhraseCounts& counts,
                                  const PhraseOptions& options);

// Learns passes of phrases from docs (which ends up with all but the last
// applied: the last is applied only when another pass may follow) and
// interns their tokens in table.  Fails with kInvalidInput for max_length
// below 2, and with interrupted_error() when interrupt asks.
Result<std::vector<PhrasePass>> learn_phrases(TokenTable& table, TokenDocuments& docs,
                                              const PhraseOptions& options,
                                              const Interrupt& interrupt = {});

// Interns a pass's phrase tokens (parts joined by delimiter) and sets their
// words; used when passes are rebuilt from their parts.
Result<void> intern_phrase_tokens(TokenTable& table, PhrasePass& pass,
                                  std::string_view delimiter);

// Applies the passes, in order, to docs.
// REQUIRES: every phrase's token and parts are ids of table.
void apply_phrases(const TokenTable& table, const std::vector<PhrasePass>& passes,
                   TokenDocuments& docs);

}  // namespace korrin

#endif  // KORRIN_CORPUS_PHRASES_H_
