// Covered by tests/cpp/hyperparameters_test.cpp.
#include "optimize/hyperparameters.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/digamma.h"
#include "base/error.h"

namespace korrin {
namespace {

// max(value, floor) where a NaN value yields the floor.
double floored(double value) {
  // Every comparison with NaN is false, so a NaN value falls through to the floor; a value exactly
  // at the floor also yields the floor.
  return value > kHyperparameterFloor ? value : kHyperparameterFloor;
}

// sum over c = 1 .. size - 1 with histogram[c] != 0, in increasing c, of
// (digamma(base + c) - digamma(base)) * histogram[c], from -0.0.
double digamma_histogram_sum(double base, const uint32_t* histogram, uint64_t size) {
  // Starting from -0.0 keeps an empty sum at -0.0 and leaves the sign of the first added term as
  // it is.
  double sum = -0.0;
  const double at_base = digamma(base);
  // Bin 0 is skipped because its term, digamma(base) - digamma(base), is zero.
  for (uint64_t c = 1; c < size; ++c) {
    if (histogram[c] == 0) continue;
    sum = sum + (digamma(base + static_cast<double>(c)) - at_base) *
                    static_cast<double>(histogram[c]);
  }
  return sum;
}

// The same sum over a run of sorted counts (each count >= 1, one element per
// occurrence): equal counts form one bin.
double digamma_sorted_sum(double base, const uint64_t* counts, uint64_t size) {
  // The callers pass counts that are already sorted, so equal counts are neighbours and each
  // distinct count costs one digamma call.
  double sum = -0.0;
  const double at_base = digamma(base);
  for (uint64_t i = 0; i < size;) {
    uint64_t j = i;
    while (j < size && counts[j] == counts[i]) ++j;
    // The run length is read as a 32-bit value, like a bin of the dense uint32_t histograms, so
    // both layouts produce the same bits.
    sum = sum + (digamma(base + static_cast<double>(counts[i])) - at_base) *
                    static_cast<double>(static_cast<uint32_t>(j - i));
    i = j;
  }
  return sum;
}

}  // namespace

void optimize_alpha(model::TopicModel& state, const Corpus& corpus,
                    HistogramLayout layout) {
  const uint64_t num_topics = state.num_topics;
  const uint64_t num_documents = corpus.documents.size();
  KORRIN_CHECK(state.num_docs() >= num_documents);

  uint64_t max_length = 0;
  uint64_t num_tokens = 0;
  for (const auto& doc : corpus.documents) {
    max_length = std::max<uint64_t>(max_length, doc.size());
    num_tokens += doc.size();
  }
  if (layout == HistogramLayout::kAuto) {
    // Example: with K = 100 and a longest document of 999 tokens there are 100000 bins, which is
    // below the 2^22 minimum allowance, so kDense is picked.
    const uint64_t dense_bins = num_topics * (max_length + 1);
    layout = dense_bins <= std::max<uint64_t>(uint64_t{1} << 22, 2 * num_tokens)
                 ? HistogramLayout::kDense
                 : HistogramLayout::kSparse;
  }

  std::vector<uint32_t> length_histogram(max_length + 1, 0);
  std::vector<uint32_t> dense;                // kDense: K x (Lmax + 1)
  std::vector<uint64_t> pairs;                // kSparse: (topic << 32) | count
  if (layout == HistogramLayout::kDense) {
    dense.assign(num_topics * (max_length + 1), 0);
  }
  // doc_counts is reused for every document, and only the topics in present are reset to zero, so
  // each document costs time in its length and not in K.
  std::vector<Count> doc_counts(num_topics, 0);
  std::vector<TopicId> present;
  for (uint64_t d = 0; d < num_documents; ++d) {
    ++length_histogram[corpus.documents[d].size()];
    present.clear();
    for (TopicId k : state.doc_assignments(d)) {
      // The first token of a topic in a document records the topic once, so present lists each
      // topic of the document exactly once.
      if (doc_counts[k]++ == 0) present.push_back(k);
    }
    for (TopicId k : present) {
      const Count c = doc_counts[k];
      // A topic's count in a document cannot exceed the document's length, so this check keeps the
      // dense index inside row k.
      KORRIN_CHECK(c <= max_length);
      if (layout == HistogramLayout::kDense) {
        ++dense[k * (max_length + 1) + c];
      } else {
        // The topic sits in the high 32 bits and the count in the low 32, so sorting the keys
        // groups each topic's counts together, in increasing count order.
        pairs.push_back((uint64_t{k} << 32) | c);
      }
      doc_counts[k] = 0;
    }
  }

  const double total_alpha = state.alpha_sum;
  // The histograms are already built at this point, but when every document is empty alpha and
  // alpha_sum are left unchanged.
  if (max_length == 0) return;
  const double denominator =
      digamma_histogram_sum(total_alpha, length_histogram.data(), max_length + 1);
  // The denominator is the sum over documents of digamma(alpha_sum + length) - digamma(alpha_sum),
  // computed with the current alpha_sum.
  if (denominator <= 0) return;  // a NaN denominator goes on

  std::sort(pairs.begin(), pairs.end());
  std::vector<uint64_t> run;  // kSparse: the counts of one topic, sorted
  size_t next_pair = 0;
  double total = 0.0;
  for (uint64_t k = 0; k < num_topics; ++k) {
    const double a = state.alpha[k];
    double numerator;
    if (layout == HistogramLayout::kDense) {
      numerator = digamma_histogram_sum(a, dense.data() + k * (max_length + 1),
                                        max_length + 1);
    } else {
      run.clear();
      // The keys are sorted by topic and k rises, so one cursor consumes each topic's run in turn;
      // a topic with no pairs gets an empty run and a -0.0 numerator.
      while (next_pair < pairs.size() && (pairs[next_pair] >> 32) == k) {
        run.push_back(pairs[next_pair] & UINT32_MAX);
        ++next_pair;
      }
      numerator = digamma_sorted_sum(a, run.data(), run.size());
    }
    // Minka's fixed-point step: alpha_k times the summed digamma differences of its document
    // counts, divided by the length term. A zero or NaN result becomes the floor.
    const double updated = floored((a * numerator) / denominator);
    state.alpha[k] = updated;
    total = total + updated;
  }
  // alpha_sum becomes the sum of the new entries, added in topic order, and not the value used in
  // the denominator.
  state.alpha_sum = total;
}

AlphaStatistics alpha_statistics(const model::TopicModel& state, const Corpus& corpus) {
  const uint64_t num_topics = state.num_topics;
  const uint64_t num_documents = corpus.documents.size();
  KORRIN_CHECK(state.num_docs() >= num_documents);
  AlphaStatistics statistics;
  std::vector<uint64_t> pairs;  // (topic << 32) | count, one per document and topic
  std::vector<Count> doc_counts(num_topics, 0);
  std::vector<TopicId> present;
  for (uint64_t d = 0; d < num_documents; ++d) {
    const uint64_t length = corpus.documents[d].size();
    // The histogram grows only to the longest document seen, so a part made only of short
    // documents stays short.
    if (statistics.length_histogram.size() <= length) {
      statistics.length_histogram.resize(length + 1, 0);
    }
    ++statistics.length_histogram[length];
    present.clear();
    for (TopicId k : state.doc_assignments(d)) {
      // This check keeps doc_counts[k] in range; optimize_alpha over a corpus has no such check.
      KORRIN_CHECK(k < num_topics);
      if (doc_counts[k]++ == 0) present.push_back(k);
    }
    for (TopicId k : present) {
      pairs.push_back((uint64_t{k} << 32) | doc_counts[k]);
      doc_counts[k] = 0;
    }
  }
  std::sort(pairs.begin(), pairs.end());
  // Equal keys come out of the sort next to each other. Example: two documents that each hold 3
  // tokens of topic 2 give the key (2 << 32) | 3 once, with documents 2.
  for (uint64_t i = 0; i < pairs.size();) {
    uint64_t j = i;
    while (j < pairs.size() && pairs[j] == pairs[i]) ++j;
    statistics.topic_counts.push_back(pairs[i]);
    statistics.documents.push_back(j - i);
    i = j;
  }
  return statistics;
}

void add_alpha_statistics(AlphaStatistics& total, const AlphaStatistics& part) {
  KORRIN_CHECK(part.topic_counts.size() == part.documents.size());
  KORRIN_CHECK(total.topic_counts.size() == total.documents.size());
  if (total.length_histogram.size() < part.length_histogram.size()) {
    total.length_histogram.resize(part.length_histogram.size(), 0);
  }
  for (uint64_t n = 0; n < part.length_histogram.size(); ++n) {
    total.length_histogram[n] += part.length_histogram[n];
  }
  // Merge of two increasing key lists, adding the counts of equal keys.
  std::vector<uint64_t> keys;
  std::vector<uint64_t> documents;
  keys.reserve(total.topic_counts.size() + part.topic_counts.size());
  documents.reserve(keys.capacity());
  uint64_t i = 0;
  uint64_t j = 0;
  // Both key lists are strictly increasing, so taking the smaller head each time keeps the result
  // strictly increasing, and equal keys merge into one entry.
  while (i < total.topic_counts.size() || j < part.topic_counts.size()) {
    if (j == part.topic_counts.size() ||
        (i < total.topic_counts.size() && total.topic_counts[i] < part.topic_counts[j])) {
      keys.push_back(total.topic_counts[i]);
      documents.push_back(total.documents[i++]);
    } else if (i == total.topic_counts.size() || part.topic_counts[j] < total.topic_counts[i]) {
      keys.push_back(part.topic_counts[j]);
      documents.push_back(part.documents[j++]);
    } else {
      keys.push_back(total.topic_counts[i]);
      documents.push_back(total.documents[i++] + part.documents[j++]);
    }
  }
  total.topic_counts = std::move(keys);
  total.documents = std::move(documents);
}

void optimize_alpha(model::TopicModel& state, const AlphaStatistics& statistics) {
  const uint64_t num_topics = state.num_topics;
  const std::vector<uint64_t>& lengths = statistics.length_histogram;
  KORRIN_CHECK(statistics.topic_counts.size() == statistics.documents.size());
  // The bins as optimize_alpha counts them, up to the longest document.
  uint64_t max_length = lengths.size();
  while (max_length > 0 && lengths[max_length - 1] == 0) --max_length;
  // Trailing empty bins are dropped so the result matches the longest document. Example: {5, 0, 2,
  // 0, 0} gives 2, and {3} (only empty documents) gives 0, which returns below.
  max_length = max_length == 0 ? 0 : max_length - 1;
  std::vector<uint32_t> length_histogram(max_length + 1, 0);
  for (uint64_t n = 0; n <= max_length && n < lengths.size(); ++n) {
    // Truncation to 32 bits makes these bins the same counters that optimize_alpha over a corpus
    // would hold.
    length_histogram[n] = static_cast<uint32_t>(lengths[n]);
  }

  const double total_alpha = state.alpha_sum;
  if (max_length == 0) return;
  const double denominator =
      digamma_histogram_sum(total_alpha, length_histogram.data(), max_length + 1);
  if (denominator <= 0) return;  // a NaN denominator goes on

  size_t next = 0;
  double total = 0.0;
  for (uint64_t k = 0; k < num_topics; ++k) {
    const double a = state.alpha[k];
    // digamma_histogram_sum over topic k's bins: increasing counts, empty
    // (32-bit) bins skipped, from -0.0.
    double numerator = -0.0;
    const double at_base = digamma(a);
    for (; next < statistics.topic_counts.size() && (statistics.topic_counts[next] >> 32) == k;
         ++next) {
      const uint32_t bin = static_cast<uint32_t>(statistics.documents[next]);
      // A count of documents that truncates to zero is skipped here, just as an empty uint32_t bin
      // is skipped in the dense sum.
      if (bin == 0) continue;
      const uint64_t c = statistics.topic_counts[next] & UINT32_MAX;
      numerator = numerator + (digamma(a + static_cast<double>(c)) - at_base) *
                                  static_cast<double>(bin);
    }
    const double updated = floored((a * numerator) / denominator);
    state.alpha[k] = updated;
    total = total + updated;
  }
  // Every key must belong to a topic below K; a key with a larger topic would be left unread here.
  KORRIN_CHECK(next == statistics.topic_counts.size());
  state.alpha_sum = total;
}

void optimize_beta(model::TopicModel& state) {
  const uint64_t num_types = state.num_types;
  const uint32_t shift = state.count_shift;

  // Counts of all non-empty packed entries, each word read up to its first
  // empty slot.  Cmax <= the largest word frequency, so the histogram is
  // bounded by the corpus size.
  uint64_t max_count = 0;
  for (uint64_t w = 0; w < num_types; ++w) {
    for (uint32_t e : state.word_entries(w)) {
      // Invariant 2 puts every empty slot after all of a word's entries, so the first zero ends
      // the word.
      if (e == 0) break;
      max_count = std::max<uint64_t>(max_count, e >> shift);
    }
  }
  // The first pass over the entries finds the largest count, which sizes this histogram; the
  // second pass fills it.
  std::vector<uint32_t> count_histogram(max_count + 1, 0);
  for (uint64_t w = 0; w < num_types; ++w) {
    for (uint32_t e : state.word_entries(w)) {
      if (e == 0) break;
      ++count_histogram[e >> shift];
    }
  }
  // The topic totals, sorted: equal totals form one histogram bin, and the
  // bins come in increasing order as in a dense histogram of Tmax + 1 entries.
  std::vector<uint64_t> totals(state.topic_totals.begin(), state.topic_totals.end());
  std::sort(totals.begin(), totals.end());
  // max_total is 0 only when every topic total is 0, and in that case beta_sum keeps its value.
  const uint64_t max_total = totals.empty() ? 0 : totals.back();

  double total_beta = state.beta_sum;
  const double types = static_cast<double>(num_types);
  double per_word = total_beta / types;
  const double numerator =
      digamma_histogram_sum(per_word, count_histogram.data(), max_count + 1);
  if (max_total != 0) {
    // Zero totals are skipped because each would add digamma(beta_sum) - digamma(beta_sum) = 0.
    // Since max_total is non-zero, at least one element remains to point at.
    const auto first_nonzero = std::upper_bound(totals.begin(), totals.end(), 0);
    const double denominator =
        digamma_sorted_sum(total_beta, &*first_nonzero, totals.end() - first_nonzero);
    if (numerator > 0 && denominator * types > 0) {
      // Minka's step for a symmetric beta: beta_sum times the word-count sum, divided by V times
      // the topic-total sum. It applies only when both factors are positive.
      total_beta = floored((total_beta * numerator) / (denominator * types));
      per_word = total_beta / types;
    }
  }
  state.beta = per_word;
  state.beta_sum = total_beta;
}

}  // namespace korrin
