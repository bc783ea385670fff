// Covered by tests/cpp/partition_sampler_test.cpp.
#include "engine/chain_merger.h"

#include <string>
#include <utility>
#include <vector>

#include "engine/schedule.h"
#include "model/packed_counts.h"
#include "output/log_likelihood.h"

namespace korrin {
namespace {

// Every merge inconsistency is kInvalidData with this common prefix.
Error bad_counts(const std::string& what) {
  return Error{ErrorKind::kInvalidData, "partition counts do not add up: " + what};
}

}  // namespace

Result<ChainMerger> ChainMerger::create(const std::vector<PartitionSetup>& parts,
                                        uint64_t num_types,
                                        const std::vector<std::string>& vocabulary,
                                        const TrainOptions& options) {
  ChainMerger merger;
  merger.frequencies_.assign(num_types, 0);
  // doc_offsets_ is a prefix sum starting at 0: parts with document lengths 3 and 5 give offsets
  // 0, 3, 8.
  merger.doc_offsets_.assign(1, 0);
  uint64_t total = 0;
  for (const PartitionSetup& part : parts) {
    for (uint64_t length : part.doc_lengths) {
      total += length;
      merger.doc_offsets_.push_back(total);
    }
    // A part whose word and frequency lists differ in length is rejected before any of its
    // frequencies are summed.
    if (part.words.size() != part.frequencies.size()) {
      return Error{ErrorKind::kInvalidData, "damaged partition setup"};
    }
    for (size_t i = 0; i < part.words.size(); ++i) {
      if (part.words[i] >= num_types) {
        return Error{ErrorKind::kInvalidData, "partition setup names word id " +
                                                  std::to_string(part.words[i]) + " of " +
                                                  std::to_string(num_types)};
      }
      // A word present in several parts gets the sum of their frequencies, which merge later
      // requires each word's counts to add up to.
      merger.frequencies_[part.words[i]] += part.frequencies[i];
    }
  }
  const uint64_t num_docs = merger.num_docs();
  // train()'s checks, in its order: the corpus's size first, then the
  // options, then the counts and the memory the tables need.
  if (num_docs == 0) return Error{ErrorKind::kInvalidInput, "corpus contains no documents"};
  if (num_types == 0) return Error{ErrorKind::kInvalidInput, "corpus has no word types"};
  KORRIN_RETURN_IF_ERROR(validate_option_values(options, num_types));
  const uint64_t num_topics = options.num_topics;
  KORRIN_RETURN_IF_ERROR(model::check_count_capacity(
      merger.frequencies_, total, num_topics,
      [&](uint64_t w) { return w < vocabulary.size() ? vocabulary[w] : std::to_string(w); }));
  KORRIN_RETURN_IF_ERROR(check_model_memory(num_topics, num_types, num_docs));

  // Without an explicit alpha_sum the prior sums to the topic count, e.g. 50.0 for 50 topics.
  const double initial_alpha_sum =
      options.alpha_sum ? *options.alpha_sum : static_cast<double>(num_topics);
  merger.state_ =
      model::TopicModel::create(num_topics, num_types, initial_alpha_sum, options.beta);
  // Each word's slot range is sized from its total frequency, and the packed table holds exactly
  // the last offset's worth of entries.
  merger.state_.word_offsets = model::word_slot_offsets(merger.frequencies_, num_topics);
  merger.state_.word_topic_counts.assign(merger.state_.word_offsets[num_types], 0);
  // word_topic_ is a dense words-by-topics sum of samples, averaged only in finish.
  merger.word_topic_.assign(num_types * num_topics, 0.0);
  return merger;
}

// Nothing in the state changes until every check has passed, so a failed merge leaves the previous
// merge's counts and alpha statistics in place.
Result<void> ChainMerger::merge(const std::vector<PartitionCounts>& parts) {
  const uint64_t num_types = state_.num_types;
  const uint64_t num_topics = state_.num_topics;
  const uint32_t shift = state_.count_shift;
  const uint32_t mask = state_.topic_mask;
  // The parts' entries grouped by word (a counting sort).
  std::vector<uint64_t> starts(num_types + 1, 0);
  for (const PartitionCounts& part : parts) {
    if (part.words.size() != part.entries.size()) return bad_counts("a damaged message");
    for (size_t i = 0; i < part.words.size(); ++i) {
      const uint32_t e = part.entries[i];
      // An entry is rejected when its word is out of range, its count (bits above shift) is zero,
      // or its topic (bits under mask) is not below num_topics.
      if (part.words[i] >= num_types || e >> shift == 0 || (e & mask) >= num_topics) {
        return bad_counts("a malformed entry");
      }
      ++starts[part.words[i] + 1];
    }
  }
  // After the prefix sum starts[w] is where word w's entries begin: two entries for word 0 and one
  // for word 1 give 0, 2, 3.
  for (uint64_t w = 0; w < num_types; ++w) starts[w + 1] += starts[w];
  // next holds one write cursor per word, advanced as entries are scattered into grouped.
  std::vector<uint64_t> next(starts.begin(), starts.end() - 1);
  std::vector<uint32_t> grouped(starts[num_types]);
  for (const PartitionCounts& part : parts) {
    for (size_t i = 0; i < part.words.size(); ++i) grouped[next[part.words[i]]++] = part.entries[i];
  }

  // Each word's counts summed per topic, then packed (model/packed_counts.h).
  const std::vector<uint64_t>& offsets = state_.word_offsets;
  std::vector<uint32_t> arena(offsets[num_types], 0);
  std::vector<uint64_t> totals(num_topics, 0);
  std::vector<uint64_t> row(num_topics, 0);
  std::vector<TopicId> topics;
  for (uint64_t w = 0; w < num_types; ++w) {
    topics.clear();
    uint64_t sum = 0;
    for (uint64_t j = starts[w]; j < starts[w + 1]; ++j) {
      const TopicId k = grouped[j] & mask;
      const uint64_t count = grouped[j] >> shift;
      // topics lists each topic with a count for this word once, in the order first seen.
      if (row[k] == 0) topics.push_back(k);
      row[k] += count;
      sum += count;
    }
    // A word's counts sum to its frequency, which also bounds each count
    // below the packed limit and the distinct topics below the word's slots.
    if (sum != frequencies_[w]) {
      return bad_counts("word " + std::to_string(w) + " has " + std::to_string(sum) +
                        " tokens, expected " + std::to_string(frequencies_[w]));
    }
    // The summed row is packed into the word's own slot range, and totals is passed along for the
    // per-topic totals installed after all words.
    model::pack_word_counts(row.data(), topics.data(), topics.size(), shift,
                            arena.data() + offsets[w], offsets[w + 1] - offsets[w],
                            totals.data());
  }

  AlphaStatistics alpha;
  // Alpha statistics are kept only when there is at least one part and every part carries them;
  // one part without them drops all.
  bool has_alpha = !parts.empty();
  for (const PartitionCounts& part : parts) {
    has_alpha = has_alpha && part.has_alpha_statistics;
    if (!has_alpha) break;
    if (part.alpha.topic_counts.size() != part.alpha.documents.size()) {
      return bad_counts("damaged alpha statistics");
    }
    for (size_t i = 0; i < part.alpha.topic_counts.size(); ++i) {
      // Each part's topic_counts must strictly increase and the high 32 bits of every value must
      // be a topic below num_topics.
      if ((i > 0 && part.alpha.topic_counts[i] <= part.alpha.topic_counts[i - 1]) ||
          (part.alpha.topic_counts[i] >> 32) >= num_topics) {
        return bad_counts("damaged alpha statistics");
      }
    }
    add_alpha_statistics(alpha, part.alpha);
  }

  // The new arena and totals replace the state only here, after all validation.
  state_.word_topic_counts = std::move(arena);
  for (uint64_t k = 0; k < num_topics; ++k) state_.topic_totals[k] = static_cast<Count>(totals[k]);
  has_alpha_ = has_alpha;
  alpha_ = has_alpha ? std::move(alpha) : AlphaStatistics{};
  return {};
}

Result<void> ChainMerger::optimize() {
  // Re-estimation needs the statistics of the latest merge; alpha is optimised before beta.
  if (!has_alpha_) {
    return Error{ErrorKind::kInvalidData, "the last merge had no alpha statistics"};
  }
  optimize_alpha(state_, alpha_);
  optimize_beta(state_);
  return {};
}

ChainSnapshot ChainMerger::snapshot() const {
  ChainSnapshot snapshot;
  snapshot.sizes.assign(state_.num_types, 0);
  for (uint64_t w = 0; w < state_.num_types; ++w) {
    uint32_t size = 0;
    // Unused slots are zero, so copying stops at the first zero entry; sizes records how many were
    // copied so entries splits back by word, e.g. sizes 2, 1 put the first two entries under word
    // 0.
    for (uint32_t e : state_.word_entries(w)) {
      if (e == 0) break;
      snapshot.entries.push_back(e);
      ++size;
    }
    snapshot.sizes[w] = size;
  }
  snapshot.topic_totals = state_.topic_totals;
  snapshot.alpha = state_.alpha;
  snapshot.alpha_sum = state_.alpha_sum;
  snapshot.beta = state_.beta;
  snapshot.beta_sum = state_.beta_sum;
  return snapshot;
}

double ChainMerger::log_likelihood(double document_sum) const {
  return finish_log_likelihood(state_, document_sum, num_docs());
}

// Adds the current state into the running sum that finish divides by num_samples.
void ChainMerger::accumulate_word_topic() { korrin::accumulate_word_topic(state_, word_topic_); }

// Consumes the merger; every size is checked before any value is averaged or moved.
Result<FittedModel> ChainMerger::finish(std::vector<TopicId> assignments,
                                        std::vector<double> doc_topic, uint64_t num_samples,
                                        std::vector<std::string> vocabulary,
                                        std::vector<std::string> doc_names,
                                        std::vector<std::string> doc_labels) && {
  const uint64_t num_topics = state_.num_topics;
  auto mismatch = [](const std::string& what, uint64_t got, uint64_t expected) {
    return Error{ErrorKind::kInvalidInput, what + ": got " + std::to_string(got) +
                                               ", expected " + std::to_string(expected)};
  };
  if (assignments.size() != total_tokens()) {
    return mismatch("assignments", assignments.size(), total_tokens());
  }
  for (TopicId k : assignments) {
    if (k >= num_topics) return mismatch("an assigned topic", k, num_topics);
  }
  if (doc_topic.size() != num_docs() * num_topics) {
    return mismatch("document-topic values", doc_topic.size(), num_docs() * num_topics);
  }
  if (vocabulary.size() != state_.num_types) {
    return mismatch("words", vocabulary.size(), state_.num_types);
  }
  if (doc_names.size() != num_docs()) return mismatch("document names", doc_names.size(), num_docs());
  if (doc_labels.size() != num_docs()) {
    return mismatch("document labels", doc_labels.size(), num_docs());
  }
  // Checked after the size checks and before the division, so zero never divides; a sum of 6.0
  // over 3 samples becomes 2.0.
  if (num_samples == 0) return Error{ErrorKind::kInvalidInput, "num_samples must be >= 1"};
  const double samples = static_cast<double>(num_samples);
  for (double& value : word_topic_) value = value / samples;
  for (double& value : doc_topic) value = value / samples;

  FittedModel fitted;
  fitted.state = std::move(state_);
  fitted.state.topic_assignments = std::move(assignments);
  fitted.state.doc_offsets = std::move(doc_offsets_);
  fitted.vocabulary = std::move(vocabulary);
  fitted.doc_names = std::move(doc_names);
  fitted.doc_labels = std::move(doc_labels);
  fitted.word_topic = std::move(word_topic_);
  fitted.doc_topic = std::move(doc_topic);
  return fitted;
}

}  // namespace korrin
