// The messages between the parts of a partitioned parallel chain and the
// process that merges them (engine/partition_sampler.h on each part,
// engine/chain_merger.h on the merging side), and their byte form.
//
// The parallel chain (sampler/parallel_sweep.h) samples every document of a
// sweep against the sweep's snapshot plus its own changes, so a corpus cut
// into contiguous parts can be swept part by part, anywhere: each part
// needs the snapshot and its own assignments, and gives back the counts of
// its new assignments, integers whose sum over the parts is the next
// snapshot.  Three messages carry that:
//
//   PartitionSetup   part -> merger, once: the part's document lengths and
//                    word frequencies.
//   PartitionCounts  part -> merger, after the initialisation and after
//                    each sweep: the word-topic counts of the part's
//                    assignments, and, when asked, its alpha statistics.
//   ChainSnapshot    merger -> every part, before each sweep: the merged
//                    word-topic counts, topic totals and hyperparameters.
//
// BYTE FORM
//   A message is a 4-byte tag naming its kind, then its fields in the order
//   declared below: a number as 8 bytes, an array as its element count (8
//   bytes) followed by its elements, all in the machine's byte order (the
//   processes of one run share one architecture).  Decoding checks the tag,
//   every length against the bytes left (before allocating) and that the
//   message ends exactly there; a failure is kInvalidData naming the field.
//
// Covered by tests/cpp/partition_sampler_test.cpp.
#ifndef KORRIN_ENGINE_PARTITION_MESSAGES_H_
#define KORRIN_ENGINE_PARTITION_MESSAGES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/types.h"
#include "optimize/hyperparameters.h"

namespace korrin {

struct PartitionSetup {
  std::vector<uint64_t> doc_lengths;  // one per document of the part, in order
  std::vector<uint32_t> words;        // the word ids the part uses, increasing
  std::vector<uint64_t> frequencies;  // occurrences of each listed word
};

struct PartitionCounts {
  // One entry per (word, topic) with tokens in the part: words[i] is its
  // word (non-decreasing), entries[i] the packed entry (count << shift |
  // topic, as model::TopicModel packs them), a word's entries in packed
  // order.
  std::vector<uint32_t> words;
  std::vector<uint32_t> entries;
  bool has_alpha_statistics = false;
  AlphaStatistics alpha;  // empty unless has_alpha_statistics
};

struct ChainSnapshot {
  // Word w's non-empty packed entries, in packed order, are the next
  // sizes[w] values of entries (V sizes in all).
  std::vector<uint32_t> sizes;
  std::vector<uint32_t> entries;
  std::vector<Count> topic_totals;  // K
  std::vector<double> alpha;        // K
  double alpha_sum = 0.0;
  double beta = 0.0;
  double beta_sum = 0.0;
};

std::string encode_setup(const PartitionSetup& message);
std::string encode_counts(const PartitionCounts& message);
std::string encode_snapshot(const ChainSnapshot& message);

Result<PartitionSetup> decode_setup(std::string_view bytes);
Result<PartitionCounts> decode_counts(std::string_view bytes);
Result<ChainSnapshot> decode_snapshot(std::string_view bytes);

}  // namespace korrin

#endif  // KORRIN_ENGINE_PARTITION_MESSAGES_H_
