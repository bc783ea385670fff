// Covered by tests/cpp/topic_model_test.cpp.
#include "model/topic_model.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model/packed_counts.h"

namespace korrin::model {

// Sets up a topic model's priors and packed per-word topic counts, and checks that a corpus fits
// them. create fills the priors, the topic mask and zeroed totals. initialize lays out the
// documents, draws one topic per token and calls count_assignments, which rebuilds every word's
// packed counts and the topic totals from those assignments. check_count_capacity rejects a corpus
// when a word's frequency would overflow a packed entry or when it has more than UINT32_MAX
// tokens.
uint32_t topic_mask_for(uint64_t num_topics) {
  if (num_topics <= 1) return 0;
  const uint64_t highest = num_topics - 1;
  if (highest > UINT32_MAX) return UINT32_MAX;
  // The mask covers the bits of the highest topic id: K = 5 gives highest 4, 29 leading zeros and
  // mask 7. A K of 0 or 1 needs no bits, and a highest id above 32 bits takes the full mask.
  return UINT32_MAX >> std::countl_zero(static_cast<uint32_t>(highest));
}

TopicModel TopicModel::create(uint64_t num_topics, uint64_t num_types,
                              double alpha_sum, double beta) {
  TopicModel state;
  const double per_topic =
      alpha_sum / static_cast<double>(num_topics);  // divided once, stored K times
  state.alpha.assign(num_topics, per_topic);
  state.alpha_sum = alpha_sum;
  state.beta = beta;
  state.beta_sum = beta * static_cast<double>(num_types);
  state.num_topics = num_topics;
  state.num_types = num_types;
  state.topic_mask = topic_mask_for(num_topics);
  // An entry is count << shift | topic, so the shift is the mask's bit count: K = 5 gives shift 3.
  state.count_shift = static_cast<uint32_t>(std::popcount(state.topic_mask));
  state.topic_totals.assign(num_topics, 0);
  return state;
}

void TopicModel::initialize(const Corpus& corpus, RandomSource& random) {
  const uint64_t num_documents = corpus.documents.size();
  doc_offsets.assign(num_documents + 1, 0);
  for (uint64_t d = 0; d < num_documents; ++d) {
    // Every word id is checked before any draw, so a bad corpus fails without consuming random
    // values.
    for (WordId w : corpus.documents[d]) KORRIN_CHECK(w < num_types);
    doc_offsets[d + 1] = doc_offsets[d] + corpus.documents[d].size();
  }
  // Every draw happens before any count is updated.
  const uint64_t num_tokens = doc_offsets[num_documents];
  topic_assignments.resize(num_tokens);
  // One uniform_below(K) per token, in corpus order, so the assignments depend only on the
  // stream's position.
  for (uint64_t i = 0; i < num_tokens; ++i) {
    topic_assignments[i] = static_cast<TopicId>(random.uniform_below(num_topics));
  }
  count_assignments(corpus);
}

// The counts are built word by word (model/packed_counts.h): the tokens'
// topics grouped by word with a counting sort, then each word's counted
// densely and packed once.
void TopicModel::count_assignments(const Corpus& corpus) {
  const uint64_t num_words = num_types;
  const uint64_t num_documents = corpus.documents.size();
  KORRIN_CHECK(doc_offsets.size() == num_documents + 1);
  KORRIN_CHECK(topic_assignments.size() == doc_offsets[num_documents]);
  KORRIN_CHECK(topic_totals.size() == num_topics);

  // Frequencies, and the arena layout: min(frequency, K) slots per word.
  std::vector<uint64_t> frequency(num_words, 0);
  for (uint64_t d = 0; d < num_documents; ++d) {
    KORRIN_CHECK(doc_offsets[d + 1] - doc_offsets[d] == corpus.documents[d].size());
    for (WordId w : corpus.documents[d]) {
      KORRIN_CHECK(w < num_words);
      ++frequency[w];
    }
  }
  word_offsets = word_slot_offsets(frequency, num_topics);
  word_topic_counts.assign(word_offsets[num_words], 0);
  // Totals restart from zero because pack_word_counts adds each word's counts into them.
  std::fill(topic_totals.begin(), topic_totals.end(), 0);

  // Group the topics by word (a counting sort keyed by word id).
  std::vector<uint64_t> cursor(num_words + 1, 0);
  // cursor[w] starts at word w's first slot: frequencies {2, 0, 1} give {0, 2, 2, 3}. The fill
  // below advances it, keeping each word's topics in corpus order.
  for (uint64_t w = 0; w < num_words; ++w) cursor[w + 1] = cursor[w] + frequency[w];
  std::vector<TopicId> topics_by_word(topic_assignments.size());
  for (uint64_t d = 0; d < num_documents; ++d) {
    const std::vector<WordId>& words = corpus.documents[d];
    const TopicId* topics = topic_assignments.data() + doc_offsets[d];
    for (size_t i = 0; i < words.size(); ++i) {
      KORRIN_CHECK(topics[i] < num_topics);
      topics_by_word[cursor[words[i]]++] = topics[i];
    }
  }

  // Each word: count its topics densely, then pack them.
  std::vector<Count> counts(num_topics, 0);
  std::vector<TopicId> present(num_topics);
  uint64_t begin = 0;
  for (uint64_t w = 0; w < num_words; ++w) {
    const uint64_t end = begin + frequency[w];
    uint64_t num_present = 0;
    for (uint64_t i = begin; i < end; ++i) {
      const TopicId t = topics_by_word[i];
      // present lists each topic once, at its first occurrence: topics {3, 1, 3} leave counts[3] =
      // 2, counts[1] = 1 and present {3, 1}.
      if (counts[t]++ == 0) present[num_present++] = t;
    }
    // The packing zeroes the counts it uses, so the dense row is clean for the next word.
    pack_word_counts(counts.data(), present.data(), num_present, count_shift,
                     word_topic_counts.data() + word_offsets[w],
                     word_offsets[w + 1] - word_offsets[w], topic_totals.data());
    begin = end;
  }
}

Result<void> check_count_capacity(const Corpus& corpus, uint64_t num_topics) {
  const uint64_t num_words = corpus.num_types();
  std::vector<uint64_t> frequency(num_words, 0);
  uint64_t total = 0;
  for (const std::vector<WordId>& doc : corpus.documents) {
    for (WordId w : doc) {
      KORRIN_CHECK(w < num_words);
      ++frequency[w];
    }
    total += doc.size();
  }
  // The vocabulary lookup runs only when an error message names a word.
  return check_count_capacity(frequency, total, num_topics,
                              [&](uint64_t w) { return corpus.vocabulary[w]; });
}

Result<void> check_count_capacity(std::span<const uint64_t> frequency, uint64_t num_tokens,
                                  uint64_t num_topics,
                                  const std::function<std::string(uint64_t)>& word_name) {
  const uint32_t shift =
      static_cast<uint32_t>(std::popcount(topic_mask_for(num_topics)));
  // A word's count in one topic can reach its whole frequency, so each frequency must stay within
  // max_entry_count for this shift.
  const uint64_t limit = max_entry_count(shift);
  for (uint64_t w = 0; w < frequency.size(); ++w) {
    // Words are checked in id order, so the error names the lowest-id word over the limit; token
    // overflow is reported only when no word is.
    if (frequency[w] > limit) {
      return Error{ErrorKind::kInvalidInput,
                   "word '" + word_name(w) + "' occurs " +
                       std::to_string(frequency[w]) + " times, but with num_topics=" +
                       std::to_string(num_topics) + " a word can occur at most " +
                       std::to_string(limit) + " times"};
    }
  }
  if (num_tokens > UINT32_MAX) {
    return Error{ErrorKind::kInvalidInput,
                 "corpus has " + std::to_string(num_tokens) +
                     " tokens, but a corpus can hold at most " +
                     std::to_string(uint64_t{UINT32_MAX}) + " tokens"};
  }
  return {};
}

}  // namespace korrin::model
