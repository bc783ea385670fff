// The token steps of the sparse Gibbs sweep (sweep.h), shared by every chain
// that samples with them: the sequential sweep (sweep.cpp), the parallel
// document sampler (parallel_sweep.cpp) and any chain built on them later.
//
// DESCRIPTION
//   A token update is: take the token out of the document and topic counts
//   (remove_token), take its share out of the smoothing and document masses
//   (lose_token_mass), score the word's topics (the chain's own scan: the
//   sequential chain edits the packed array in place, the parallel one reads
//   a snapshot plus the document's changes), pick the part and the topic
//   (choose_word_slot, choose_document_or_smoothing), and add the token back
//   (return_token when it keeps its topic, move_token when it moves).  The
//   names, the formulas and the exactness rules are those of sweep.h and
//   sweep.cpp: every quotient a step keeps is computed from the same
//   operands in the same order as the written formula, or moved from where
//   an identical computation left it.
//
//   A chain derives from TokenSteps, points it at its per-thread tables
//   (TopicTables) and keeps the running values of a sweep in a Live local of
//   its loop, passed to each step by reference: once the steps are inlined
//   the running values live in registers.  The steps never allocate, never
//   call through a pointer and never fail: a broken state is found by the
//   chain's own KORRIN_CHECKs.
//
// COST
//   As sweep.h: three divisions for a token that keeps its topic, six for one
//   that moves, and the document's topics or all K topics only when the draw
//   falls into those parts.
//
// Covered by tests/cpp/sweep_test.cpp and tests/cpp/parallel_sweep_test.cpp
// (against the reference samplers of tests/cpp/testing/).
#ifndef KORRIN_SAMPLER_SWEEP_STEPS_H_
#define KORRIN_SAMPLER_SWEEP_STEPS_H_

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "base/error.h"
#include "base/types.h"

