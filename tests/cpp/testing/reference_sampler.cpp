// Reference code for tests only (see reference_sampler.h); used by
// tests/cpp/sweep_test.cpp and tests/cpp/topic_model_test.cpp.
#include "testing/reference_sampler.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace korrin::reference {

SamplerState create(uint64_t num_topics, uint64_t num_types, double alpha_sum,
                    double beta) {
  SamplerState state;
  const double a = alpha_sum / static_cast<double>(num_topics);
  state.alpha.assign(num_topics, a);
  state.alpha_sum = alpha_sum;
  state.beta = beta;
  state.beta_sum = beta * static_cast<double>(num_types);
  state.num_topics = num_topics;
  state.num_types = num_types;
  // Next power of two of K, minus one, by doubling.
  uint32_t mask = 0;
  if (num_topics > 1) {
    uint64_t power = 1;
    while (power < num_topics) power *= 2;
    mask = static_cast<uint32_t>(power - 1);
  }
  state.topic_mask = mask;
  // count_shift is the number of bits in mask, so an entry is count << shift | topic. For example,
  // K = 5 gives mask 7 and shift 3, and K = 1 gives mask 0 and shift 0.
  uint32_t bits = 0;
  for (uint32_t v = mask; v != 0; v >>= 1) bits += v & 1;
  state.count_shift = bits;
  state.topic_totals.assign(num_topics, 0);
  return state;
}

void initialize(SamplerState& state, const Corpus& corpus, RandomSource& random) {
  std::vector<uint64_t> frequency(state.num_types, 0);
  for (const auto& doc : corpus.documents) {
    for (WordId w : doc) frequency[w] += 1;
  }
  state.word_topic_counts.clear();
  for (uint64_t w = 0; w < state.num_types; ++w) {
    // Each word starts with min(frequency, K) empty slots, because a word cannot hold more
    // distinct topics than it has tokens or than there are topics.
    state.word_topic_counts.emplace_back(std::min(frequency[w], state.num_topics), 0u);
  }
  state.topic_assignments.clear();
  // All topics are drawn in document order before any counting, so the stream use does not depend
  // on the word rows.
  for (const auto& doc : corpus.documents) {
    std::vector<uint32_t> row;
    for (size_t i = 0; i < doc.size(); ++i) {
      row.push_back(static_cast<uint32_t>(random.uniform_below(state.num_topics)));
    }
    state.topic_assignments.push_back(row);
  }
  for (size_t d = 0; d < corpus.documents.size(); ++d) {
    for (size_t i = 0; i < corpus.documents[d].size(); ++i) {
      const WordId w = corpus.documents[d][i];
      const uint32_t t = state.topic_assignments[d][i];
      state.topic_totals[t] += 1;
      std::vector<uint32_t>& a = state.word_topic_counts[w];
      size_t pos = 0;
      while (pos < a.size() && a[pos] != 0 && (a[pos] & state.topic_mask) != t) ++pos;
      if (pos == a.size()) a.push_back(0);
      a[pos] = ((a[pos] >> state.count_shift) + 1) << state.count_shift | t;
      // The incremented entry bubbles toward the front to keep the row sorted descending.
      while (pos > 0 && a[pos] > a[pos - 1]) {
        std::swap(a[pos], a[pos - 1]);
        --pos;
      }
    }
  }
}

