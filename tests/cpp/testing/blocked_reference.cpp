// Reference code for tests only (see blocked_reference.h); used by
// tests/cpp/blocked_sweep_test.cpp and tests/cpp/blocked_train_test.cpp.
#include "testing/blocked_reference.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "model/random.h"

namespace korrin::reference {
namespace {

// Folds seed and sweep into one 64-bit key: an add, then xor-shift and multiply rounds, all in
// wrapping 64-bit arithmetic. blocked_sweep pairs this key with a per-block index to make each
// block's stream.
uint64_t stream_key(uint64_t seed, uint64_t sweep) {
  uint64_t z = seed + (sweep + 1) * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

double as_double(uint64_t n) { return static_cast<double>(n); }

// min(B - 1, floor(B * mass / total)); 0 when total is 0.
uint64_t part(unsigned __int128 mass, unsigned __int128 total, uint64_t num_parts) {
  if (total == 0) return 0;
  // 128-bit arithmetic keeps B * mass from overflowing. For example, B = 4, mass = 5, total = 10
  // gives 2. The clamp matters when mass reaches total, as happens for items after the last one
  // with weight.
  const unsigned __int128 scaled = num_parts * mass / total;
  return scaled >= num_parts ? num_parts - 1 : static_cast<uint64_t>(scaled);
}

}  // namespace

// Words fall into contiguous slices by cumulative weight, and documents into contiguous stripes by
// cumulative token count. Each item's part comes from the mass before it, not including its own.
BlockedLayout blocked_layout(const Corpus& corpus, const ParallelState& state,
                             uint64_t num_blocks) {
  const uint64_t total = corpus.total_tokens();
  // Counts how often each word occurs in the whole corpus.
  std::vector<uint64_t> frequency(corpus.num_types(), 0);
  for (const auto& doc : corpus.documents) {
    for (WordId w : doc) frequency[w] += 1;
  }
  // c = floor(sqrt(16 K)), counted up.
  uint64_t fixed = 0;
  while ((fixed + 1) * (fixed + 1) <= 16 * state.num_topics) ++fixed;
  // A word's weight is its frequency times (fixed + the number of topics holding it). With K = 4,
  // fixed = 8, so a word seen 10 times in 3 topics weighs 10 * 11 = 110.
  std::vector<unsigned __int128> weight;
  unsigned __int128 total_weight = 0;
  for (uint64_t w = 0; w < corpus.num_types(); ++w) {
    uint64_t topics = 0;
    for (uint64_t n : state.word_counts[w]) topics += n > 0 ? 1 : 0;
    weight.push_back(static_cast<unsigned __int128>(frequency[w]) * (fixed + topics));
    total_weight += weight.back();
  }
  BlockedLayout layout;
  unsigned __int128 mass = 0;
  for (uint64_t w = 0; w < corpus.num_types(); ++w) {
    // Weights 110, 50 and 40 (total 200) with B = 2 give slices 0, 1 and 1, from masses 0, 110 and
    // 160.
    layout.word_slice.push_back(part(mass, total_weight, num_blocks));
    mass += weight[w];
  }
  mass = 0;
  for (const auto& doc : corpus.documents) {
    // Empty documents add no mass, so each takes the stripe of the token prefix it sits at.
    layout.doc_stripe.push_back(part(mass, total, num_blocks));
    mass += doc.size();
  }
  return layout;
}

void blocked_sweep(ParallelState& state, const Corpus& corpus, uint64_t num_blocks,
                   uint64_t seed, uint64_t sweep, std::vector<double>* draws) {
  const uint64_t num_topics = state.num_topics;
  const double beta = state.beta;
  const double beta_sum = state.beta_sum;
  // The layout comes from the counts at the start of the sweep and is kept for all of its rounds.
  const BlockedLayout layout = blocked_layout(corpus, state, num_blocks);
  const uint64_t key = stream_key(seed, sweep);
  // Prefix sums of document lengths give each token's corpus position, which is used to index
  // draws.
  std::vector<uint64_t> doc_offsets(1, 0);
  for (const auto& doc : corpus.documents) doc_offsets.push_back(doc_offsets.back() + doc.size());
  if (draws != nullptr) draws->assign(doc_offsets.back(), 0.0);

  // In round r, stripe s works on slice (s + r) mod B, so no two blocks of a round share a stripe
  // or a slice. Over B rounds every stripe meets every slice once, so each token is resampled
  // exactly once per sweep. For B = 3 and round 1, the pairs are 2→0, 1→2 and 0→1.
  for (uint64_t round = 0; round < num_blocks; ++round) {
    // The round's frozen totals and the tables built from them.
    const std::vector<uint64_t> frozen = state.topic_totals;
    std::vector<double> q(num_topics);
    std::vector<double> prefix(num_topics);
    double cumulative = 0.0;
    for (uint64_t k = 0; k < num_topics; ++k) {
      // q[k] = 1 / (beta_sum + n_k) uses the frozen totals. prefix accumulates alpha_k * q_k, and
      // s = beta times that sum is the smoothing mass.
      q[k] = 1.0 / (beta_sum + as_double(frozen[k]));
      cumulative = cumulative + state.alpha[k] * q[k];
      prefix[k] = cumulative;
    }
    const double s = beta * cumulative;
    std::vector<int64_t> changes(num_topics, 0);

    // The stream is keyed by block identity (stripe * B + slice), not by visiting order, so the
    // draws do not depend on the order in which blocks run.
    for (uint64_t stripe = num_blocks; stripe-- > 0;) {
      const uint64_t slice = (stripe + round) % num_blocks;
      RandomSource random(key, stripe * num_blocks + slice);
      for (size_t d = 0; d < corpus.num_docs(); ++d) {
        if (layout.doc_stripe[d] != stripe) continue;
        const std::vector<WordId>& words = corpus.documents[d];
        std::vector<TopicId>& topics = state.assignments[d];
        std::vector<size_t> block;
        // The block holds the positions of this document's tokens whose word is in the slice.
        // Document topic counts are recounted from all its assignments, including changes from
        // earlier blocks.
        for (size_t i = 0; i < words.size(); ++i) {
          if (layout.word_slice[words[i]] == slice) block.push_back(i);
        }
        if (block.empty()) continue;
        std::vector<uint64_t> doc(num_topics, 0);
        for (TopicId k : topics) doc[k] += 1;
        // e accumulates n_dk * q_k over the document's topics, the document-side mass.
        double e = 0.0;
        for (uint64_t k = 0; k < num_topics; ++k) {
          if (doc[k] > 0) e = e + as_double(doc[k]) * q[k];
        }

        for (size_t i : block) {
          const WordId w = words[i];
          const TopicId old_topic = topics[i];
          // One uniform value is drawn per token, before the token is removed.
          const double u = random.uniform_unit();

          // Subtracting the old term and then adding the new one fixes the order of floating-point
          // operations, so the bits of e are reproducible.
          e = (e - as_double(doc[old_topic]) * q[old_topic]) +
              as_double(doc[old_topic] - 1) * q[old_topic];
          doc[old_topic] -= 1;
          state.word_counts[w][old_topic] -= 1;
          changes[old_topic] -= 1;

          // The word's nonzero topic counts are sorted by count and then by topic, both
          // descending, so ties go to the larger topic id first.
          std::vector<std::pair<uint64_t, TopicId>> packed;  // (count, topic)
          for (uint64_t k = 0; k < num_topics; ++k) {
            if (state.word_counts[w][k] > 0) {
              packed.emplace_back(state.word_counts[w][k], static_cast<TopicId>(k));
            }
          }
          std::sort(packed.begin(), packed.end(), std::greater<>());
          std::vector<double> scores;
          // Scores are summed into four lanes by position mod 4 and combined as (l0 + l1) + (l2 +
          // l3). This fixed addition order pins the exact bits of t.
          double lane[4] = {0.0, 0.0, 0.0, 0.0};
          for (size_t p = 0; p < packed.size(); ++p) {
            const TopicId k = packed[p].second;
            const double c = (state.alpha[k] + as_double(doc[k])) * q[k];
            scores.push_back(c * as_double(packed[p].first));
            lane[p % 4] = lane[p % 4] + scores.back();
          }
          const double t = (lane[0] + lane[1]) + (lane[2] + lane[3]);

          // x is scaled over the total mass and falls in one of three buckets: the word term [0,
          // t), the document term of width beta * e, or the smoothing rest.
          double x = ((s + beta * e) + t) * u;
          if (draws != nullptr) (*draws)[doc_offsets[d] + i] = x;
          bool has_topics = false;
          for (uint64_t k = 0; k < num_topics; ++k) has_topics = has_topics || doc[k] > 0;
          TopicId z = 0;
          // Scores are subtracted until x is no longer positive. x == 0 picks the first entry, and
          // r is clamped to the last entry if rounding leaves x positive at the end.
          if (x < t) {
            size_t r = 0;
            if (x > 0) {
              x = x - scores[0];
              while (x > 0) {
                ++r;
                if (r < scores.size()) {
                  x = x - scores[r];
                } else {
                  break;
                }
              }
              r = std::min(r, scores.size() - 1);
            }
            z = packed[r].second;
          } else if (has_topics && x - t < beta * e) {
            double y = (x - t) / beta;
            for (uint64_t k = 0; k < num_topics; ++k) {
              if (doc[k] == 0) continue;
              z = static_cast<TopicId>(k);
              y = y - as_double(doc[k]) * q[k];
              if (!(y > 0)) break;
            }
          } else {
            // This picks the first k whose smoothing prefix exceeds y, falling back to K - 1 when
            // rounding puts y past the end.
            const double y = ((x - t) - beta * e) / beta;
            z = static_cast<TopicId>(num_topics - 1);
            for (uint64_t k = 0; k < num_topics; ++k) {
              if (y < prefix[k]) {
                z = static_cast<TopicId>(k);
                break;
              }
            }
          }

          // Adds the token to z, with the same subtract-then-add order used when removing it.
          e = (e - as_double(doc[z]) * q[z]) + as_double(doc[z] + 1) * q[z];
          doc[z] += 1;
          state.word_counts[w][z] += 1;
          changes[z] += 1;
          topics[i] = z;
        }
      }
    }
    // Net changes, which may be negative, are applied to the frozen totals only after every block
    // of the round has run.
    for (uint64_t k = 0; k < num_topics; ++k) {
      state.topic_totals[k] = static_cast<uint64_t>(static_cast<int64_t>(frozen[k]) + changes[k]);
    }
  }
}

// Runs the training schedule with this blocked sweep as the per-sweep step, and with the seed
// taken from the options.
ParallelFit blocked_train(const Corpus& corpus, const TrainOptions& options,
                          uint64_t num_blocks) {
  return train_schedule(corpus, options, [&](ParallelState& state, uint64_t sweep) {
    blocked_sweep(state, corpus, num_blocks, options.seed, sweep);
  });
}

}  // namespace korrin::reference
