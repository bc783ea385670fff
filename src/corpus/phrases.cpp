// Covered by tests/cpp/phrases_test.cpp and tests/test_phrases.py.
#include "corpus/phrases.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

namespace korrin {
namespace {

// Documents between two interrupt checks.
constexpr size_t kDocumentsPerCheck = 4096;

inline uint64_t pair_key(uint32_t a, uint32_t b) { return (uint64_t{a} << 32) | b; }

// Candidates of one pass: two-token ones by a packed key, those with
// connectors inside by their whole token run.
template <typename Value>
struct CandidateMaps {
  absl::flat_hash_map<uint64_t, Value> pairs;
  absl::flat_hash_map<ShortRun, Value> short_runs;
  absl::flat_hash_map<std::vector<uint32_t>, Value> runs;
};

// Calls visit(first, last) for each candidate of each document, with
// [first, last] positions in docs.tokens; returns false when interrupted.
template <typename Visit>
bool for_each_candidate(const TokenTable& table, const TokenDocuments& docs,
                        const Interrupt& interrupt, Visit visit) {
  const size_t num_docs = docs.offsets.size() - 1;
  for (size_t d = 0; d < num_docs; ++d) {
    if (d % kDocumentsPerCheck == 0 && interrupt.requested()) return false;
    uint64_t start = UINT64_MAX;
    for (uint64_t i = docs.offsets[d]; i < docs.offsets[d + 1]; ++i) {
      const uint32_t token = docs.tokens[i];
      if (table.is_break(token)) {
        start = UINT64_MAX;
        continue;
      }
      if (table.is_connector(token)) continue;
      if (start != UINT64_MAX) visit(start, i);
      start = i;
    }
  }
  return true;
}

std::string joined_text(const TokenTable& table, const std::vector<uint32_t>& parts,
                        std::string_view delimiter) {
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += delimiter;
    text += table.text(parts[i]);
  }
  return text;
}

// One pass's phrases as lookup maps from a candidate to its phrase token,
// with two filters that settle most candidates without a hash lookup: a
// byte per token id that says whether it is a break, a connector, or the
// first or last part of some phrase of the pass, and a bit set over a hash
// of each phrase's two ends.
struct PassIndex {
  static constexpr uint8_t kBreak = 1;
  static constexpr uint8_t kConnector = 2;
  static constexpr uint8_t kFirst = 4;
  static constexpr uint8_t kLast = 8;
  CandidateMaps<uint32_t> maps;
  std::vector<uint8_t> flags;  // by token id
  std::vector<uint64_t> ends;  // bit ends_bit(first, last) set for each phrase
  uint32_t ends_shift = 0;     // 64 - log2(bits in ends)