namespace korrin::sampler {

// How many tokens ahead prefetch_word_ahead fetches a word's offsets.
inline constexpr size_t kPrefetchDistance = 8;

// Topic k's bit in its 64-bit word of a document's topic set.
inline uint64_t topic_bit(TopicId k) { return uint64_t{1} << (k & 63); }

// A count plus a small step, in 64 bits: a topic total or a document count
// may be 2^32 - 1, and n + 1 must not wrap to 0.
inline double count_plus(Count n, uint64_t step) {
  return static_cast<double>(uint64_t{n} + step);
}

// What a token update reads and writes for one topic, in one cache line.
struct alignas(64) TopicTerms {
  double smoothing;  // beta alpha_k / (beta_sum + n_k)
  double document;   // beta n_dk / (beta_sum + n_k)
  // The two quotients above and c_k with n_k + 1 and n_dk + 1: ready before
  // a token's new topic is known.
  double smoothing_up;
  double document_up;
  double coefficient_up;
  double beta_alpha;  // beta * alpha_k
  double alpha;       // alpha_k
};

// Appends k to list (of `size` entries) unless marks[k] says it is there,
// without a branch: the slot past the list is overwritten until a new topic
// is kept there, so the list needs K + 1 slots.
[[gnu::always_inline]] inline void list_once(TopicId* list, uint8_t* marks, uint64_t& size,
                                             TopicId k) {
  list[size] = k;
  size += marks[k] ^ 1u;
  marks[k] = 1;
}

// Calls visit(k) for every topic k in the bit set, in increasing order, until
// visit returns true.  Returns whether it stopped early.
template <typename Visit>
[[gnu::always_inline]] inline bool walk_topics(const uint64_t* bits, uint64_t num_words,
                                               Visit&& visit) {
  for (uint64_t word = 0; word < num_words; ++word) {
    for (uint64_t rest = bits[word]; rest != 0; rest &= rest - 1) {
      if (visit(static_cast<TopicId>(64 * word + std::countr_zero(rest)))) return true;
    }
  }
  return false;
}

// The words of coming tokens are known: fetch the offsets of the word
// kPrefetchDistance tokens ahead, and the packed array of the word half as
// far ahead (its offset fetched earlier): its first slots and those 16 on,
// since a frequent word's scan runs past one cache line.  Token order is
// random across the arena, so this hides most of the memory latency.  Near
// the end of a document the last word is fetched again, which costs less
// than a branch.
[[gnu::always_inline]] inline void prefetch_word_ahead(const uint64_t* word_offsets,
                                                       const uint32_t* arena,
                                                       const WordId* words, size_t i,
                                                       size_t length) {
  __builtin_prefetch(word_offsets + words[std::min(i + kPrefetchDistance, length - 1)]);
  const WordId ahead = words[std::min(i + kPrefetchDistance / 2, length - 1)];
  const uint64_t begin = word_offsets[ahead];
  const uint64_t end = word_offsets[ahead + 1];
  __builtin_prefetch(arena + begin);
  __builtin_prefetch(arena + std::min(begin + 16, end));
}

// The position in scores[0, num_scores) at which x, less the running sum of
// scores, first reaches <= 0; the last position if it never does.
// REQUIRES: num_scores >= 1.
[[gnu::always_inline]] inline uint64_t choose_word_slot(const double* scores, double x,
                                                        uint64_t num_scores) {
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
  return r;
}

// One thread's per-topic arrays, K entries each unless said otherwise.
struct TopicTables {
  TopicTerms* terms;
  double* coefficients;         // c_k, read densely by a word scan
  // alpha_k / (beta_sum + n_k), the smoothing walk's terms, for every topic
  // not listed in stale_topics.
  double* smoothing_quotients;
  Count* totals;                // n_k as the chain sees it
  Count* doc_counts;            // n_dk; all zero between documents
  uint64_t* doc_bits;           // the document's topics, one bit each
  uint64_t num_bit_words;       // (K + 63) / 64
  TopicId* stale_topics;        // K + 1 slots; each topic once at most
  uint8_t* stale_marks;         // 1 when the topic is in stale_topics
};

// The tables over a chain's scratch record, which names its arrays as
// TopicTables does (doc_topic_bits for doc_bits), and the topic totals the
// chain reads and writes.
template <typename Arrays>
TopicTables tables_over(Arrays& arrays, Count* totals) {
  return TopicTables{
      .terms = arrays.terms.data(),
      .coefficients = arrays.coefficients.data(),
      .smoothing_quotients = arrays.smoothing_quotients.data(),
      .totals = totals,
      .doc_counts = arrays.doc_counts.data(),
      .doc_bits = arrays.doc_topic_bits.data(),
      .num_bit_words = arrays.doc_topic_bits.size(),
      .stale_topics = arrays.stale_topics.data(),
      .stale_marks = arrays.stale_marks.data(),
  };
}

// The running values of a sweep, a local of the chain's loop.
struct Live {
  double s = 0.0;          // smoothing mass
  double b = 0.0;          // document mass
  uint64_t m = 0;          // topics of the current document
  uint64_t num_stale = 0;  // entries of stale_topics
};

// What removing a token changed, kept so that adding it back (to the same
// or another topic) can restore or move the cached quotients.
struct Removal {
  TopicId topic;
  Count doc_old;       // n_dk before the removal
  Count total_old;     // n_k before the removal
  bool leaves;         // the document no longer has the topic
  double den_removed;  // beta_sum + n_k after the removal
  double coefficient_kept;
  double smoothing_kept;
  double document_kept;
  double smoothing_removed;
  double document_removed;
};

// The steps of a token update over one thread's tables.  Not copyable: a
// chain derives from it and owns exactly one per thread.
class TokenSteps {
 public:
  TokenSteps(const TopicTables& tables, uint64_t num_topics, double beta, double beta_sum)
      : num_topics_(num_topics),
        beta_(beta),
        beta_sum_(beta_sum),
        // With positive finite priors, beta * 0 / (beta_sum + n) is exactly +0.0.
        positive_priors_(beta > 0 && beta < std::numeric_limits<double>::infinity() &&
                         beta_sum > 0),
        terms_(tables.terms),
        coefficients_(tables.coefficients),
        smoothing_quotients_(tables.smoothing_quotients),
        totals_(tables.totals),
        doc_counts_(tables.doc_counts),
        doc_bits_(tables.doc_bits),
        num_bit_words_(tables.num_bit_words),
        stale_topics_(tables.stale_topics),
        stale_marks_(tables.stale_marks) {}
  TokenSteps(const TokenSteps&) = delete;
  TokenSteps& operator=(const TokenSteps&) = delete;

  // Lists k as stale: its smoothing quotient is refreshed before the next
  // smoothing walk.
  [[gnu::always_inline]] void mark_stale(Live& live, TopicId k) {
    list_once(stale_topics_, stale_marks_, live.num_stale, k);
  }

