// Test-only helpers; see test_corpora.h.
#include "testing/test_corpora.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "model/random.h"

namespace korrin::testing {

// Names words "w0", "w1", and so on, and counts tokens and document frequencies. seen lets each
// document count only once per word. Every word id must be below num_types.
Corpus make_corpus(std::vector<std::vector<WordId>> documents, uint64_t num_types) {
  Corpus corpus;
  for (uint64_t w = 0; w < num_types; ++w) corpus.vocabulary.push_back("w" + std::to_string(w));
  corpus.doc_freqs.assign(num_types, 0);
  corpus.word_counts.assign(num_types, 0);
  for (size_t d = 0; d < documents.size(); ++d) {
    corpus.doc_names.push_back("d" + std::to_string(d));
    corpus.doc_labels.push_back("");
    std::vector<bool> seen(num_types, false);
    for (WordId w : documents[d]) {
      ++corpus.word_counts[w];
      if (!seen[w]) ++corpus.doc_freqs[w];
      seen[w] = true;
    }
  }
  corpus.documents = std::move(documents);
  return corpus;
}

Corpus random_corpus(uint64_t seed, uint64_t num_docs, uint64_t max_length,
                     uint64_t num_types) {
  RandomSource random(seed);
  std::vector<std::vector<WordId>> documents(num_docs);
  for (auto& doc : documents) {
    // Lengths run from 0 to max_length inclusive. Cubing u skews ids toward low values; for
    // example, u = 0.5 gives 0.125 * V, so id 1 when V = 10.
    const uint64_t length = random.uniform_below(max_length + 1);
    for (uint64_t i = 0; i < length; ++i) {
      const double u = random.uniform_unit();
      doc.push_back(static_cast<WordId>(std::floor(u * u * u * static_cast<double>(num_types))));
    }
  }
  return make_corpus(std::move(documents), num_types);
}

// Rebuilds the expected word rows, topic totals and word frequencies from the assignments. It
// returns a message for the first mismatch, or an empty string when everything matches.
std::string check_invariants(const model::TopicModel& state, const Corpus& corpus) {
  const uint64_t K = state.num_topics;
  if (state.num_docs() != corpus.num_docs()) return "document count differs";
  std::vector<std::map<uint32_t, uint64_t>> expected(state.num_types);
  std::vector<uint64_t> totals(K, 0);
  std::vector<uint64_t> frequency(state.num_types, 0);
  for (uint64_t d = 0; d < corpus.num_docs(); ++d) {
    auto row = state.doc_assignments(d);
    if (row.size() != corpus.documents[d].size()) {
      return "assignment row " + std::to_string(d) + " has the wrong length";
    }
    for (size_t i = 0; i < row.size(); ++i) {
      if (row[i] >= K) return "topic out of range in document " + std::to_string(d);
      ++expected[corpus.documents[d][i]][row[i]];
      ++totals[row[i]];
      ++frequency[corpus.documents[d][i]];
    }
  }
  for (uint64_t k = 0; k < K; ++k) {
    if (state.topic_totals[k] != totals[k]) return "topic total " + std::to_string(k) + " differs";
  }
  for (uint64_t w = 0; w < state.num_types; ++w) {
    auto entries = state.word_entries(w);
    const std::string word = "word " + std::to_string(w) + ": ";
    // Each word must have exactly min(frequency, K) slots, empty ones included.
    if (entries.size() != std::min<uint64_t>(frequency[w], K)) return word + "wrong slot count";
    std::map<uint32_t, uint64_t> found;
    bool empty_seen = false;
    for (size_t p = 0; p < entries.size(); ++p) {
      // The descending order also places every empty slot after all nonempty entries.
      if (p > 0 && entries[p] > entries[p - 1]) return word + "not sorted";
      if (entries[p] == 0) {
        empty_seen = true;
        continue;
      }
      if (empty_seen) return word + "entry after an empty slot";
      const uint32_t topic = entries[p] & state.topic_mask;
      if (found.count(topic)) return word + "topic listed twice";
      found[topic] = entries[p] >> state.count_shift;
    }
    // Found and expected maps are compared whole, so a missing or extra topic fails as well as a
    // wrong count.
    if (found != expected[w]) return word + "counts differ from the assignments";
  }
  return "";
}

Count word_topic_count(const model::TopicModel& state, uint64_t w, uint64_t k) {
  // Scanning stops at the first empty slot. A topic not listed there yields 0.
  for (uint32_t entry : state.word_entries(w)) {
    if (entry == 0) break;
    if ((entry & state.topic_mask) == k) return entry >> state.count_shift;
  }
  return 0;
}

}  // namespace korrin::testing