  static size_t bit(uint32_t shift, uint32_t first, uint32_t last) {
    return static_cast<size_t>((pair_key(first, last) * 0x9E3779B97F4A7C15u) >> shift);
  }
  // Whether some phrase may have ends first and last.
  static bool test(const uint64_t* ends, uint32_t shift, uint32_t first, uint32_t last) {
    const size_t b = bit(shift, first, last);
    return (ends[b / 64] >> (b % 64)) & 1;
  }
};

PassIndex index_pass(const TokenTable& table, const PhrasePass& pass) {
  PassIndex index;
  index.flags.resize(table.size());
  for (uint32_t id = 0; id < table.size(); ++id) {
    if (table.is_break(id)) index.flags[id] = PassIndex::kBreak;
    if (table.is_connector(id)) index.flags[id] = PassIndex::kConnector;
  }
  // About 32 bits per phrase (a candidate that is no phrase passes the
  // filter about once in 32), from 4096 bits to 8 MiB.
  uint32_t log2_bits = 12;
  while (log2_bits < 26 && (size_t{1} << log2_bits) < 32 * pass.size()) ++log2_bits;
  index.ends.assign((size_t{1} << log2_bits) / 64, 0);
  index.ends_shift = 64 - log2_bits;
  for (const Phrase& phrase : pass) {
    index.flags[phrase.parts.front()] |= PassIndex::kFirst;
    index.flags[phrase.parts.back()] |= PassIndex::kLast;
    const size_t b = PassIndex::bit(index.ends_shift, phrase.parts.front(), phrase.parts.back());
    index.ends[b / 64] |= uint64_t{1} << (b % 64);
    if (phrase.parts.size() == 2) {
      index.maps.pairs.emplace(pair_key(phrase.parts[0], phrase.parts[1]), phrase.token);
    } else {
      if (phrase.parts.size() <= ShortRun::kMaxTokens) {
        index.maps.short_runs.emplace(ShortRun::of(phrase.parts.data(), phrase.parts.size()),
                                      phrase.token);
      } else {
        index.maps.runs.emplace(phrase.parts, phrase.token);
      }
    }
  }
  return index;
}

// The phrase token of candidate tokens[first .. last], or kNone.  Out of
// line: the walk calls it for few candidates and keeps its loop in
// registers.
[[gnu::noinline]] uint32_t phrase_of(const CandidateMaps<uint32_t>& maps,
                                     const uint32_t* tokens, uint64_t first, uint64_t last) {
  if (last == first + 1) {
    const auto found = maps.pairs.find(pair_key(tokens[first], tokens[last]));
    return found != maps.pairs.end() ? found->second : TokenTable::kNone;
  }
  if (last - first + 1 <= ShortRun::kMaxTokens) {
    if (maps.short_runs.empty()) return TokenTable::kNone;
    const auto found = maps.short_runs.find(ShortRun::of(&tokens[first], last - first + 1));
    return found != maps.short_runs.end() ? found->second : TokenTable::kNone;
  }
  if (maps.runs.empty()) return TokenTable::kNone;
  const auto found = maps.runs.find(std::vector<uint32_t>(tokens + first, tokens + last + 1));
  return found != maps.runs.end() ? found->second : TokenTable::kNone;
}

// Moves tokens[from .. to) to tokens[write ..) and returns the position
// after them; REQUIRES: write <= from.
inline uint64_t keep(uint32_t* tokens, uint64_t write, uint64_t from, uint64_t to) {
  if (write == from) return to;
  std::memmove(tokens + write, tokens + from, (to - from) * sizeof(uint32_t));
  return write + (to - from);
}

// Rewrites docs in place.  A document comes out as it went in but for the
// candidates joined, each replaced by its phrase's token, so the walk only
// looks for those: between two joins the tokens are moved as one block.
// The output never runs ahead of the input (a phrase's token replaces two
// or more), so each position is written only after it has been read.
//
// The walk's state is the last word since the document's start, a break or
// a join (connectors leave it as it is), and whether that word starts some
// phrase; a word after it closes a candidate.  The state is updated without
// branches, and only a candidate whose ends pass the filters is looked up.
void apply_pass(const PassIndex& index, TokenDocuments& docs) {
  constexpr uint8_t kNotWord = PassIndex::kBreak | PassIndex::kConnector;
  static_assert(PassIndex::kFirst << 1 == PassIndex::kLast);
  uint32_t* const tokens = docs.tokens.data();
  // Local copies: the writes to tokens could alias the index's members.
  const uint8_t* const flags = index.flags.data();
  const uint64_t* const ends = index.ends.data();
  const uint32_t ends_shift = index.ends_shift;
  uint64_t write = 0;
  const size_t num_docs = docs.offsets.size() - 1;
  uint64_t begin = docs.offsets[0];
  docs.offsets[0] = 0;
  for (size_t d = 0; d < num_docs; ++d) {
    const uint64_t end = docs.offsets[d + 1];
    uint64_t kept = begin;     // tokens[kept .. i) are to be moved to write
    uint64_t start = begin;    // the last word, when first is set
    uint32_t start_token = 0;  // tokens[start]
    uint8_t first = 0;         // kFirst when that word may start a phrase
    for (uint64_t i = begin; i < end; ++i) {
      const uint32_t token = tokens[i];
      const uint8_t flag = flags[token];
      // Computed whole, without a branch per test: the candidates that
      // pass the first test alone are too many to predict.
      if (static_cast<bool>((first << 1) & flag) & !(flag & kNotWord) &
          PassIndex::test(ends, ends_shift, start_token, token)) {
        const uint32_t phrase = phrase_of(index.maps, tokens, start, i);
        if (phrase != TokenTable::kNone) {
          write = keep(tokens, write, kept, start);
          tokens[write++] = phrase;
          kept = i + 1;
          first = 0;  // the phrase's last word starts no other
          continue;
        }
      }
      const bool word = !(flag & kNotWord);
      const uint8_t next_first = word ? flag & PassIndex::kFirst
                                      : ((flag & PassIndex::kBreak) ? uint8_t{0} : first);
      start = word ? i : start;
      start_token = word ? token : start_token;
      first = next_first;
    }
    write = keep(tokens, write, kept, end);
    docs.offsets[d + 1] = write;
    begin = end;
  }
  docs.tokens.resize(write);
}

}  // namespace

