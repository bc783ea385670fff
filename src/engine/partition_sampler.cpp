// Covered by tests/cpp/partition_sampler_test.cpp.
#include "engine/partition_sampler.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "engine/train.h"
#include "optimize/hyperparameters.h"
#include "output/log_likelihood.h"

namespace korrin {
namespace {

// Every failed snapshot check in load_snapshot and load_hyperparameters is kInvalidData with this
// prefix.
Error mismatch(const std::string& what) {
  return Error{ErrorKind::kInvalidData, "chain snapshot does not fit the partition: " + what};
}

}  // namespace

// Checks what the constructor relies on: K of at least 1, and every word id below num_types,
// because the constructor indexes its frequency table with those ids unchecked.
Result<std::unique_ptr<PartitionSampler>> PartitionSampler::create(const Corpus& part,
                                                                   uint64_t first_doc,
                                                                   uint64_t num_topics,
                                                                   uint64_t num_types,
                                                                   size_t num_threads) {
  if (num_topics == 0) return Error{ErrorKind::kInvalidInput, "num_topics must be >= 1"};
  for (const std::vector<WordId>& words : part.documents) {
    for (WordId w : words) {
      if (w >= num_types) {
        return Error{ErrorKind::kInvalidInput,
                     "word id " + std::to_string(w) + " is not below num_types=" +
                         std::to_string(num_types)};
      }
    }
  }
  return std::make_unique<PartitionSampler>(CreateKey{}, part, first_doc, num_topics, num_types,
                                            num_threads);
}

// Copies the part's documents, counts each word, and lays out local_ and shared_ for num_types
// words and num_topics topics. The pool gets at least one thread.
PartitionSampler::PartitionSampler(CreateKey, const Corpus& part, uint64_t first_doc,
                                   uint64_t num_topics, uint64_t num_types, size_t num_threads)
    : first_doc_(first_doc),
      num_topics_(num_topics),
      num_types_(num_types),
      pool_(std::max<size_t>(num_threads, 1)) {
  corpus_.documents = part.documents;
  // The copy has num_types vocabulary slots, so word ids of the whole corpus stay in range; the
  // strings stay empty.
  corpus_.vocabulary.resize(num_types);
  std::vector<uint64_t> frequency(num_types, 0);
  for (const std::vector<WordId>& words : corpus_.documents) {
    num_tokens_ += words.size();
    for (WordId w : words) ++frequency[w];
  }
  // words_ lists only the words the part uses, in increasing id order, with frequencies_
  // alongside.
  for (uint64_t w = 0; w < num_types; ++w) {
    if (frequency[w] == 0) continue;
    words_.push_back(static_cast<uint32_t>(w));
    frequencies_.push_back(frequency[w]);
  }
  sweeper_ = std::make_unique<ParallelSweeper>(corpus_, num_topics, pool_.num_threads(),
                                               first_doc);
  // The part's layout: what initialize() would build, with no counts yet.
  local_ = model::TopicModel::create(num_topics, num_types, 1.0, 1.0);
  // doc_offsets is the running sum of document lengths: lengths 3, 0, 2 give 0, 3, 3, 5.
  local_.doc_offsets.assign(corpus_.documents.size() + 1, 0);
  for (uint64_t d = 0; d < corpus_.documents.size(); ++d) {
    local_.doc_offsets[d + 1] = local_.doc_offsets[d] + corpus_.documents[d].size();
  }
  local_.topic_assignments.assign(num_tokens_, 0);
  // Each word gets min(frequency, K) slots: with K = 4, frequencies 7, 2, 0 give offsets 0, 4, 6,
  // 6 and an arena of 6 zero entries.
  local_.word_offsets.assign(num_types + 1, 0);
  for (uint64_t w = 0; w < num_types; ++w) {
    local_.word_offsets[w + 1] = local_.word_offsets[w] + std::min(frequency[w], num_topics);
  }
  local_.word_topic_counts.assign(local_.word_offsets[num_types], 0);
  // shared_ holds the merged snapshot. It shares the part's document layout, while load_snapshot
  // rebuilds its word layout before every sweep.
  shared_ = model::TopicModel::create(num_topics, num_types, 1.0, 1.0);
  shared_.doc_offsets = local_.doc_offsets;
}

PartitionSampler::~PartitionSampler() = default;

PartitionSetup PartitionSampler::setup() const {
  PartitionSetup setup;
  setup.doc_lengths.reserve(corpus_.documents.size());
  for (const std::vector<WordId>& words : corpus_.documents) {
    setup.doc_lengths.push_back(words.size());
  }
  setup.words = words_;
  setup.frequencies = frequencies_;
  return setup;
}

std::vector<TopicId> PartitionSampler::initialize(uint64_t seed, PartitionCounts* counts) {
  // Clears the part's topic totals before the sweeper initialises local_. It then reports the
  // counts without alpha statistics and returns the assignments, which the caller passes back to
  // sweep().
  std::fill(local_.topic_totals.begin(), local_.topic_totals.end(), 0);
  sweeper_->initialize(local_, seed, pool_);
  collect_counts(false, counts);
  return local_.topic_assignments;
}

Result<std::vector<TopicId>> PartitionSampler::sweep(const ChainSnapshot& snapshot,
                                                     std::span<const TopicId> before,
                                                     uint64_t seed, uint64_t sweep,
                                                     bool with_alpha_statistics,
                                                     PartitionCounts* counts) {
  // The snapshot goes into shared_ and the caller's assignments into local_; each is checked
  // first.
  KORRIN_RETURN_IF_ERROR(load_snapshot(snapshot));
  KORRIN_RETURN_IF_ERROR(load_assignments(before));
  // The first swap lends the checked pre-sweep assignments to shared_, which is sampled against
  // the snapshot. The second swap hands the assignments shared_ then holds back to local_, where
  // merge builds the part's own counts. Neither swap copies.
  shared_.topic_assignments.swap(local_.topic_assignments);
  sweeper_->sample(shared_, seed, sweep, pool_);
  shared_.topic_assignments.swap(local_.topic_assignments);
  sweeper_->merge(local_, pool_);
  collect_counts(with_alpha_statistics, counts);
  return local_.topic_assignments;
}

// Uses only the snapshot's hyperparameters and adds the part's document terms to sum, so a running
// total can be passed from part to part.
Result<double> PartitionSampler::add_log_likelihood(const ChainSnapshot& snapshot,
                                                    std::span<const TopicId> assignments,
                                                    double sum) {
  KORRIN_RETURN_IF_ERROR(load_hyperparameters(snapshot));
  KORRIN_RETURN_IF_ERROR(load_assignments(assignments));
  return add_document_log_likelihood(local_, corpus_, sum);
}

Result<void> PartitionSampler::accumulate_doc_topic(const ChainSnapshot& snapshot,
                                                    std::span<const TopicId> assignments,
                                                    std::vector<double>& doc_topic) {
  KORRIN_RETURN_IF_ERROR(load_hyperparameters(snapshot));
  KORRIN_RETURN_IF_ERROR(load_assignments(assignments));
  // An empty vector is sized to the part's documents times K (3 documents with K = 4 give 12
  // zeros). Any other vector must already have that size, and the sums are added to what it holds.
  const uint64_t size = corpus_.documents.size() * num_topics_;
  if (doc_topic.empty()) doc_topic.assign(size, 0.0);
  if (doc_topic.size() != size) {
    return Error{ErrorKind::kInvalidData,
                 "document-topic sums of " + std::to_string(doc_topic.size()) +
                     " values, expected " + std::to_string(size)};
  }
  korrin::accumulate_doc_topic(local_, corpus_, doc_topic);
  return {};
}

// Both models get the same hyperparameters. topic_totals is checked for K entries here, although
// only load_snapshot copies it.
Result<void> PartitionSampler::load_hyperparameters(const ChainSnapshot& snapshot) {
  if (snapshot.alpha.size() != num_topics_ || snapshot.topic_totals.size() != num_topics_) {
    return mismatch(std::to_string(snapshot.alpha.size()) + " topics, expected " +
                    std::to_string(num_topics_));
  }
  for (model::TopicModel* state : {&local_, &shared_}) {
    state->alpha = snapshot.alpha;
    state->alpha_sum = snapshot.alpha_sum;
    state->beta = snapshot.beta;
    state->beta_sum = snapshot.beta_sum;
  }
  return {};
}

// The snapshot's entries into shared_'s arena, each word given
// min(frequency, K) slots as TopicModel::initialize gives them for the
// whole corpus, after checking every entry and that each of the part's
// words has at least the part's tokens in the snapshot.
Result<void> PartitionSampler::load_snapshot(const ChainSnapshot& snapshot) {
  KORRIN_RETURN_IF_ERROR(load_hyperparameters(snapshot));
  if (snapshot.sizes.size() != num_types_) {
    return mismatch(std::to_string(snapshot.sizes.size()) + " words, expected " +
                    std::to_string(num_types_));
  }
  const uint32_t shift = shared_.count_shift;
  const uint32_t mask = shared_.topic_mask;
  std::vector<uint64_t>& offsets = shared_.word_offsets;
  offsets.assign(num_types_ + 1, 0);
  uint64_t position = 0;
  size_t next_word = 0;
  for (uint64_t w = 0; w < num_types_; ++w) {
    const uint64_t size = snapshot.sizes[w];
    // Written as a subtraction so that position + size cannot overflow; position never passes
    // entries.size(), so the subtraction cannot wrap.
    if (size > snapshot.entries.size() - position) return mismatch("too few entries");
    uint64_t frequency = 0;
    for (uint64_t i = position; i < position + size; ++i) {
      const uint32_t e = snapshot.entries[i];
      // Rejects an entry with a zero count or a topic of K or above. The counts of the accepted
      // entries sum to the word's frequency in the snapshot.
      if (e >> shift == 0 || (e & mask) >= num_topics_) return mismatch("a bad entry");
      frequency += e >> shift;
    }
    // A word cannot have more non-empty entries than it has tokens or than there are topics.
    if (size > std::min(frequency, num_topics_)) return mismatch("a word with too many entries");
    // words_ is increasing, so one cursor walks it alongside w. Each word the part uses must have
    // at least the part's own tokens in the snapshot.
    if (next_word < words_.size() && words_[next_word] == w) {
      if (frequency < frequencies_[next_word]) {
        return mismatch("word " + std::to_string(w) + " has fewer tokens than the part");
      }
      ++next_word;
    }
    // Slots follow the snapshot's frequency: with K = 4, a word with entries of counts 3 and 1 has
    // frequency 4 and gets 4 slots, 2 of which stay empty.
    offsets[w + 1] = offsets[w] + std::min(frequency, num_topics_);
    position += size;
  }
  if (position != snapshot.entries.size()) return mismatch("too many entries");
  // The arena is zeroed, then each word's entries are copied to the start of its slots, so its
  // empty slots come last.
  shared_.word_topic_counts.assign(offsets[num_types_], 0);
  position = 0;
  for (uint64_t w = 0; w < num_types_; ++w) {
    std::copy_n(snapshot.entries.begin() + static_cast<ptrdiff_t>(position), snapshot.sizes[w],
                shared_.word_topic_counts.begin() + static_cast<ptrdiff_t>(offsets[w]));
    position += snapshot.sizes[w];
  }
  shared_.topic_totals = snapshot.topic_totals;
  return {};
}

// Requires exactly one assignment per token of the part, each below K, before replacing local_'s
// assignments.
Result<void> PartitionSampler::load_assignments(std::span<const TopicId> assignments) {
  if (assignments.size() != num_tokens_) {
    return Error{ErrorKind::kInvalidData,
                 std::to_string(assignments.size()) + " assignments for a partition of " +
                     std::to_string(num_tokens_) + " tokens"};
  }
  for (TopicId k : assignments) {
    if (k >= num_topics_) {
      return Error{ErrorKind::kInvalidData,
                   "assignment to topic " + std::to_string(k) + " of " +
                       std::to_string(num_topics_)};
    }
  }
  local_.topic_assignments.assign(assignments.begin(), assignments.end());
  return {};
}

// Lists the non-empty entries of each used word in increasing word order. Alpha statistics are
// included only when asked for; otherwise the record is empty.
void PartitionSampler::collect_counts(bool with_alpha_statistics,
                                      PartitionCounts* counts) const {
  counts->words.clear();
  counts->entries.clear();
  for (uint32_t w : words_) {
    for (uint32_t e : local_.word_entries(w)) {
      // A zero is an empty slot, and the loop stops at the first one.
      if (e == 0) break;
      counts->words.push_back(w);
      counts->entries.push_back(e);
    }
  }
  counts->has_alpha_statistics = with_alpha_statistics;
  counts->alpha = with_alpha_statistics ? alpha_statistics(local_, corpus_) : AlphaStatistics{};
}

}  // namespace korrin
