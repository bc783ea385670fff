// Covered by tests/cpp/sweep_test.cpp (against tests/cpp/reference/).
#include "sampler/sweep.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/error.h"

namespace korrin {

SweepScratch::SweepScratch(uint64_t num_topics) {
  arrays_.coefficients.resize(num_topics);
  arrays_.scores.resize(num_topics);
  arrays_.terms.resize(num_topics);
  arrays_.smoothing_quotients.resize(num_topics);
  arrays_.stale_topics.resize(num_topics + 1);
  arrays_.stale_marks.assign(num_topics, 0);
  arrays_.doc_counts.assign(num_topics, 0);
  arrays_.doc_topic_bits.assign((num_topics + 63) / 64, 0);
}

uint64_t SweepScratch::bytes() const {
  const uint64_t k = num_topics();
  return k * (sizeof(TopicTerms) + 3 * sizeof(double) + sizeof(TopicId) + sizeof(uint8_t) +
              sizeof(Count)) +
         sizeof(TopicId) + arrays_.doc_topic_bits.size() * sizeof(uint64_t);
}

// Exactness notes.  Every quotient kept in an array below is recomputed
// whenever one of its operands changes, from the same operands in the same
// order, so it has the bits the written formula would produce where it is
// read:
//   terms[k].smoothing = (beta * alpha_k) / (beta_sum + n_k) for every k; n_k
//     changes only for the removed and the chosen topic of a token.
//   terms[k].document = (beta * n_dk) / (beta_sum + n_k) for the topics of
//     the current document; inside a document n_k and n_dk change together.
//   terms[k].beta_alpha = beta * alpha_k, the product every smoothing term
//     divides; terms[k].alpha = alpha_k.  Both are set at the start of each
//     sweep, since re-estimation may change alpha and beta between sweeps.
//   coefficients[k] = c_k, as the sampler defines it.
//   terms[k].smoothing_up, .document_up, .coefficient_up: the same three quotients
//     with n_k + 1 and n_dk + 1 (n_dk = 0 outside the document), the values
//     a token moving into topic k produces.  After a removal from k the old
//     current values are exactly these (same operands), so they are moved,
//     not recomputed.  A token that returns to its old topic restores every
//     operand, so the values moved aside at its removal are put back.
//   smoothing_quotients[k] = alpha_k / (beta_sum + n_k), the smoothing walk's
//     terms, for every topic not listed as stale.  A topic is listed when its
//     n_k changes and refreshed only when a smoothing walk needs it: most
//     tokens keep their topic, and walks are rare.
// A word's scan scores every slot from 0 up to its first empty slot (the
// removed token's entry is rescored at its position after sinking), so the
// scored position of score j is j itself and no position list is kept.
namespace {

constexpr size_t kPrefetchDistance = 8;  // tokens

inline uint64_t topic_bit(TopicId k) { return uint64_t{1} << (k & 63); }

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
  Count* const totals = state.topic_totals.data();
  const uint32_t mask = state.topic_mask;
  const uint32_t shift = state.count_shift;
  uint32_t* const arena = state.word_topic_counts.data();
  const uint64_t* const word_offsets = state.word_offsets.data();

  double* const coefficients = scratch.coefficients.data();
  double* const scores = scratch.scores.data();
  SweepScratch::TopicTerms* const terms = scratch.terms.data();
  double* const smoothing_quotients = scratch.smoothing_quotients.data();
  TopicId* const stale_topics = scratch.stale_topics.data();
  uint8_t* const stale_marks = scratch.stale_marks.data();
  Count* const doc_counts = scratch.doc_counts.data();
  uint64_t* const doc_bits = scratch.doc_topic_bits.data();
  const uint64_t num_bit_words = scratch.doc_topic_bits.size();
  std::fill_n(doc_counts, num_topics, 0);
  std::fill_n(doc_bits, num_bit_words, 0);
  std::fill_n(stale_marks, num_topics, 0);
  uint64_t num_stale = 0;
  // Lists k once, without a branch: the slot past the list is overwritten
  // until a new topic is kept there.
  auto mark_stale = [&](TopicId k) {
    stale_topics[num_stale] = k;
    num_stale += stale_marks[k] ^ 1u;
    stale_marks[k] = 1;
  };

  // With positive finite priors, beta * 0 / (beta_sum + n) is exactly +0.0.
  const bool positive_priors =
      beta > 0 && beta < std::numeric_limits<double>::infinity() && beta_sum > 0;

  double s = 0.0;
  for (uint64_t k = 0; k < num_topics; ++k) {
    terms[k].alpha = state.alpha[k];
    terms[k].beta_alpha = beta * state.alpha[k];
    const double den = beta_sum + static_cast<double>(totals[k]);
    terms[k].smoothing = terms[k].beta_alpha / den;
    s = s + terms[k].smoothing;
    coefficients[k] = terms[k].alpha / den;
    smoothing_quotients[k] = coefficients[k];
    const double den_up = beta_sum + static_cast<double>(totals[k] + 1);
    terms[k].smoothing_up = terms[k].beta_alpha / den_up;
    terms[k].document_up = (beta * static_cast<double>(Count{1})) / den_up;
    terms[k].coefficient_up = (terms[k].alpha + static_cast<double>(Count{1})) / den_up;
  }