ShortRun ShortRun::of(const uint32_t* tokens, size_t n) {
  uint32_t padded[kMaxTokens] = {TokenTable::kNone, TokenTable::kNone, TokenTable::kNone,
                                 TokenTable::kNone};
  for (size_t i = 0; i < n; ++i) padded[i] = tokens[i];
  return {(uint64_t{padded[0]} << 32) | padded[1], (uint64_t{padded[2]} << 32) | padded[3]};
}

std::vector<uint32_t> ShortRun::tokens() const {
  std::vector<uint32_t> out = {static_cast<uint32_t>(head >> 32), static_cast<uint32_t>(head),
                               static_cast<uint32_t>(tail >> 32)};
  const uint32_t last = static_cast<uint32_t>(tail);
  if (last != TokenTable::kNone) out.push_back(last);
  return out;
}

Result<uint32_t> TokenTable::intern(std::string_view token) {
  const auto found = index_.find(absl::string_view(token.data(), token.size()));
  if (found != index_.end()) return found->second;
  if (texts_.size() >= kNone - 1) {
    return Error{ErrorKind::kInvalidInput, "more than 4294967294 distinct tokens"};
  }
  const uint32_t id = static_cast<uint32_t>(texts_.size());
  const std::string& stored = texts_.emplace_back(token);
  index_.emplace(absl::string_view(stored.data(), stored.size()), id);
  kind_.push_back(kWord);
  words_.push_back(1);
  return id;
}

Result<uint32_t> TokenTable::add_anonymous() {
  if (texts_.size() >= kNone - 1) {
    return Error{ErrorKind::kInvalidInput, "more than 4294967294 distinct tokens"};
  }
  const uint32_t id = static_cast<uint32_t>(texts_.size());
  texts_.emplace_back();
  kind_.push_back(kWord);
  words_.push_back(1);
  return id;
}

uint32_t TokenTable::find(std::string_view token) const {
  const auto found = index_.find(absl::string_view(token.data(), token.size()));
  return found == index_.end() ? kNone : found->second;
}

double phrase_score(PhraseScoring scoring, uint64_t count_a, uint64_t count_b,
                    uint64_t count_ab, uint64_t vocabulary, uint64_t total_tokens,
                    uint64_t min_count) {
  constexpr double kNegativeInfinity = -std::numeric_limits<double>::infinity();
  if (scoring == PhraseScoring::kDefault) {
    const uint64_t denominator = count_a * count_b;
    if (denominator == 0) return kNegativeInfinity;
    const double excess = static_cast<double>(static_cast<int64_t>(count_ab)) -
                          static_cast<double>(static_cast<int64_t>(min_count));
    return excess / static_cast<double>(denominator) * static_cast<double>(vocabulary);
  }
  if (count_ab < min_count || total_tokens == 0) return kNegativeInfinity;
  const double total = static_cast<double>(total_tokens);
  const double pa = static_cast<double>(count_a) / total;
  const double pb = static_cast<double>(count_b) / total;
  const double pab = static_cast<double>(count_ab) / total;
  if (pab == 1.0) return kNegativeInfinity;
  return std::log(pab / (pa * pb)) / -std::log(pab);
}

Result<void> intern_phrase_tokens(TokenTable& table, PhrasePass& pass,
                                  std::string_view delimiter) {
  for (Phrase& phrase : pass) {
    KORRIN_ASSIGN_OR_RETURN(phrase.token,
                            table.intern(joined_text(table, phrase.parts, delimiter)));
    table.set_words(phrase.token, std::max(table.words(phrase.token),
                                           table.words(phrase.parts.front()) +
                                               table.words(phrase.parts.back())));
  }
  return {};
}

