// PartitionSampler: one contiguous part of a corpus under the parallel
// chain, sampled where the part lives (a worker of a cluster), apart from
// the other parts and from the process that merges their counts
// (engine/chain_merger.h).
//
// The part holds documents first_doc, first_doc + 1, ... of the whole
// corpus.  Its document i draws from the stream of document first_doc + i
// (sampler/parallel_sweep.h), so for the same snapshots every part samples
// exactly what the one-process chain samples for those documents.  A sweep
// reads a ChainSnapshot (the merged counts and hyperparameters after the
// previous sweep) and the part's assignments before it, and gives the
// assignments after it and the counts of those (PartitionCounts): the
// snapshots, assignments and counts are values, never changed in place, so
// running a sweep again on the same inputs gives the same bytes.
//
// COST: the sweep of parallel_sweep.h over the part's tokens, plus, per
// sweep, decoding the snapshot into a packed arena laid out as for the
// whole corpus (linear in the snapshot's entries and the vocabulary) and the
// part's merge.  Memory: the part's documents and ParallelSweeper's index,
// the part's own packed counts, and one copy of the snapshot's arena.
//
// Not thread-safe: a sampler is used by one call at a time (it keeps the
// decoded snapshot and scratch between calls).  Not copyable: it owns a
// thread pool and a sweeper that refers to its documents.
//
// Covered by tests/cpp/partition_sampler_test.cpp.
#ifndef KORRIN_ENGINE_PARTITION_SAMPLER_H_
#define KORRIN_ENGINE_PARTITION_SAMPLER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/thread_pool.h"
#include "base/types.h"
#include "corpus/corpus.h"
#include "engine/partition_messages.h"
#include "model/topic_model.h"
#include "sampler/parallel_sweep.h"

namespace korrin {

class PartitionSampler {
  // Only create() can name this, so only create() constructs (and it checks
  // the arguments first).
  struct CreateKey {
    explicit CreateKey() = default;
  };

 public:
  // A sampler for part's documents (copied; the part's vocabulary is not
  // read), document i being document first_doc + i of a corpus of num_types
  // words.  Fails (kInvalidInput) when num_topics is 0 or a word id is not
  // below num_types.  num_threads threads (0 counts as 1) run each sweep.
  static Result<std::unique_ptr<PartitionSampler>> create(const Corpus& part, uint64_t first_doc,
                                                          uint64_t num_topics, uint64_t num_types,
                                                          size_t num_threads);
  ~PartitionSampler();
  PartitionSampler(const PartitionSampler&) = delete;
  PartitionSampler& operator=(const PartitionSampler&) = delete;
  // Use create().
  PartitionSampler(CreateKey, const Corpus& part, uint64_t first_doc, uint64_t num_topics,
                   uint64_t num_types, size_t num_threads);

  uint64_t num_docs() const { return corpus_.documents.size(); }
  uint64_t num_tokens() const { return num_tokens_; }

  // The part's document lengths and word frequencies.
  PartitionSetup setup() const;

  // The chain's initialisation (sweep 0) of the part's documents: their
  // assignments, and in *counts the counts of those.
  std::vector<TopicId> initialize(uint64_t seed, PartitionCounts* counts);

  // Sweep number `sweep` (>= 1) of the part's documents against snapshot,
  // from the assignments `before`; returns the new assignments and puts
  // their counts (with the alpha statistics when with_alpha_statistics) in
  // *counts.  Fails (kInvalidData) when the snapshot does not fit the part
  // (sizes, or fewer tokens of a word than the part has) or `before` is not
  // one topic below K per token.
  Result<std::vector<TopicId>> sweep(const ChainSnapshot& snapshot,
                                     std::span<const TopicId> before, uint64_t seed,
                                     uint64_t sweep, bool with_alpha_statistics,
                                     PartitionCounts* counts);

  // add_document_log_likelihood (output/log_likelihood.h) of the part's
  // documents with these assignments and the snapshot's alpha: the running
  // sum continued from `sum`.  Fails as sweep() does for bad assignments.
  Result<double> add_log_likelihood(const ChainSnapshot& snapshot,
                                    std::span<const TopicId> assignments, double sum);

  // One sample of the document-topic rows of the part, as train() takes it
  // (accumulate_doc_topic in engine/train.h), with the snapshot's alpha:
  // doc_topic holds num_docs() x K sums (empty means all zero).
  Result<void> accumulate_doc_topic(const ChainSnapshot& snapshot,
                                    std::span<const TopicId> assignments,
                                    std::vector<double>& doc_topic);

 private:
  Result<void> load_snapshot(const ChainSnapshot& snapshot);
  Result<void> load_hyperparameters(const ChainSnapshot& snapshot);
  Result<void> load_assignments(std::span<const TopicId> assignments);
  void collect_counts(bool with_alpha_statistics, PartitionCounts* counts) const;

  Corpus corpus_;  // the part's documents; num_types empty words
  uint64_t first_doc_;
  uint64_t num_topics_;
  uint64_t num_types_;
  uint64_t num_tokens_ = 0;
  std::vector<uint32_t> words_;        // the word ids the part uses, increasing
  std::vector<uint64_t> frequencies_;  // their occurrences in the part
  ThreadPool pool_;
  std::unique_ptr<ParallelSweeper> sweeper_;
  // The part's own state: its assignments and the packed counts of those,
  // laid out for the part's word frequencies.
  model::TopicModel local_;
  // The snapshot's counts laid out for the whole corpus, with the part's
  // document offsets and, during a sweep, its assignments.
  model::TopicModel shared_;
};

}  // namespace korrin

#endif  // KORRIN_ENGINE_PARTITION_SAMPLER_H_
