// ChainMerger: the merging side of a partitioned parallel chain.  It holds
// the counts of the whole corpus (no assignments), adds up the parts'
// counts after each sweep (engine/partition_messages.h), re-estimates the
// hyperparameters, computes the word part of the log-likelihood, averages
// the topic-word matrix, makes the next snapshot, and at the end assembles
// the fitted model from the parts' assignments and document-topic sums.
//
// With the parts' messages produced by PartitionSampler in train_parallel's
// schedule (engine/parallel_train.h), the merged state equals the one-process
// chain's after every sweep, and finish() gives train_parallel's model bit
// for bit: every merge is an integer sum, and every floating-point step runs
// here, on one thread, in the order train_parallel runs it.
//
// COST: merge() is linear in the parts' entries plus a sort of each word's
// merged entries (as the one-process merge); snapshot() linear in the
// entries and the vocabulary.  Memory: the packed counts of the whole
// corpus, its word frequencies and document offsets, and the V x K average.
//
// Covered by tests/cpp/partition_sampler_test.cpp.
#ifndef KORRIN_ENGINE_CHAIN_MERGER_H_
#define KORRIN_ENGINE_CHAIN_MERGER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/types.h"
#include "engine/fitted_model.h"
#include "engine/partition_messages.h"
#include "engine/train.h"
#include "model/topic_model.h"
#include "optimize/hyperparameters.h"

namespace korrin {

class ChainMerger {
 public:
  // A merger for the parts whose setups are given, in document order, of a
  // corpus of num_types words.  Fails as train() does for its options and
  // for the corpus the parts make up (no documents, no word types, a word
  // too frequent for num_topics, too many tokens, tables too large), with
  // train()'s messages; word names for messages come from vocabulary (may
  // be empty: then the word id is named).  Fails (kInvalidData) for a word
  // id not below num_types.
  static Result<ChainMerger> create(const std::vector<PartitionSetup>& parts,
                                    uint64_t num_types,
                                    const std::vector<std::string>& vocabulary,
                                    const TrainOptions& options);

  uint64_t num_docs() const { return doc_offsets_.size() - 1; }
  uint64_t total_tokens() const { return doc_offsets_.back(); }
  const model::TopicModel& state() const { return state_; }

  // The counts of the parts' new assignments become the state's counts.
  // The alpha statistics are kept when every part sent them.  Fails
  // (kInvalidData) when the parts do not add up to the corpus's word
  // frequencies or an entry is malformed; the state is then unchanged.
  Result<void> merge(const std::vector<PartitionCounts>& parts);

  // optimize_alpha (from the statistics of the last merge) then
  // optimize_beta.  Fails (kInvalidData) when the last merge had none.
  Result<void> optimize();

  // The snapshot of the current counts and hyperparameters.
  ChainSnapshot snapshot() const;

  // The log-likelihood of the whole state, given the document part's sum
  // over all documents in order (PartitionSampler::add_log_likelihood run
  // through the parts in order, from 0.0).
  double log_likelihood(double document_sum) const;

  // One sample of the topic-word average from the current counts.
  void accumulate_word_topic();

  // The fitted model after num_samples samples: the current state with the
  // parts' assignments (concatenated in document order), the averages
  // divided by num_samples, and the corpus's words and document names and
  // labels (one per document, or empty for none).  Fails (kInvalidInput)
  // when a size does not match.
  Result<FittedModel> finish(std::vector<TopicId> assignments, std::vector<double> doc_topic,
                             uint64_t num_samples, std::vector<std::string> vocabulary,
                             std::vector<std::string> doc_names,
                             std::vector<std::string> doc_labels) &&;

 private:
  ChainMerger() = default;

  model::TopicModel state_;
  std::vector<uint64_t> frequencies_;  // V word frequencies of the whole corpus
  std::vector<uint64_t> doc_offsets_;  // D + 1
  bool has_alpha_ = false;
  AlphaStatistics alpha_;
  std::vector<double> word_topic_;
};

}  // namespace korrin

#endif  // KORRIN_ENGINE_CHAIN_MERGER_H_
