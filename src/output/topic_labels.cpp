// Covered by tests/cpp/topic_labels_test.cpp and tests/test_labels.py.
#include "output/topic_labels.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <utility>

#include "absl/container/flat_hash_map.h"

namespace korrin {
namespace {

// The interrupt is polled at documents 0, 4096, 8192 and so on.
constexpr size_t kDocumentsPerCheck = 4096;

// Per n-gram document count; last_doc makes repeated occurrences in one document count once, and
// UINT64_MAX matches no document index.
struct Seen {
  uint64_t count = 0;
  uint64_t last_doc = UINT64_MAX;  // the document last counted
};

// Calls visit(first, n) for every n-gram of min_n..max_n tokens in
// docs.tokens[begin, end): no break inside, no connector at either end.
template <typename Visit>
void for_each_ngram(const TokenTable& table, const TokenDocuments& docs, uint64_t begin,
                    uint64_t end, uint32_t min_n, uint32_t max_n, Visit visit) {
  // Only word tokens start an n-gram; n grows from 1, and the first break token ends the growth
  // because every longer n-gram would contain it. A token that is neither word nor break may stand
  // inside but is never visited as a last token: for word, other, word with max_n 3, the visits
  // are (i,1) and (i,3), then (i+2,1).
  for (uint64_t i = begin; i < end; ++i) {
    if (!table.is_word(docs.tokens[i])) continue;
    for (uint32_t n = 1; n <= max_n && i + n <= end; ++n) {
      const uint32_t last = docs.tokens[i + n - 1];
      if (table.is_break(last)) break;
      if (n >= min_n && table.is_word(last)) visit(i, n);
    }
  }
}

}  // namespace

Result<NgramCounts> count_ngrams(const TokenTable& table, const TokenDocuments& docs,
                                 uint32_t min_n, uint32_t max_n, uint64_t min_docs,
                                 uint64_t max_ngrams, const Interrupt& interrupt) {
  // Rejects lengths where no n-gram could be visited.
  if (min_n == 0 || min_n > max_n) {
    return Error{ErrorKind::kInvalidInput, "n-gram lengths must satisfy 1 <= min_n <= max_n, not " +
                                               std::to_string(min_n) + " and " +
                                               std::to_string(max_n)};
  }
  // Keyed by the token-id sequence; key is reused to avoid an allocation per occurrence when the
  // n-gram is already known.
  absl::flat_hash_map<std::vector<uint32_t>, Seen> seen;
  std::vector<uint32_t> key;
  // offsets holds one more entry than there are documents.
  const size_t num_docs = docs.offsets.size() - 1;
  for (size_t d = 0; d < num_docs; ++d) {
    if (d % kDocumentsPerCheck == 0 && interrupt.requested()) return interrupted_error();
    for_each_ngram(table, docs, docs.offsets[d], docs.offsets[d + 1], min_n, max_n,
                   [&](uint64_t first, uint32_t n) {
                     key.assign(docs.tokens.begin() + static_cast<ptrdiff_t>(first),
                                docs.tokens.begin() + static_cast<ptrdiff_t>(first + n));
                     auto found = seen.find(key);
                     if (found == seen.end()) found = seen.emplace(key, Seen{}).first;
                     // Counts the n-gram for document d only the first time d meets it.
                     if (found->second.last_doc != d) {
                       found->second.last_doc = d;
                       ++found->second.count;
                     }
                   });
  }
  struct Entry {
    const std::vector<uint32_t>* ngram;
    uint64_t count;
    std::string text;
  };
  std::vector<Entry> kept;
  for (const auto& [ngram, s] : seen) {
    if (s.count < min_docs) continue;
    // Joined text is built only for kept n-grams and is used for the tie order.
    std::string text;
    for (uint32_t t : ngram) {
      if (!text.empty()) text += ' ';
      text += table.text(t);
    }
    kept.push_back({&ngram, s.count, std::move(text)});
  }
  // Count descending, then text ascending, then shorter first, so the result does not follow the
  // hash map's iteration order.
  std::sort(kept.begin(), kept.end(), [](const Entry& a, const Entry& b) {
    if (a.count != b.count) return a.count > b.count;
    if (a.text != b.text) return a.text < b.text;
    return a.ngram->size() < b.ngram->size();
  });
  // Truncation after sorting keeps the max_ngrams most frequent.
  if (kept.size() > max_ngrams) kept.resize(max_ngrams);
  NgramCounts out;
  for (const Entry& e : kept) {
    // The pointer refers to a key in seen, which lives until the return.
    out.ngrams.push_back(*e.ngram);
    out.documents.push_back(e.count);
  }
  return out;
}

// Scans each document once, stamping the word and label slots it holds, then adds one to each
// present word, each present label and each present (word, label) pair.
Result<LabelDocuments> count_label_documents(const TokenDocuments& docs,
                                             const std::vector<uint32_t>& words,
                                             const std::vector<std::vector<uint32_t>>& labels,
                                             const Interrupt& interrupt) {
  const size_t num_labels = labels.size();
  LabelDocuments out;
  out.word_docs.assign(words.size(), 0);
  out.label_docs.assign(num_labels, 0);
  out.pair_docs.assign(words.size() * num_labels, 0);
  // Token id -> the words listed for it (a word may be listed twice).
  absl::flat_hash_map<uint32_t, std::vector<uint32_t>> word_slots;
  for (size_t w = 0; w < words.size(); ++w) {
    // A token id listed twice gets both slots, so each counts the document.
    word_slots[words[w]].push_back(static_cast<uint32_t>(w));
  }
  absl::flat_hash_map<std::vector<uint32_t>, std::vector<uint32_t>> label_slots;
  std::vector<uint32_t> lengths;
  // Equal labels share one key and each gets its slot; lengths collects the distinct label
  // lengths.
  for (size_t l = 0; l < num_labels; ++l) {
    label_slots[labels[l]].push_back(static_cast<uint32_t>(l));
    lengths.push_back(static_cast<uint32_t>(labels[l].size()));
  }
  // Ascending order lets the loop over lengths stop at the first length that runs past the
  // document end.
  std::sort(lengths.begin(), lengths.end());
  lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());