  // The document's counts, its set of topics, m, b, and the
  // document-dependent coefficients and quotients of its topics, from the
  // tokens' current topics.  (A chain that must list the document's topics
  // walks the set afterwards: a per-token callback here costs the
  // sequential token loop a register.)
  [[gnu::always_inline]] void enter_document(Live& live, const TopicId* assigned, size_t length) {
    live.m = 0;
    for (size_t i = 0; i < length; ++i) {
      const TopicId k = assigned[i];
      KORRIN_DCHECK(k < num_topics_);
      live.m += doc_counts_[k] == 0;
      ++doc_counts_[k];
      doc_bits_[k >> 6] |= topic_bit(k);
    }
    live.b = 0.0;
    walk_document_topics([&](TopicId k) {
      TopicTerms& term = terms_[k];
      const double den = beta_sum_ + static_cast<double>(totals_[k]);
      term.document = (beta_ * static_cast<double>(doc_counts_[k])) / den;
      live.b = live.b + term.document;
      coefficients_[k] = (term.alpha + static_cast<double>(doc_counts_[k])) / den;
      const double den_up = beta_sum_ + count_plus(totals_[k], 1);
      term.document_up = (beta_ * count_plus(doc_counts_[k], 1)) / den_up;
      term.coefficient_up = (term.alpha + count_plus(doc_counts_[k], 1)) / den_up;
      return false;
    });
  }

  // Takes the token out of the document and the topic counts and updates the
  // old topic's coefficient.  The coefficient before the removal is the one a
  // later return of the token to this topic will need; the one it displaces
  // comes back if this token returns.
  [[gnu::always_inline]] Removal remove_token(Live& live, TopicId old_topic) {
    Removal r;
    r.topic = old_topic;
    r.doc_old = doc_counts_[old_topic];
    doc_counts_[old_topic] = r.doc_old - 1;
    r.leaves = r.doc_old == 1;
    if (r.leaves) {
      doc_bits_[old_topic >> 6] &= ~topic_bit(old_topic);
      --live.m;
    }
    r.total_old = totals_[old_topic];
    totals_[old_topic] = r.total_old - 1;
    r.den_removed = beta_sum_ + static_cast<double>(r.total_old - 1);
    TopicTerms& term = terms_[old_topic];
    r.coefficient_kept = term.coefficient_up;
    term.coefficient_up = coefficients_[old_topic];
    coefficients_[old_topic] = (term.alpha + static_cast<double>(r.doc_old - 1)) / r.den_removed;
    return r;
  }

  // The smoothing and document masses lose the token; the quotients they
  // displace are kept for a return to the same topic.
  [[gnu::always_inline]] void lose_token_mass(Live& live, Removal& r) {
    TopicTerms& term = terms_[r.topic];
    r.smoothing_kept = term.smoothing_up;
    r.document_kept = term.document_up;
    r.smoothing_removed = term.beta_alpha / r.den_removed;
    live.s = (live.s - term.smoothing) + r.smoothing_removed;
    term.smoothing_up = term.smoothing;
    term.smoothing = r.smoothing_removed;
    r.document_removed = (beta_ * static_cast<double>(r.doc_old - 1)) / r.den_removed;
    live.b = (live.b - term.document) + r.document_removed;
    term.document_up = term.document;
    term.document = r.document_removed;
  }

  // The new topic for a scaled draw x that fell past the word mass t: the
  // document part if x - t < b (and the document has a topic), else the
  // smoothing part.
  [[gnu::always_inline]] TopicId choose_document_or_smoothing(Live& live, double x, double t,
                                                              TopicId old_topic) {
    if (live.m > 0 && x - t < live.b) return choose_document_topic((x - t) / beta_);
    return choose_smoothing_topic(live, ((x - t) - live.b) / beta_, old_topic);
  }

  // The document's topics in increasing order; if the walk runs out, the last
  // (largest) of them.
  [[gnu::always_inline]] TopicId choose_document_topic(double y) const {
    TopicId chosen = 0;
    walk_document_topics([&](TopicId k) {
      chosen = k;
      y = y - static_cast<double>(doc_counts_[k]) /
                  (beta_sum_ + static_cast<double>(totals_[k]));
      return !(y > 0);
    });
    return chosen;
  }