void run_iteration(SamplerState& state, const Corpus& corpus, RandomSource& random,
                   std::vector<double>* draws) {
  const uint64_t K = state.num_topics;
  const double beta = state.beta;
  const double beta_sum = state.beta_sum;
  const std::vector<double>& alpha = state.alpha;
  std::vector<uint32_t>& totals = state.topic_totals;
  const uint32_t mask = state.topic_mask;
  const uint32_t shift = state.count_shift;

  // c[k] is the factor applied to a listed word count of topic k. It is
  // alpha[k]/(beta_sum+totals[k]) for topics outside the current document, and it includes n_d[k]
  // while the document is being sampled.
  std::vector<double> c(K);
  double s = 0.0;
  for (uint64_t k = 0; k < K; ++k) {
    const double den = beta_sum + static_cast<double>(totals[k]);
    s = s + (beta * alpha[k]) / den;
    c[k] = alpha[k] / den;
  }
  std::vector<uint32_t> n_d(K);
  std::vector<uint32_t> doc_topics(K);
  std::vector<uint64_t> positions(K);
  std::vector<double> scores(K);

  for (size_t d = 0; d < corpus.documents.size(); ++d) {
    const std::vector<WordId>& doc = corpus.documents[d];
    if (doc.empty()) continue;
    std::vector<uint32_t>& z_row = state.topic_assignments[d];
    std::fill(n_d.begin(), n_d.end(), 0u);
    for (uint32_t k : z_row) n_d[k] += 1;
    // The first m entries of doc_topics are the document's topics with nonzero counts, in
    // ascending order.
    uint64_t m = 0;
    for (uint64_t k = 0; k < K; ++k) {
      if (n_d[k] > 0) doc_topics[m++] = static_cast<uint32_t>(k);
    }
    double b = 0.0;
    for (uint64_t i = 0; i < m; ++i) {
      const uint32_t k = doc_topics[i];
      const double den = beta_sum + static_cast<double>(totals[k]);
      b = b + (beta * static_cast<double>(n_d[k])) / den;
      c[k] = (alpha[k] + static_cast<double>(n_d[k])) / den;
    }

    for (size_t i = 0; i < doc.size(); ++i) {
      const WordId w = doc[i];
      const uint32_t o = z_row[i];
      // A
      const uint32_t D_o = n_d[o];
      n_d[o] = D_o - 1;
      // When the old topic's count reaches zero, it is removed from doc_topics and the remaining
      // order is kept.
      if (n_d[o] == 0) {
        uint64_t at = 0;
        while (doc_topics[at] != o) ++at;
        for (uint64_t q = at; q + 1 < m; ++q) doc_topics[q] = doc_topics[q + 1];
        m -= 1;
      }
      // B
      const uint32_t N_o = totals[o];
      totals[o] = N_o - 1;
      // C
      c[o] = (alpha[o] + static_cast<double>(D_o - 1)) /
             (beta_sum + static_cast<double>(N_o - 1));
      // D
      std::vector<uint32_t>& A = state.word_topic_counts[w];
      const uint64_t R = A.size();
      double t = 0.0;
      uint64_t j = 0;
      uint64_t p = 0;
      bool removed = false;
      // Walks the word's row up to its first empty slot. The old topic's entry is decremented once
      // and sunk to restore descending order. The continue leaves p unchanged because another
      // entry now sits there. Every other entry is scored and its position recorded.
      while (p < R) {
        const uint32_t e = A[p];
        if (e == 0) break;
        if (!removed && (e & mask) == o) {
          if ((e >> shift) == 1) {
            A[p] = 0;
          } else {
            A[p] = (((e >> shift) - 1) << shift) | o;
          }
          uint64_t q = p;
          while (q + 1 < R && A[q] < A[q + 1]) {
            std::swap(A[q], A[q + 1]);
            q += 1;
          }
          removed = true;
          continue;
        }
        const uint32_t k = e & mask;
        const uint32_t cnt = e >> shift;
        const double score = c[k] * static_cast<double>(cnt);
        positions[j] = p;
        scores[j] = score;
        t = t + score;
        j += 1;
        p += 1;
      }
      // E
      const double u = random.uniform_unit();
      // F
      s = (s - (beta * alpha[o]) / (beta_sum + static_cast<double>(N_o))) +
          (beta * alpha[o]) / (beta_sum + static_cast<double>(N_o - 1));
      b = (b - (beta * static_cast<double>(D_o)) / (beta_sum + static_cast<double>(N_o))) +
          (beta * static_cast<double>(D_o - 1)) / (beta_sum + static_cast<double>(N_o - 1));
      // G
      double x = ((s + b) + t) * u;
      // The draw is recorded before any selection, so it can be compared token by token with other
      // code.
      if (draws != nullptr) draws->push_back(x);
      // H (a part with nothing listed in it is never chosen)
      uint32_t z;
      uint64_t P;
      // With no scored entries the list band is skipped, even when x < t.
      if (x < t && j > 0) {
        uint64_t r = 0;
        if (x > 0 && j > 0) {
          x = x - scores[0];
          while (x > 0) {
            r += 1;
            if (r < j) {
              x = x - scores[r];
            } else {
              break;
            }
          }
          r = std::min(r, j - 1);
        }
        P = positions[r];
        z = A[P] & mask;
        A[P] = (((A[P] >> shift) + 1) << shift) | z;
      } else {
        // The document band is used only when the document still holds some topic. If y stays
        // positive, z defaults to its last topic.
        if (m > 0 && x - t < b) {
          double y = (x - t) / beta;
          z = doc_topics[m - 1];
          for (uint64_t idx = 0; idx < m; ++idx) {
            const uint32_t k = doc_topics[idx];
            y = y - static_cast<double>(n_d[k]) / (beta_sum + static_cast<double>(totals[k]));
            if (!(y > 0)) {
              z = k;
              break;
            }
          }
        } else {
          double y = ((x - t) - b) / beta;
          z = static_cast<uint32_t>(K - 1);
          for (uint64_t k = 0; k < K; ++k) {
            y = y - alpha[k] / (beta_sum + static_cast<double>(totals[k]));
            if (!(y > 0)) {
              z = static_cast<uint32_t>(k);
              break;
            }
          }
        }
        // Finds z's existing slot or the first empty one, growing the row when neither exists.
        P = 0;
        while (P < R && A[P] != 0 && (A[P] & mask) != z) ++P;
        if (P == R) A.push_back(0);
        A[P] = (((A[P] >> shift) + 1) << shift) | z;
      }
      // I
      while (P > 0 && A[P] > A[P - 1]) {
        // Each swap moves the incremented entry one place toward the front until the row is
        // descending again.
        std::swap(A[P], A[P - 1]);
        P -= 1;
      }
      z_row[i] = z;
      // J
      const uint32_t D_z = n_d[z];
      const uint32_t N_z = totals[z];
      n_d[z] = D_z + 1;
      // A topic new to the document is inserted into doc_topics at its ascending position.
      if (D_z == 0) {
        uint64_t at = 0;
        while (at < m && doc_topics[at] < z) ++at;
        for (uint64_t q = m; q > at; --q) doc_topics[q] = doc_topics[q - 1];
        doc_topics[at] = z;
        m += 1;
      }
      totals[z] = N_z + 1;
      s = (s - (beta * alpha[z]) / (beta_sum + static_cast<double>(N_z))) +
          (beta * alpha[z]) / (beta_sum + static_cast<double>(N_z + 1));
      b = (b - (beta * static_cast<double>(D_z)) / (beta_sum + static_cast<double>(N_z))) +
          (beta * static_cast<double>(D_z + 1)) / (beta_sum + static_cast<double>(N_z + 1));
      c[z] = (alpha[z] + static_cast<double>(D_z + 1)) /
             (beta_sum + static_cast<double>(N_z + 1));
    }
    // After the document is done, c for its topics returns to the outside-document form for the
    // next document. s carries across documents, while b is rebuilt per document.
    for (uint64_t idx = 0; idx < m; ++idx) {
      const uint32_t k = doc_topics[idx];
      c[k] = alpha[k] / (beta_sum + static_cast<double>(totals[k]));
    }
  }
}

}  // namespace korrin::reference
