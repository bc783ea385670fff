// Reference code for tests only (see parallel_reference.h); used by
// tests/cpp/parallel_sweep_test.cpp and tests/cpp/parallel_train_test.cpp.
#include "testing/parallel_reference.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "model/random.h"
#include "optimize/hyperparameters.h"

namespace korrin::reference {
namespace {

// Mixes seed and sweep into one key, and each document then draws from RandomSource(key, d).
// parallel_initialize uses sweep 0 and parallel_sweep uses sweeps from 1, so for one seed the
// initial draws and each sweep get their own key.
uint64_t stream_key(uint64_t seed, uint64_t sweep) {
  uint64_t z = seed + (sweep + 1) * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

double as_double(uint64_t n) { return static_cast<double>(n); }

// One document of a sweep, against the snapshot (word_counts, topic_totals as
// passed in, by value: the document's own copy).
void sample_document(const ParallelState& state, std::vector<std::vector<uint64_t>> counts,
                     std::vector<uint64_t> totals, const std::vector<WordId>& words,
                     std::vector<TopicId>& topics, RandomSource& random, double s0) {
  const uint64_t num_topics = state.num_topics;
  const double beta = state.beta;
  const double beta_sum = state.beta_sum;
  const std::vector<std::vector<uint64_t>>& snapshot = state.word_counts;
  // f(k, n) is topic k's term in the smoothing mass s when its total is n. g(n, total) is a
  // topic's term in the document mass b for n tokens of the document. s0 arrives already summed
  // with the sweep-start totals.
  auto f = [&](uint64_t k, uint64_t n) { return (beta * state.alpha[k]) / (beta_sum + as_double(n)); };
  auto g = [&](uint64_t n, uint64_t total) { return (beta * as_double(n)) / (beta_sum + as_double(total)); };

  // doc holds this document's per-topic counts, rebuilt from its current assignments. extras
  // lists, per word, the topics this document added that the snapshot had no count for, in the
  // order they were added.
  std::vector<uint64_t> doc(num_topics, 0);
  for (TopicId k : topics) doc[k] += 1;
  std::vector<std::vector<TopicId>> extras(state.num_types);
  double s = s0;
  double b = 0.0;
  for (uint64_t k = 0; k < num_topics; ++k) {
    if (doc[k] > 0) b = b + g(doc[k], totals[k]);
  }

  for (size_t i = 0; i < words.size(); ++i) {
    const WordId w = words[i];
    const TopicId old_topic = topics[i];
    // One uniform draw per token, taken before any branch is chosen, so the stream is consumed
    // once per token whatever happens below.
    const double u = random.uniform_unit();

    // Removing the token patches s and b by subtracting the old term and then adding the new one.
    // The order of the floating-point steps is fixed because the result is compared bit for bit.
    s = (s - f(old_topic, totals[old_topic])) + f(old_topic, totals[old_topic] - 1);
    b = (b - g(doc[old_topic], totals[old_topic])) + g(doc[old_topic] - 1, totals[old_topic] - 1);
    doc[old_topic] -= 1;
    counts[w][old_topic] -= 1;
    totals[old_topic] -= 1;

    // The word's list: the snapshot's entries in packed order, then extras.
    std::vector<std::pair<uint64_t, TopicId>> packed;  // (snapshot count, topic)
    for (uint64_t k = 0; k < num_topics; ++k) {
      if (snapshot[w][k] > 0) packed.emplace_back(snapshot[w][k], static_cast<TopicId>(k));
    }
    // Pairs sort descending by snapshot count, with ties going to the larger topic id first. For
    // example, counts {topic 1: 3, topic 2: 5, topic 4: 3} give the list 2, 4, 1.
    std::sort(packed.begin(), packed.end(), std::greater<>());
    std::vector<TopicId> list;
    for (const auto& entry : packed) list.push_back(entry.second);
    for (TopicId k : extras[w]) list.push_back(k);
    std::vector<double> scores;
    double t = 0.0;
    for (TopicId k : list) {
      // Scores use the live document counts, totals and word counts. A snapshot topic that this
      // document has drained to zero stays in the list with score 0.
      const double c = (state.alpha[k] + as_double(doc[k])) / (beta_sum + as_double(totals[k]));
      const double score = c * as_double(counts[w][k]);
      scores.push_back(score);
      t = t + score;
    }

    // x is split into three bands: below t picks from the word's list, the next b picks from the
    // document's topics, and the rest picks from the smoothing mass.
    double x = ((s + b) + t) * u;
    TopicId z = 0;
    bool doc_has_topics = false;
    for (uint64_t k = 0; k < num_topics; ++k) doc_has_topics = doc_has_topics || doc[k] > 0;
    // Scores are subtracted until x is no longer positive. x == 0 picks the first entry, and r is
    // clamped so rounding past the end picks the last entry. For example, scores 2, 1, 1 with x =
    // 2.5 leave 0.5 and then -0.5, so r = 1.
    if (x < t && !list.empty()) {
      size_t r = 0;
      if (x > 0) {
        x = x - scores[0];
        while (x > 0) {
          ++r;
          if (r < list.size()) {
            x = x - scores[r];
          } else {
            break;
          }
        }
        r = std::min(r, list.size() - 1);
      }
      z = list[r];
    } else if (doc_has_topics && x - t < b) {
      double y = (x - t) / beta;
      for (uint64_t k = 0; k < num_topics; ++k) {
        if (doc[k] == 0) continue;
        z = static_cast<TopicId>(k);
        y = y - as_double(doc[k]) / (beta_sum + as_double(totals[k]));
        if (!(y > 0)) break;
      }
    } else {
      // In the smoothing band, the same walk runs over all K topics with alpha terms. z defaults
      // to the last topic if y never reaches zero.
      double y = ((x - t) - b) / beta;
      z = static_cast<TopicId>(num_topics - 1);
      for (uint64_t k = 0; k < num_topics; ++k) {
        y = y - state.alpha[k] / (beta_sum + as_double(totals[k]));
        if (!(y > 0)) {
          z = static_cast<TopicId>(k);
          break;
        }
      }
    }

    // Adding the token back under z uses the same subtract-then-add order as the removal.
    s = (s - f(z, totals[z])) + f(z, totals[z] + 1);
    b = (b - g(doc[z], totals[z])) + g(doc[z] + 1, totals[z] + 1);
    doc[z] += 1;
    counts[w][z] += 1;
    totals[z] += 1;
    // A topic the snapshot lacks for this word is appended to extras once. Later tokens of the
    // word in this document then see it after the packed entries.
    if (snapshot[w][z] == 0 &&
        std::find(extras[w].begin(), extras[w].end(), z) == extras[w].end()) {
      extras[w].push_back(z);
    }
    topics[i] = z;
  }
}

// Zeroes the dense counts, then rebuilds them from the assignments. This is the merge after a
// sweep and the first count after initialization.
void recount(ParallelState& state, const Corpus& corpus) {
  for (auto& row : state.word_counts) std::fill(row.begin(), row.end(), 0);
  std::fill(state.topic_totals.begin(), state.topic_totals.end(), 0);
  for (size_t d = 0; d < corpus.documents.size(); ++d) {
    for (size_t i = 0; i < corpus.documents[d].size(); ++i) {
      state.word_counts[corpus.documents[d][i]][state.assignments[d][i]] += 1;
      state.topic_totals[state.assignments[d][i]] += 1;
    }
  }
}

}  // namespace

ParallelState parallel_initialize(const Corpus& corpus, uint64_t num_topics, double alpha_sum,
                                  double beta, uint64_t seed) {
  ParallelState state;
  state.num_topics = num_topics;
  state.num_types = corpus.num_types();
  // Alpha is symmetric; for example, alpha_sum 50 over K = 10 gives 0.5 per topic.
  state.alpha.assign(num_topics, alpha_sum / static_cast<double>(num_topics));
  state.alpha_sum = alpha_sum;
  state.beta = beta;
  state.beta_sum = beta * static_cast<double>(state.num_types);
  state.word_counts.assign(state.num_types, std::vector<uint64_t>(num_topics, 0));
  state.topic_totals.assign(num_topics, 0);
  // Each document gets its own stream, keyed by its index under sweep 0's key, so its initial
  // topics do not depend on other documents' lengths.
  const uint64_t key = stream_key(seed, 0);
  for (size_t d = 0; d < corpus.documents.size(); ++d) {
    RandomSource random(key, d);
    std::vector<TopicId> row;
    for (size_t i = 0; i < corpus.documents[d].size(); ++i) {
      row.push_back(static_cast<TopicId>(random.uniform_below(num_topics)));
    }
    state.assignments.push_back(row);
  }
  recount(state, corpus);
  return state;
}

void parallel_sweep(ParallelState& state, const Corpus& corpus, uint64_t seed, uint64_t sweep) {
  // s0 is computed once, before any document is sampled. Every document starts from this value and
  // from the same snapshot.
  double s0 = 0.0;
  for (uint64_t k = 0; k < state.num_topics; ++k) {
    s0 = s0 + (state.beta * state.alpha[k]) / (state.beta_sum + as_double(state.topic_totals[k]));
  }
  const uint64_t key = stream_key(seed, sweep);
  for (size_t d = 0; d < corpus.documents.size(); ++d) {
    // Empty documents are skipped. A document's stream depends only on key and d, so skipping one
    // does not shift the draws of the others.
    if (corpus.documents[d].empty()) continue;
    RandomSource random(key, d);
    // Counts and totals are passed by value, so each document samples against its own copy of the
    // sweep-start counts. Assignments are written in place, and recount then merges every
    // document's changes.
    sample_document(state, state.word_counts, state.topic_totals, corpus.documents[d],
                    state.assignments[d], random, s0);
  }
  recount(state, corpus);
}

model::TopicModel to_topic_model(const ParallelState& state, const Corpus& corpus) {
  // The 1.0 hyperparameters given to create are overwritten just below.
  model::TopicModel m = model::TopicModel::create(state.num_topics, state.num_types, 1.0, 1.0);
  m.alpha = state.alpha;
  m.alpha_sum = state.alpha_sum;
  m.beta = state.beta;
  m.beta_sum = state.beta_sum;
  for (uint64_t k = 0; k < state.num_topics; ++k) {
    m.topic_totals[k] = static_cast<Count>(state.topic_totals[k]);
  }
  m.word_offsets.assign(1, 0);
  for (uint64_t w = 0; w < state.num_types; ++w) {
    uint64_t frequency = 0;
    std::vector<uint32_t> entries;
    for (uint64_t k = 0; k < state.num_topics; ++k) {
      frequency += state.word_counts[w][k];
      if (state.word_counts[w][k] > 0) {
        // Each entry holds the count above count_shift and the topic in the low bits, so the
        // descending sort orders by count and then by topic id.
        entries.push_back(static_cast<uint32_t>(state.word_counts[w][k] << m.count_shift) |
                          static_cast<uint32_t>(k));
      }
    }
    std::sort(entries.begin(), entries.end(), std::greater<>());
    // Pads each word to min(frequency, K) slots with zero entries. For example, a word seen 3
    // times in 2 topics with K = 5 gets 3 slots, the last one empty.
    entries.resize(std::min(frequency, state.num_topics), 0);
    m.word_topic_counts.insert(m.word_topic_counts.end(), entries.begin(), entries.end());
    // word_offsets has one more element than there are words. Word w's entries lie in
    // [word_offsets[w], word_offsets[w + 1]).
    m.word_offsets.push_back(m.word_topic_counts.size());
  }
  m.doc_offsets.assign(1, 0);
  for (const auto& row : state.assignments) {
    m.topic_assignments.insert(m.topic_assignments.end(), row.begin(), row.end());
    m.doc_offsets.push_back(m.topic_assignments.size());
  }
  (void)corpus;
  return m;
}

ParallelFit train_schedule(const Corpus& corpus, const TrainOptions& options,
                           const std::function<void(ParallelState&, uint64_t)>& sweep_once) {
  const uint64_t num_topics = options.num_topics;
  const double alpha_sum =
      options.alpha_sum ? *options.alpha_sum : static_cast<double>(num_topics);
  ParallelFit fit;
  fit.state = parallel_initialize(corpus, num_topics, alpha_sum, options.beta, options.seed);
  ParallelState& state = fit.state;
  uint64_t sweep = 0;
  // One sweep counter runs on from this phase into sampling, so sweep numbers, and hence stream
  // keys, are never reused within a run.
  for (uint64_t iteration = 1; iteration <= options.iterations; ++iteration) {
    sweep_once(state, ++sweep);
    // Re-estimation follows each sweep past burn_in whose number is a multiple of
    // optimize_interval; for example, burn_in 10 and interval 5 give 15, 20, and so on. Only the
    // four hyperparameters are copied back from the packed form.
    if (options.optimize_interval != 0 && iteration > options.burn_in &&
        iteration % options.optimize_interval == 0) {
      model::TopicModel packed = to_topic_model(state, corpus);
      optimize_alpha(packed, corpus);
      optimize_beta(packed);
      state.alpha = packed.alpha;
      state.alpha_sum = packed.alpha_sum;
      state.beta = packed.beta;
      state.beta_sum = packed.beta_sum;
    }
  }
  const uint64_t num_types = state.num_types;
  const uint64_t num_docs = corpus.documents.size();
  fit.word_topic.assign(num_types * num_topics, 0.0);
  fit.doc_topic.assign(num_docs * num_topics, 0.0);
  // Each sample runs sample_interval more sweeps, then adds the smoothed estimates into running
  // sums. The sums are divided by num_samples at the end.
  for (uint64_t sample = 1; sample <= options.num_samples; ++sample) {
    for (uint64_t i = 0; i < options.sample_interval; ++i) {
      sweep_once(state, ++sweep);
    }
    for (uint64_t w = 0; w < num_types; ++w) {
      for (uint64_t k = 0; k < num_topics; ++k) {
        double& out = fit.word_topic[w * num_topics + k];
        out = ((as_double(state.word_counts[w][k]) + state.beta) /
               (state.beta_sum + as_double(state.topic_totals[k]))) +
              out;
      }
    }
    for (uint64_t d = 0; d < num_docs; ++d) {
      std::vector<uint64_t> counts(num_topics, 0);
      for (TopicId k : state.assignments[d]) counts[k] += 1;
      // The denominator uses the document's length, so a row of doc_topic sums to one for every
      // document, including empty ones.
      const double den = state.alpha_sum + as_double(corpus.documents[d].size());
      for (uint64_t k = 0; k < num_topics; ++k) {
        double& out = fit.doc_topic[d * num_topics + k];
        out = ((state.alpha[k] + as_double(counts[k])) / den) + out;
      }
    }
  }
  const double samples = static_cast<double>(options.num_samples);
  for (double& value : fit.word_topic) value = value / samples;
  for (double& value : fit.doc_topic) value = value / samples;
  return fit;
}

ParallelFit parallel_train(const Corpus& corpus, const TrainOptions& options) {
  // The schedule with parallel_sweep as every sweep, all keyed by options.seed.
  return train_schedule(corpus, options, [&](ParallelState& state, uint64_t sweep) {
    parallel_sweep(state, corpus, options.seed, sweep);
  });
}

}  // namespace korrin::reference