  // Stamped with the document index, so nothing is cleared between documents; UINT64_MAX matches
  // no index.
  std::vector<uint64_t> word_stamp(words.size(), UINT64_MAX);
  std::vector<uint64_t> label_stamp(num_labels, UINT64_MAX);
  std::vector<uint32_t> present_words;
  std::vector<uint32_t> present_labels;
  std::vector<uint32_t> key;
  const size_t num_docs = docs.offsets.size() - 1;
  out.num_docs = num_docs;
  for (size_t d = 0; d < num_docs; ++d) {
    if (d % kDocumentsPerCheck == 0 && interrupt.requested()) return interrupted_error();
    present_words.clear();
    present_labels.clear();
    const uint64_t begin = docs.offsets[d];
    const uint64_t end = docs.offsets[d + 1];
    for (uint64_t i = begin; i < end; ++i) {
      const auto w = word_slots.find(docs.tokens[i]);
      if (w != word_slots.end()) {
        for (uint32_t slot : w->second) {
          if (word_stamp[slot] != d) {
            word_stamp[slot] = d;
            present_words.push_back(slot);
          }
        }
      }
      // Each position is tried as the start of a label of each distinct length, by exact lookup of
      // those tokens.
      for (uint32_t n : lengths) {
        if (i + n > end) break;
        key.assign(docs.tokens.begin() + static_cast<ptrdiff_t>(i),
                   docs.tokens.begin() + static_cast<ptrdiff_t>(i + n));
        const auto l = label_slots.find(key);
        if (l == label_slots.end()) continue;
        for (uint32_t slot : l->second) {
          if (label_stamp[slot] != d) {
            label_stamp[slot] = d;
            present_labels.push_back(slot);
          }
        }
      }
    }
    // Each present word is paired with each present label once: 2 words and 3 labels present in a
    // document give 6 pair increments.
    for (uint32_t w : present_words) {
      ++out.word_docs[w];
      // Row-major: word w, label l at w * num_labels + l.
      for (uint32_t l : present_labels) ++out.pair_docs[w * num_labels + l];
    }
    for (uint32_t l : present_labels) ++out.label_docs[l];
  }
  return out;
}

}  // namespace korrin