  const uint64_t num_documents = corpus.documents.size();
  for (uint64_t d = 0; d < num_documents; ++d) {
    const std::vector<WordId>& words = corpus.documents[d];
    const size_t length = words.size();
    if (length == 0) continue;
    KORRIN_CHECK(state.doc_offsets[d + 1] - state.doc_offsets[d] == length);
    TopicId* const assigned = state.topic_assignments.data() + state.doc_offsets[d];

    // The document's counts and its set of present topics.
    uint64_t m = 0;
    for (size_t i = 0; i < length; ++i) {
      const TopicId k = assigned[i];
      KORRIN_DCHECK(k < num_topics);
      m += doc_counts[k] == 0;
      ++doc_counts[k];
      doc_bits[k >> 6] |= topic_bit(k);
    }

    double b = 0.0;
    for (uint64_t word = 0; word < num_bit_words; ++word) {
      for (uint64_t bits = doc_bits[word]; bits != 0; bits &= bits - 1) {
        const TopicId k = static_cast<TopicId>(64 * word + std::countr_zero(bits));
        const double den = beta_sum + static_cast<double>(totals[k]);
        terms[k].document = (beta * static_cast<double>(doc_counts[k])) / den;
        b = b + terms[k].document;
        coefficients[k] = (terms[k].alpha + static_cast<double>(doc_counts[k])) / den;
        const double den_up = beta_sum + static_cast<double>(totals[k] + 1);
        terms[k].document_up = (beta * static_cast<double>(doc_counts[k] + 1)) / den_up;
        terms[k].coefficient_up =
            (terms[k].alpha + static_cast<double>(doc_counts[k] + 1)) / den_up;
      }
    }

    for (size_t i = 0; i < length; ++i) {
      // The words of coming tokens are known: fetch the offsets of the word
      // kPrefetchDistance tokens ahead, and the packed array of the word half
      // as far ahead (its offset fetched earlier): its first slots and those
      // 16 on, since a frequent word's scan runs past one cache line.  Token
      // order is random across the arena, so this hides most of the memory
      // latency.  Near the end of a document the last word is fetched again,
      // which costs less than a branch.
      __builtin_prefetch(word_offsets + words[std::min(i + kPrefetchDistance, length - 1)]);
      {
        const WordId ahead = words[std::min(i + kPrefetchDistance / 2, length - 1)];
        const uint64_t begin = word_offsets[ahead];
        const uint64_t end = word_offsets[ahead + 1];
        __builtin_prefetch(arena + begin);
        __builtin_prefetch(arena + std::min(begin + 16, end));
      }
      const WordId w = words[i];
      const TopicId old_topic = assigned[i];

      // A. Remove from the document.
      const Count doc_old = doc_counts[old_topic];
      doc_counts[old_topic] = doc_old - 1;
      const bool leaves = doc_old == 1;
      if (leaves) {
        doc_bits[old_topic >> 6] &= ~topic_bit(old_topic);
        --m;
      }
      // B. Remove from the topic.
      const Count total_old = totals[old_topic];
      totals[old_topic] = total_old - 1;
      const double den_removed = beta_sum + static_cast<double>(total_old - 1);
      // C.  The coefficient before the removal is the one a later return of
      // the token to this topic will need; the one it displaces comes back if
      // this token returns.
      const double coefficient_kept = terms[old_topic].coefficient_up;
      terms[old_topic].coefficient_up = coefficients[old_topic];
      coefficients[old_topic] =
          (terms[old_topic].alpha + static_cast<double>(doc_old - 1)) / den_removed;

      // D. Scan the word: score its entries up to the old topic's, remove the
      // token there, then score the rest.  A word array that lacks the old
      // topic fails the check after the first loop.
      uint32_t* const entries = arena + word_offsets[w];
      const uint64_t num_slots = word_offsets[w + 1] - word_offsets[w];
      double t = 0.0;
      uint64_t p = 0;
      while (p < num_slots && (entries[p] & mask) != old_topic) {
        const uint32_t e = entries[p];
        const double score = coefficients[e & mask] * static_cast<double>(e >> shift);
        scores[p] = score;
        t = t + score;
        ++p;
      }
      KORRIN_CHECK(p < num_slots && entries[p] != 0);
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
      const double smoothing_kept = terms[old_topic].smoothing_up;
      const double document_kept = terms[old_topic].document_up;
      const double smoothing_removed = terms[old_topic].beta_alpha / den_removed;
      s = (s - terms[old_topic].smoothing) + smoothing_removed;
      terms[old_topic].smoothing_up = terms[old_topic].smoothing;
      terms[old_topic].smoothing = smoothing_removed;
      const double document_removed =
          (beta * static_cast<double>(doc_old - 1)) / den_removed;
      b = (b - terms[old_topic].document) + document_removed;
      terms[old_topic].document_up = terms[old_topic].document;
      terms[old_topic].document = document_removed;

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
          // The document's topics in increasing order; if the walk runs out,
          // the last (largest) of them.
          double y = (x - t) / beta;
          new_topic = 0;
          for (uint64_t word = 0; word < num_bit_words; ++word) {
            for (uint64_t bits = doc_bits[word]; bits != 0; bits &= bits - 1) {
              const TopicId k = static_cast<TopicId>(64 * word + std::countr_zero(bits));
              new_topic = k;
              y = y - static_cast<double>(doc_counts[k]) /
                          (beta_sum + static_cast<double>(totals[k]));
              if (!(y > 0)) goto chosen;
            }
          }
        chosen:;
        } else {
          // The old topic's total is one short right now and back to what
          // it was if the token returns to it: stale either way.
          mark_stale(old_topic);
          for (uint64_t idx = 0; idx < num_stale; ++idx) {
            const TopicId k = stale_topics[idx];
            smoothing_quotients[k] =
                terms[k].alpha / (beta_sum + static_cast<double>(totals[k]));
            stale_marks[k] = 0;
          }
          num_stale = 0;
          mark_stale(old_topic);
          double y = ((x - t) - b) / beta;
          new_topic = static_cast<TopicId>(num_topics - 1);
          for (uint64_t k = 0; k < num_topics; ++k) {
            y = y - smoothing_quotients[k];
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
      if (new_topic == old_topic) {
        // Every count is back to its value before the token, and so is every
        // quotient: the added terms are the ones moved aside in C and F.
        doc_counts[old_topic] = doc_old;
        if (leaves) {
          doc_bits[old_topic >> 6] |= topic_bit(old_topic);
          ++m;
        }
        totals[old_topic] = total_old;
        const double smoothing_added = terms[old_topic].smoothing_up;
        s = (s - smoothing_removed) + smoothing_added;
        terms[old_topic].smoothing = smoothing_added;
        terms[old_topic].smoothing_up = smoothing_kept;
        const double document_added = terms[old_topic].document_up;
        b = (b - document_removed) + document_added;
        terms[old_topic].document = document_added;
        terms[old_topic].document_up = document_kept;
        coefficients[old_topic] = terms[old_topic].coefficient_up;
        terms[old_topic].coefficient_up = coefficient_kept;
      } else {
        mark_stale(old_topic);
        mark_stale(new_topic);
        const Count doc_new = doc_counts[new_topic];
        const Count total_new = totals[new_topic];
        doc_counts[new_topic] = doc_new + 1;
        if (doc_new == 0) {
          doc_bits[new_topic >> 6] |= topic_bit(new_topic);
          ++m;
        }
        totals[new_topic] = total_new + 1;
        // The terms after the addition were computed when n_z last changed
        // (the *_up terms), so no division waits for the choice of z; the
        // next step's terms are computed here, off that path.
        const double smoothing_added = terms[new_topic].smoothing_up;
        s = (s - terms[new_topic].smoothing) + smoothing_added;
        terms[new_topic].smoothing = smoothing_added;
        // A topic new to the document has no current document term; its old
        // term is the written formula with n_dz = 0.
        const double document_before =
            doc_new != 0 ? terms[new_topic].document
            : positive_priors
                ? 0.0
                : (beta * 0.0) / (beta_sum + static_cast<double>(total_new));
        const double document_added = terms[new_topic].document_up;
        b = (b - document_before) + document_added;
        terms[new_topic].document = document_added;
        coefficients[new_topic] = terms[new_topic].coefficient_up;

        const double den_up = beta_sum + static_cast<double>(total_new + 2);
        terms[new_topic].smoothing_up = terms[new_topic].beta_alpha / den_up;
        terms[new_topic].document_up = (beta * static_cast<double>(doc_new + 2)) / den_up;
        terms[new_topic].coefficient_up =
            (terms[new_topic].alpha + static_cast<double>(doc_new + 2)) / den_up;
      }
    }

    // Leave the document: coefficients back to alpha_k / (beta_sum + n_k) and
    // the document counts back to zero for the next document.
    for (uint64_t word = 0; word < num_bit_words; ++word) {
      for (uint64_t bits = doc_bits[word]; bits != 0; bits &= bits - 1) {
        const TopicId k = static_cast<TopicId>(64 * word + std::countr_zero(bits));
        coefficients[k] = terms[k].alpha / (beta_sum + static_cast<double>(totals[k]));
        doc_counts[k] = 0;
        const double den_up = beta_sum + static_cast<double>(totals[k] + 1);
        terms[k].document_up = (beta * static_cast<double>(Count{1})) / den_up;
        terms[k].coefficient_up = (terms[k].alpha + static_cast<double>(Count{1})) / den_up;
      }
      doc_bits[word] = 0;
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