Result<PhraseCounts> count_phrase_candidates(const TokenTable& table,
                                             const TokenDocuments& docs,
                                             const Interrupt& interrupt) {
  PhraseCounts counts;
  counts.token_counts.assign(table.size(), 0);
  // Most candidates are distinct in a small corpus and a few per cent of
  // the tokens in a large one: growing the map from empty rehashes it often.
  counts.pairs.reserve(std::min<size_t>(docs.tokens.size() / 4, size_t{1} << 24));
  for (uint32_t token : docs.tokens) {
    if (table.is_word(token)) ++counts.token_counts[token];
    if (!table.is_break(token)) ++counts.total_tokens;
  }
  std::vector<uint32_t> run;
  const bool done = for_each_candidate(table, docs, interrupt, [&](uint64_t first, uint64_t last) {
    if (last == first + 1) {
      ++counts.pairs[pair_key(docs.tokens[first], docs.tokens[last])];
      return;
    }
    if (last - first + 1 <= ShortRun::kMaxTokens) {
      ++counts.short_runs[ShortRun::of(&docs.tokens[first], last - first + 1)];
      return;
    }
    run.assign(docs.tokens.begin() + static_cast<ptrdiff_t>(first),
               docs.tokens.begin() + static_cast<ptrdiff_t>(last + 1));
    const auto found = counts.runs.find(run);
    if (found != counts.runs.end()) {
      ++found->second;
    } else {
      counts.runs.emplace(run, 1);
    }
  });
  if (!done) return interrupted_error();
  return counts;
}

Result<PhrasePass> select_phrases(TokenTable& table, const PhraseCounts& counts,
                                  const PhraseOptions& options) {
  uint64_t vocabulary = counts.pairs.size() + counts.short_runs.size() + counts.runs.size();
  for (uint64_t count : counts.token_counts) vocabulary += count > 0 ? 1 : 0;
  auto count_of = [&](uint32_t token) {
    return token < counts.token_counts.size() ? counts.token_counts[token] : 0;
  };
  PhrasePass found;
  double score = 0.0;
  // Whether candidate a ... b is a phrase; its score goes to score.
  auto phrase = [&](uint32_t a, uint32_t b, uint64_t count) {
    if (table.words(a) + table.words(b) > options.max_length) return false;
    score = phrase_score(options.scoring, count_of(a), count_of(b), count, vocabulary,
                         counts.total_tokens, options.min_count);
    return score > options.threshold;
  };
  for (const auto& [key, count] : counts.pairs) {
    const uint32_t a = static_cast<uint32_t>(key >> 32);
    const uint32_t b = static_cast<uint32_t>(key);
    if (phrase(a, b, count)) found.push_back({{a, b}, score, TokenTable::kNone});
  }
  for (const auto& [key, count] : counts.short_runs) {
    std::vector<uint32_t> parts = key.tokens();
    if (phrase(parts.front(), parts.back(), count)) {
      found.push_back({std::move(parts), score, TokenTable::kNone});
    }
  }
  for (const auto& [parts, count] : counts.runs) {
    if (phrase(parts.front(), parts.back(), count)) {
      found.push_back({parts, score, TokenTable::kNone});
    }
  }
  KORRIN_RETURN_IF_ERROR(intern_phrase_tokens(table, found, options.delimiter));
  // Two candidates may join to one text ("a_b" "c" and "a" "b_c"): the
  // parts' texts, then the score, decide between them.
  std::sort(found.begin(), found.end(), [&](const Phrase& x, const Phrase& y) {
    if (x.token != y.token) return table.text(x.token) < table.text(y.token);
    if (x.score != y.score) return x.score > y.score;
    return x.parts.size() < y.parts.size();
  });
  return found;
}

Result<std::vector<PhrasePass>> learn_phrases(TokenTable& table, TokenDocuments& docs,
                                              const PhraseOptions& options,
                                              const Interrupt& interrupt) {
  if (options.max_length < 2) {
    return Error{ErrorKind::kInvalidInput,
                 "max_length must be at least 2, not " + std::to_string(options.max_length)};
  }
  std::vector<PhrasePass> passes;
  for (uint32_t pass = 1; pass < options.max_length; ++pass) {
    KORRIN_ASSIGN_OR_RETURN(const PhraseCounts counts,
                            count_phrase_candidates(table, docs, interrupt));
    KORRIN_ASSIGN_OR_RETURN(PhrasePass found, select_phrases(table, counts, options));
    if (found.empty()) break;
    if (pass + 1 < options.max_length) apply_pass(index_pass(table, found), docs);
    passes.push_back(std::move(found));
  }
  return passes;
}

void apply_phrases(const TokenTable& table, const std::vector<PhrasePass>& passes,
                   TokenDocuments& docs) {
  for (const PhrasePass& pass : passes) apply_pass(index_pass(table, pass), docs);
}

}  // namespace korrin
