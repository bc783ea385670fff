// Covered by tests/cpp/sweep_test.cpp (against tests/cpp/reference/).
#include "sampler/sweep.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "corpus/error.h"

namespace korrin {

SweepScratch::SweepScratch(uint64_t num_topics) {
  arrays_.coefficients.resize(num_topics);
  arrays_.scores.resize(num_topics);
  arrays_.smoothing_terms.resize(num_topics);
  arrays_.document_terms.resize(num_topics);
  arrays_.smoothing_up.resize(num_topics);
  arrays_.document_up.resize(num_topics);
  arrays_.coefficients_up.resize(num_topics);
  arrays_.doc_counts.assign(num_topics, 0);
  arrays_.doc_topics.resize(num_topics);
}

uint64_t SweepScratch::bytes() const {
  return num_topics() * (7 * sizeof(double) + sizeof(Count) + sizeof(TopicId));
}

// Exactness notes.  Every quotient kept in an array below is recomputed
// whenever one of its operands changes, from the same operands in the same
// order, so it has the bits the written formula would produce where it is
// read:
//   smoothing_terms[k] = (beta * alpha_k) / (beta_sum + n_k) for every k; n_k
//     changes only for the removed and the chosen topic of a token.
//   document_terms[k] = (beta * n_dk) / (beta_sum + n_k) for the topics of the
//     current document; inside a document n_k and n_dk change together.
//   coefficients[k] = c_k, as the sampler defines it.
//   smoothing_up, document_up, coefficients_up[k]: the same three quotients
//     with n_k + 1 and n_dk + 1 (n_dk = 0 outside the document), the values
//     a token moving into topic k produces.  After a removal from k the old
//     current values are exactly these (same operands), so they are moved,
//     not recomputed.
// A word's scan scores every slot from 0 up to its first empty slot (the
// removed token's entry is rescored at its position after sinking), so the
// scored position of score j is j itself and no position list is kept.
namespace {

constexpr size_t kPrefetchDistance = 8;  // tokens

// The sweep; kRecord (tests only) appends every token's scaled draw
// x = ((s + b) + t) * u to *draws, which pins down the bits of all three
// masses.  The production instantiation carries no trace of it.
template <bool kRecord>
void sweep(model::TopicModel& state, const Corpus& corpus, RandomSource& random,
           SweepScratch::Arrays& scratch, std::vector<double>* draws) {
  const uint64_t num_topics = state.num_topics;
  KORRIN_CHECK(scratch.coefficients.size() == num_topics);
  KORRIN_CHECK(state.num_docs() == corpus.documents.size());
  KORRIN_CHECK(state.word_offsets.size() == state.num_types + 1);

  const double beta = state.beta;
  const double beta_sum = state.beta_sum;
  const double* const alpha = state.alpha.data();
  Count* const totals = state.topic_totals.data();
  const uint32_t mask = state.topic_mask;
  const uint32_t shift = state.count_shift;
  uint32_t* const arena = state.word_topic_counts.data();
  const uint64_t* const word_offsets = state.word_offsets.data();

  double* const coefficients = scratch.coefficients.data();
  double* const scores = scratch.scores.data();
  double* const smoothing_terms = scratch.smoothing_terms.data();
  double* const document_terms = scratch.document_terms.data();
  double* const smoothing_up = scratch.smoothing_up.data();
  double* const document_up = scratch.document_up.data();
  double* const coefficients_up = scratch.coefficients_up.data();
  Count* const doc_counts = scratch.doc_counts.data();
  TopicId* const doc_topics = scratch.doc_topics.data();
  std::fill_n(doc_counts, num_topics, 0);

  // With positive finite priors, beta * 0 / (beta_sum + n) is exactly +0.0.
  const bool positive_priors =
      beta > 0 && beta < std::numeric_limits<double>::infinity() && beta_sum > 0;

  double s = 0.0;
  for (uint64_t k = 0; k < num_topics; ++k) {
    const double den = beta_sum + static_cast<double>(totals[k]);
    smoothing_terms[k] = (beta * alpha[k]) / den;
    s = s + smoothing_terms[k];
    coefficients[k] = alpha[k] / den;
    const double den_up = beta_sum + static_cast<double>(totals[k] + 1);
    smoothing_up[k] = (beta * alpha[k]) / den_up;
    document_up[k] = (beta * static_cast<double>(Count{1})) / den_up;
    coefficients_up[k] = (alpha[k] + static_cast<double>(Count{1})) / den_up;
  }

  const uint64_t num_documents = corpus.documents.size();
  for (uint64_t d = 0; d < num_documents; ++d) {
    const std::vector<WordId>& words = corpus.documents[d];
    const size_t length = words.size();
    if (length == 0) continue;
    KORRIN_CHECK(state.doc_offsets[d + 1] - state.doc_offsets[d] == length);
    TopicId* const assigned = state.topic_assignments.data() + state.doc_offsets[d];

    // The document's counts and its sorted list of present topics: by a scan
    // of all K counts when K is small next to the document, else by sorting
    // the topics met.
    uint64_t m = 0;
    if (num_topics <= 2 * length) {
      for (size_t i = 0; i < length; ++i) {
        KORRIN_DCHECK(assigned[i] < num_topics);
        ++doc_counts[assigned[i]];
      }
      for (uint64_t k = 0; k < num_topics; ++k) {
        if (doc_counts[k] != 0) doc_topics[m++] = static_cast<TopicId>(k);
      }
    } else {
      for (size_t i = 0; i < length; ++i) {
        const TopicId k = assigned[i];
        KORRIN_DCHECK(k < num_topics);
        if (doc_counts[k]++ == 0) doc_topics[m++] = k;
      }
      std::sort(doc_topics, doc_topics + m);
    }

    double b = 0.0;
    for (uint64_t idx = 0; idx < m; ++idx) {
      const TopicId k = doc_topics[idx];
      const double den = beta_sum + static_cast<double>(totals[k]);
      document_terms[k] = (beta * static_cast<double>(doc_counts[k])) / den;
      b = b + document_terms[k];
      coefficients[k] = (alpha[k] + static_cast<double>(doc_counts[k])) / den;
      const double den_up = beta_sum + static_cast<double>(totals[k] + 1);
      document_up[k] = (beta * static_cast<double>(doc_counts[k] + 1)) / den_up;
      coefficients_up[k] = (alpha[k] + static_cast<double>(doc_counts[k] + 1)) / den_up;
    }

    for (size_t i = 0; i < length; ++i) {
      // The words of coming tokens are known: fetch the offsets of the word
      // kPrefetchDistance tokens ahead, and the packed array of the word half
      // as far ahead (its offset fetched earlier).  Token order is random
      // across the arena, so this hides most of the memory latency.
      if (i + kPrefetchDistance < length) {
        __builtin_prefetch(word_offsets + words[i + kPrefetchDistance]);
      }
      if (i + kPrefetchDistance / 2 < length) {
        __builtin_prefetch(arena + word_offsets[words[i + kPrefetchDistance / 2]]);
      }
      const WordId w = words[i];
      const TopicId old_topic = assigned[i];

      // A. Remove from the document.
      const Count doc_old = doc_counts[old_topic];
      doc_counts[old_topic] = doc_old - 1;
      if (doc_old - 1 == 0) {
        uint64_t at = 0;
        while (doc_topics[at] != old_topic) ++at;
        for (; at + 1 < m; ++at) doc_topics[at] = doc_topics[at + 1];
        --m;
      }
      // B. Remove from the topic.
      const Count total_old = totals[old_topic];
      totals[old_topic] = total_old - 1;
      const double den_removed = beta_sum + static_cast<double>(total_old - 1);
      // C.  The coefficient before the removal is the one a later return of
      // the token to this topic will need.
      coefficients_up[old_topic] = coefficients[old_topic];
      coefficients[old_topic] =
          (alpha[old_topic] + static_cast<double>(doc_old - 1)) / den_removed;

      // D. Scan the word: score its entries up to the old topic's, remove the
      // token there, then score the rest.
      uint32_t* const entries = arena + word_offsets[w];
      const uint64_t num_slots = word_offsets[w + 1] - word_offsets[w];
      double t = 0.0;
      uint64_t p = 0;
      for (;;) {
        KORRIN_CHECK(p < num_slots);
        const uint32_t e = entries[p];
        KORRIN_CHECK(e != 0);
        if ((e & mask) == old_topic) break;
        const double score = coefficients[e & mask] * static_cast<double>(e >> shift);
        scores[p] = score;
        t = t + score;
        ++p;
      }
      {
        const uint32_t e = entries[p];
        entries[p] = (e >> shift) == 1 ? 0 : (((e >> shift) - 1) << shift) | old_topic;
        for (uint64_t q = p; q + 1 < num_slots && entries[q] < entries[q + 1]; ++q) {
          std::swap(entries[q], entries[q + 1]);
        }
      }
      for (; p < num_slots; ++p) {
        const uint32_t e = entries[p];
        if (e == 0) break;
        const double score = coefficients[e & mask] * static_cast<double>(e >> shift);
        scores[p] = score;
        t = t + score;
      }
      const uint64_t num_scores = p;

      // E.
      const double u = random.uniform_unit();

      // F. The masses lose the token.
      {
        const double smoothing_removed = (beta * alpha[old_topic]) / den_removed;
        s = (s - smoothing_terms[old_topic]) + smoothing_removed;
        smoothing_up[old_topic] = smoothing_terms[old_topic];
        smoothing_terms[old_topic] = smoothing_removed;
        const double document_removed =
            (beta * static_cast<double>(doc_old - 1)) / den_removed;
        b = (b - document_terms[old_topic]) + document_removed;
        document_up[old_topic] = document_terms[old_topic];
        document_terms[old_topic] = document_removed;
      }

      // G.
      double x = ((s + b) + t) * u;
      if constexpr (kRecord) draws->push_back(x);

      // H. Choose the new topic.  A part with nothing listed in it (no scored
      // slot, no document topic) holds no weight and is never chosen; with
      // finite positive hyperparameters the draw cannot land there anyway.
      TopicId new_topic;
      uint64_t slot;
      if (x < t && num_scores > 0) {
        uint64_t r = 0;
        if (x > 0) {
          x = x - scores[0];
          while (x > 0) {
            ++r;
            if (r < num_scores) {
              x = x - scores[r];
            } else {
              break;
            }
          }
          r = std::min(r, num_scores - 1);
        }
        slot = r;
        new_topic = entries[slot] & mask;
        entries[slot] = (((entries[slot] >> shift) + 1) << shift) | new_topic;
      } else {
        if (m > 0 && x - t < b) {
          double y = (x - t) / beta;
          new_topic = doc_topics[m - 1];
          for (uint64_t idx = 0; idx < m; ++idx) {
            const TopicId k = doc_topics[idx];
            y = y - static_cast<double>(doc_counts[k]) /
                        (beta_sum + static_cast<double>(totals[k]));
            if (!(y > 0)) {
              new_topic = k;
              break;
            }
          }
        } else {
          double y = ((x - t) - b) / beta;
          new_topic = static_cast<TopicId>(num_topics - 1);
          for (uint64_t k = 0; k < num_topics; ++k) {
            y = y - alpha[k] / (beta_sum + static_cast<double>(totals[k]));
            if (!(y > 0)) {
              new_topic = static_cast<TopicId>(k);
              break;
            }
          }
        }
        // Record the token in the word: the slots before num_scores hold other
        // topics' entries or the chosen topic's, and the slot after them is
        // empty, so the search never passes num_scores.
        slot = 0;
        while (slot < num_scores && (entries[slot] & mask) != new_topic) ++slot;
        KORRIN_CHECK(slot < num_slots);
        entries[slot] = (((entries[slot] >> shift) + 1) << shift) | new_topic;
      }

      // I. Restore the order of the word's array.
      while (slot > 0 && entries[slot] > entries[slot - 1]) {
        std::swap(entries[slot], entries[slot - 1]);
        --slot;
      }
      assigned[i] = new_topic;

      // J. Add to the document and the topic.
      const Count doc_new = doc_counts[new_topic];
      const Count total_new = totals[new_topic];
      doc_counts[new_topic] = doc_new + 1;
      if (doc_new == 0) {
        uint64_t at = m;
        for (; at > 0 && doc_topics[at - 1] > new_topic; --at) doc_topics[at] = doc_topics[at - 1];
        doc_topics[at] = new_topic;
        ++m;
      }
      totals[new_topic] = total_new + 1;
      {
        // The terms after the addition were computed when n_z last changed
        // (the *_up arrays), so no division waits for the choice of z; the
        // next step's terms are computed here, off that path.
        const double smoothing_added = smoothing_up[new_topic];
        s = (s - smoothing_terms[new_topic]) + smoothing_added;
        smoothing_terms[new_topic] = smoothing_added;
        // A topic new to the document has no current document term; its old
        // term is the written formula with n_dz = 0.
        const double document_before =
            doc_new != 0 ? document_terms[new_topic]
            : positive_priors
                ? 0.0
                : (beta * 0.0) / (beta_sum + static_cast<double>(total_new));
        const double document_added = document_up[new_topic];
        b = (b - document_before) + document_added;
        document_terms[new_topic] = document_added;
        coefficients[new_topic] = coefficients_up[new_topic];

        const double den_up = beta_sum + static_cast<double>(total_new + 2);
        smoothing_up[new_topic] = (beta * alpha[new_topic]) / den_up;
        document_up[new_topic] = (beta * static_cast<double>(doc_new + 2)) / den_up;
        coefficients_up[new_topic] =
            (alpha[new_topic] + static_cast<double>(doc_new + 2)) / den_up;
      }
    }

    // Leave the document: coefficients back to alpha_k / (beta_sum + n_k) and
    // the document counts back to zero for the next document.
    for (uint64_t idx = 0; idx < m; ++idx) {
      const TopicId k = doc_topics[idx];
      coefficients[k] = alpha[k] / (beta_sum + static_cast<double>(totals[k]));
      doc_counts[k] = 0;
      const double den_up = beta_sum + static_cast<double>(totals[k] + 1);
      document_up[k] = (beta * static_cast<double>(Count{1})) / den_up;
      coefficients_up[k] = (alpha[k] + static_cast<double>(Count{1})) / den_up;
    }
  }
}

}  // namespace

void run_iteration(model::TopicModel& state, const Corpus& corpus,
                   RandomSource& random, SweepScratch& scratch) {
  sweep<false>(state, corpus, random, scratch.arrays_, nullptr);
}

void run_iteration_recording(model::TopicModel& state, const Corpus& corpus,
                             RandomSource& random, SweepScratch& scratch,
                             std::vector<double>& draws) {
  sweep<true>(state, corpus, random, scratch.arrays_, &draws);
}

void run_iteration(model::TopicModel& state, const Corpus& corpus,
                   RandomSource& random) {
  SweepScratch scratch(state.num_topics);
  run_iteration(state, corpus, random, scratch);
}

}  // namespace korrin
