// model::TopicModel: the mutable state of the collapsed Gibbs sampler.
//
// DESCRIPTION
//   The Dirichlet hyperparameters, the topic of every training token, and the
//   count tables derived from those topics.  Per-word topic counts are stored
//   sparsely as packed 32-bit entries: the low `count_shift` bits hold the
//   topic (entry & topic_mask), the high bits the number of the word's tokens
//   with that topic (entry >> count_shift).  The value 0 is an empty slot.
//
// INVARIANTS (after initialize and after every token update of a sweep)
//   1. Each topic occurs in at most one entry of a word's array.
//   2. A word's entries are in non-increasing order as unsigned values: by
//      count, largest first, then by topic, largest first; every non-zero
//      entry precedes every empty slot.
//   3. The counts of a word's entries sum to the word's frequency.
//   4. topic_totals[k] is the number of assignments equal to k.
//
// IMPLEMENTATION
//   All per-word arrays live in one flat arena, `word_topic_counts`; word w
//   owns the slots [word_offsets[w], word_offsets[w + 1]), exactly
//   min(frequency of w, K) of them.  That capacity always suffices: a word
//   never carries more distinct topics than it has tokens or than there are
//   topics, so a slot is free whenever a new topic must be recorded and the
//   arrays never grow.  The topic of every token lives in one flat array,
//   `topic_assignments`, with document d at [doc_offsets[d], doc_offsets[d+1]).
//   Memory: 4 bytes per token for assignments, at most 4 per token for the
//   arena, plus 8 per word and 8 per document for offsets.
//
//   A count holds at most 2^(32 - count_shift) - 1 tokens and a topic total at
//   most 2^32 - 1; nothing here checks for overflow.  The training driver
//   refuses corpora that could exceed either (check_count_capacity below).
//
// The type is a plain record: copyable and movable.
//
// Covered by tests/cpp/topic_model_test.cpp.
#ifndef KORRIN_MODEL_TOPIC_MODEL_H_
#define KORRIN_MODEL_TOPIC_MODEL_H_

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/types.h"
#include "corpus/corpus.h"
#include "model/random.h"

namespace korrin::model {

// Topic bits of a packed entry for num_topics topics: the next power of two
// of K, minus one, on 32 bits (0 for K of 0 or 1).
uint32_t topic_mask_for(uint64_t num_topics);

// The largest count a packed entry can hold for a given count_shift.
inline uint64_t max_entry_count(uint32_t count_shift) {
  return count_shift >= 32 ? 0 : (uint64_t{1} << (32 - count_shift)) - 1;
}

struct TopicModel {
  std::vector<double> alpha;  // K entries; alpha_sum / K at creation
  double alpha_sum = 0.0;
  double beta = 0.0;
  double beta_sum = 0.0;  // beta * V at creation
  uint64_t num_topics = 0;  // K
  uint64_t num_types = 0;   // V
  uint32_t topic_mask = 0;
  uint32_t count_shift = 0;
  std::vector<Count> topic_totals;  // K entries

  std::vector<uint32_t> word_topic_counts;  // the arena of packed entries
  std::vector<uint64_t> word_offsets;       // V + 1 once initialised
  std::vector<TopicId> topic_assignments;   // one per token, corpus order
  std::vector<uint64_t> doc_offsets;        // D + 1 once initialised

  // A state with alpha = alpha_sum / num_topics in every topic, beta_sum =
  // beta * num_types, the mask and shift for num_topics, K zero topic totals,
  // and no counts or assignments.  Fails only by running out of memory.
  static TopicModel create(uint64_t num_topics, uint64_t num_types,
                           double alpha_sum, double beta);

  // Gives every token of corpus.documents a topic drawn uniformly below K (in
  // corpus order, one accepted draw per token, every draw before any count is
  // updated) and builds the count tables from them, replacing any previous
  // counts and assignments.
  // REQUIRES: topic_totals all zero; num_topics >= 1 if the corpus has a
  // token; every word id below num_types (else InternalFault); no count can
  // overflow (check_count_capacity).
  void initialize(const Corpus& corpus, RandomSource& random);

  // Builds the count tables (word layout, packed entries, topic totals) from
  // the current topic_assignments, replacing any previous counts.  Memory:
  // 4 bytes per token for a moment, beside the tables.
  // REQUIRES: doc_offsets and topic_assignments laid out for corpus, every
  // assigned topic below num_topics and every word id below num_types (else
  // InternalFault); no count can overflow (check_count_capacity).
  void count_assignments(const Corpus& corpus);

  uint64_t num_docs() const {
    return doc_offsets.empty() ? 0 : doc_offsets.size() - 1;
  }

  // The packed entries of word w (its whole slot range, empty slots included).
  std::span<uint32_t> word_entries(uint64_t w) {
    return {word_topic_counts.data() + word_offsets[w],
            word_topic_counts.data() + word_offsets[w + 1]};
  }
  std::span<const uint32_t> word_entries(uint64_t w) const {
    return {word_topic_counts.data() + word_offsets[w],
            word_topic_counts.data() + word_offsets[w + 1]};
  }

  // The topics of document d's tokens, in token order.
  std::span<TopicId> doc_assignments(uint64_t d) {
    return {topic_assignments.data() + doc_offsets[d],
            topic_assignments.data() + doc_offsets[d + 1]};
  }
  std::span<const TopicId> doc_assignments(uint64_t d) const {
    return {topic_assignments.data() + doc_offsets[d],
            topic_assignments.data() + doc_offsets[d + 1]};
  }
};

// Refuses a corpus whose counts could overflow the packed entries or the
// 32-bit topic totals with num_topics topics: a word occurring more often than
// max_entry_count(shift), or more than 2^32 - 1 tokens in all.  The message
// names the word, its frequency and the limit.  Word ids must be below
// corpus.num_types() (else InternalFault).
Result<void> check_count_capacity(const Corpus& corpus, uint64_t num_topics);

// The same check for word frequencies and a token total known without a
// corpus (the merging side of a partitioned chain); word_name(w) names word
// w in the message.
Result<void> check_count_capacity(std::span<const uint64_t> frequency, uint64_t num_tokens,
                                  uint64_t num_topics,
                                  const std::function<std::string(uint64_t)>& word_name);

}  // namespace korrin::model

#endif  // KORRIN_MODEL_TOPIC_MODEL_H_
