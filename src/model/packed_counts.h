// Building packed per-word topic counts (model/topic_model.h): the arena
// layout and the packing of one word's counts, shared by every place that
// builds counts from scratch (initialisation, the parallel chain's merge,
// the merging side of a partitioned chain).
//
// DESCRIPTION
//   A word's packed array is fully determined by its (topic, count) pairs:
//   invariant 2 of topic_model.h orders distinct non-zero entries strictly.
//   So counts are gathered densely per word (in any order), then packed and
//   sorted once, which gives the same array as inserting the word's tokens
//   one at a time and bubbling each entry up, at a fraction of the cost for
//   frequent words.
//
// COST
//   word_slot_offsets: O(V).  pack_word_counts: O(m log m) for a word with m
//   distinct topics, plus its empty slots.  No allocation.
//
// Covered by tests/cpp/topic_model_test.cpp.
#ifndef KORRIN_MODEL_PACKED_COUNTS_H_
#define KORRIN_MODEL_PACKED_COUNTS_H_

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/types.h"

namespace korrin::model {

// The arena layout for words of these frequencies: word w owns the slots
// [offsets[w], offsets[w + 1]), min(frequency[w], num_topics) of them.
// Returns the V + 1 offsets.
inline std::vector<uint64_t> word_slot_offsets(std::span<const uint64_t> frequency,
                                               uint64_t num_topics) {
  std::vector<uint64_t> offsets(frequency.size() + 1, 0);
  for (size_t w = 0; w < frequency.size(); ++w) {
    offsets[w + 1] = offsets[w] + std::min(frequency[w], num_topics);
  }
  return offsets;
}

// Writes one word's packed array into slots[0, num_slots): the entry
// (counts[k] << shift) | k of every topic k in topics[0, num_present), in
// packed order (descending), then empty slots.  Adds each count to
// totals[k] and sets counts[k] back to zero, so a dense counts row can serve
// word after word.
// REQUIRES: the topics are distinct, each with counts[k] >= 1 that fits an
// entry; num_present <= num_slots (else InternalFault).
template <typename RowCount, typename Total>
inline void pack_word_counts(RowCount* counts, const TopicId* topics, uint64_t num_present,
                             uint32_t shift, uint32_t* slots, uint64_t num_slots, Total* totals) {
  KORRIN_CHECK(num_present <= num_slots);
  for (uint64_t r = 0; r < num_present; ++r) {
    const TopicId k = topics[r];
    slots[r] = static_cast<uint32_t>((counts[k] << shift) | k);
    totals[k] += counts[k];
    counts[k] = 0;
  }
  std::sort(slots, slots + num_present, std::greater<uint32_t>());
  std::fill(slots + num_present, slots + num_slots, 0);
}

}  // namespace korrin::model

#endif  // KORRIN_MODEL_PACKED_COUNTS_H_