  // Every topic in increasing order, after refreshing the stale smoothing
  // quotients; K - 1 if the walk runs out.
  [[gnu::always_inline]] TopicId choose_smoothing_topic(Live& live, double y, TopicId old_topic) {
    // The old topic's total is one short right now and back to what it was if
    // the token returns to it: stale either way.
    mark_stale(live, old_topic);
    for (uint64_t idx = 0; idx < live.num_stale; ++idx) {
      const TopicId k = stale_topics_[idx];
      smoothing_quotients_[k] = terms_[k].alpha / (beta_sum_ + static_cast<double>(totals_[k]));
      stale_marks_[k] = 0;
    }
    live.num_stale = 0;
    mark_stale(live, old_topic);
    for (uint64_t k = 0; k < num_topics_; ++k) {
      y = y - smoothing_quotients_[k];
      if (!(y > 0)) return static_cast<TopicId>(k);
    }
    return static_cast<TopicId>(num_topics_ - 1);
  }

  // The token went back to its old topic: every count is back to its value
  // before the token, and so is every quotient: the added terms are the ones
  // moved aside when it was removed.
  [[gnu::always_inline]] void return_token(Live& live, const Removal& r) {
    const TopicId k = r.topic;
    TopicTerms& term = terms_[k];
    doc_counts_[k] = r.doc_old;
    if (r.leaves) {
      doc_bits_[k >> 6] |= topic_bit(k);
      ++live.m;
    }
    totals_[k] = r.total_old;
    const double smoothing_added = term.smoothing_up;
    live.s = (live.s - r.smoothing_removed) + smoothing_added;
    term.smoothing = smoothing_added;
    term.smoothing_up = r.smoothing_kept;
    const double document_added = term.document_up;
    live.b = (live.b - r.document_removed) + document_added;
    term.document = document_added;
    term.document_up = r.document_kept;
    coefficients_[k] = term.coefficient_up;
    term.coefficient_up = r.coefficient_kept;
  }

  // The token moved to another topic z.  The terms after the addition were
  // computed when n_z last changed (the *_up terms), so no division waits for
  // the choice of z; the next step's terms are computed here, off that path.
  // kAllDocumentTerms: terms[k].document holds the document term for every
  // topic, also those with n_dk = 0 (else only for the document's topics,
  // and the written formula with n_dz = 0 stands in for a new topic's).
  template <bool kAllDocumentTerms>
  [[gnu::always_inline]] void move_token(Live& live, const Removal& r, TopicId z) {
    mark_stale(live, r.topic);
    mark_stale(live, z);
    TopicTerms& term = terms_[z];
    const Count doc_new = doc_counts_[z];
    const Count total_new = totals_[z];
    doc_counts_[z] = doc_new + 1;
    if (doc_new == 0) {
      doc_bits_[z >> 6] |= topic_bit(z);
      ++live.m;
    }
    totals_[z] = total_new + 1;
    const double smoothing_added = term.smoothing_up;
    live.s = (live.s - term.smoothing) + smoothing_added;
    term.smoothing = smoothing_added;
    double document_before;
    if constexpr (kAllDocumentTerms) {
      document_before = term.document;
    } else {
      document_before = doc_new != 0 ? term.document
                        : positive_priors_
                            ? 0.0
                            : (beta_ * 0.0) / (beta_sum_ + static_cast<double>(total_new));
    }
    const double document_added = term.document_up;
    live.b = (live.b - document_before) + document_added;
    term.document = document_added;
    coefficients_[z] = term.coefficient_up;

    const double den_up = beta_sum_ + count_plus(total_new, 2);
    term.smoothing_up = term.beta_alpha / den_up;
    term.document_up = (beta_ * count_plus(doc_new, 2)) / den_up;
    term.coefficient_up = (term.alpha + count_plus(doc_new, 2)) / den_up;
  }

  // Calls visit(k) for the document's topics in increasing order until it
  // returns true.
  template <typename Visit>
  [[gnu::always_inline]] bool walk_document_topics(Visit&& visit) const {
    return walk_topics(doc_bits_, num_bit_words_, visit);
  }

 protected:
  const uint64_t num_topics_;
  const double beta_;
  const double beta_sum_;
  const bool positive_priors_;
  TopicTerms* const terms_;
  double* const coefficients_;
  double* const smoothing_quotients_;
  Count* const totals_;
  Count* const doc_counts_;
  uint64_t* const doc_bits_;
  const uint64_t num_bit_words_;
  TopicId* const stale_topics_;
  uint8_t* const stale_marks_;
};

}  // namespace korrin::sampler

#endif  // KORRIN_SAMPLER_SWEEP_STEPS_H_
