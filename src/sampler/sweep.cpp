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

// A count plus a small step, in 64 bits: a topic total or a document count
// may be 2^32 - 1, and n + 1 must not wrap to 0.
inline double count_plus(Count n, uint64_t step) {
  return static_cast<double>(uint64_t{n} + step);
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

// One sweep over a corpus, as a sequence of small steps per token.  The
// object holds the sweep's constants and the state's and the scratch's
// arrays; the running masses s and b, the document's number of topics m and
// the length of the stale list are a Live value that run() passes to each
// step.  kRecord (tests only) appends every token's
// scaled draw x = ((s + b) + t) * u to *draws, which pins down the bits of all
// three masses; the production instantiation carries no trace of it.
template <bool kRecord>
class Sweeper {
 public:
  Sweeper(model::TopicModel& state, SweepScratch::Arrays& scratch, std::vector<double>* draws)
      : state_(state),
        num_topics_(state.num_topics),
        beta_(state.beta),
        beta_sum_(state.beta_sum),
        // With positive finite priors, beta * 0 / (beta_sum + n) is exactly +0.0.
        positive_priors_(beta_ > 0 && beta_ < std::numeric_limits<double>::infinity() &&
                         beta_sum_ > 0),
        totals_(state.topic_totals.data()),
        mask_(state.topic_mask),
        shift_(state.count_shift),
        arena_(state.word_topic_counts.data()),
        word_offsets_(state.word_offsets.data()),
        coefficients_(scratch.coefficients.data()),
        scores_(scratch.scores.data()),
        terms_(scratch.terms.data()),
        smoothing_quotients_(scratch.smoothing_quotients.data()),
        stale_topics_(scratch.stale_topics.data()),
        stale_marks_(scratch.stale_marks.data()),
        doc_counts_(scratch.doc_counts.data()),
        doc_bits_(scratch.doc_topic_bits.data()),
        num_bit_words_(scratch.doc_topic_bits.size()),
        draws_(draws) {
    KORRIN_CHECK(scratch.coefficients.size() == num_topics_);
    KORRIN_CHECK(state.word_offsets.size() == state.num_types + 1);
  }

  void run(const Corpus& corpus, RandomSource& random) {
    KORRIN_CHECK(state_.num_docs() == corpus.documents.size());
    Live live;
    begin_sweep(live);
    const uint64_t num_documents = corpus.documents.size();
    for (uint64_t d = 0; d < num_documents; ++d) {
      const std::vector<WordId>& words = corpus.documents[d];
      const size_t length = words.size();
      if (length == 0) continue;
      KORRIN_CHECK(state_.doc_offsets[d + 1] - state_.doc_offsets[d] == length);
      TopicId* const assigned = state_.topic_assignments.data() + state_.doc_offsets[d];
      enter_document(live, assigned, length);
      for (size_t i = 0; i < length; ++i) {
        prefetch_ahead(words.data(), i, length);
        // The token's one draw comes first: it depends on nothing the token
        // changes, and taking it before the scan keeps the generator out of
        // the registers the scan needs.
        const double u = random.uniform_unit();
        Removal removal = remove_token(live, assigned[i]);
        const WordScan scan = scan_word(words[i], removal.topic);
        lose_token_mass(live, removal);
        const double x = ((live.s + live.b) + scan.t) * u;
        if constexpr (kRecord) draws_->push_back(x);
        const TopicId new_topic = choose_topic(live, x, scan, removal.topic);
        assigned[i] = new_topic;
        add_token(live, removal, new_topic);
      }
      leave_document();
    }
  }

 private:
  // The running values of a sweep.  A local of run(), passed to the steps by
  // reference: once the steps are inlined they live in registers, which a
  // member of the object would not (every update would go through memory, on
  // the chain of dependent additions that each token extends).
  struct Live {
    double s = 0.0;             // smoothing mass
    double b = 0.0;             // document mass
    uint64_t m = 0;             // topics of the current document
    uint64_t num_stale = 0;     // entries of stale_topics
  };

  // What removing a token changed, kept so that adding it back (to the same
  // or another topic) can restore or move the cached quotients.
  struct Removal {
    TopicId topic;
    Count doc_old;    // n_dk before the removal
    Count total_old;  // n_k before the removal
    bool leaves;      // the document no longer has the topic
    double den_removed;  // beta_sum + n_k after the removal
    double coefficient_kept;
    double smoothing_kept;
    double document_kept;
    double smoothing_removed;
    double document_removed;
  };

  // The word's packed entries and the scores of its non-empty slots.
  struct WordScan {
    uint32_t* entries;
    uint64_t num_slots;
    uint64_t num_scores;  // slots scored: all up to the first empty one
    double t;             // the word mass
  };

  [[gnu::always_inline]] void mark_stale(Live& live, TopicId k) {
    // Lists k once, without a branch: the slot past the list is overwritten
    // until a new topic is kept there.
    stale_topics_[live.num_stale] = k;
    live.num_stale += stale_marks_[k] ^ 1u;
    stale_marks_[k] = 1;
  }

  // Every topic's smoothing term, its quotients with n_k + 1, and s; the
  // coefficients of a document-free topic.  Run at the start of each sweep,
  // since re-estimation may change alpha and beta between sweeps.
  [[gnu::always_inline]] void begin_sweep(Live& live) {
    std::fill_n(doc_counts_, num_topics_, 0);
    std::fill_n(doc_bits_, num_bit_words_, 0);
    std::fill_n(stale_marks_, num_topics_, 0);
    live.num_stale = 0;
    live.s = 0.0;
    for (uint64_t k = 0; k < num_topics_; ++k) {
      SweepScratch::TopicTerms& term = terms_[k];
      term.alpha = state_.alpha[k];
      term.beta_alpha = beta_ * state_.alpha[k];
      const double den = beta_sum_ + static_cast<double>(totals_[k]);
      term.smoothing = term.beta_alpha / den;
      live.s = live.s + term.smoothing;
      coefficients_[k] = term.alpha / den;
      smoothing_quotients_[k] = coefficients_[k];
      const double den_up = beta_sum_ + count_plus(totals_[k], 1);
      term.smoothing_up = term.beta_alpha / den_up;
      term.document_up = (beta_ * static_cast<double>(Count{1})) / den_up;
      term.coefficient_up = (term.alpha + static_cast<double>(Count{1})) / den_up;
    }
  }

  // The document's counts, its set of topics, b, and the document-dependent
  // coefficients and quotients of its topics.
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
    walk_topics(doc_bits_, num_bit_words_, [&](TopicId k) {
      SweepScratch::TopicTerms& term = terms_[k];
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

  // The words of coming tokens are known: fetch the offsets of the word
  // kPrefetchDistance tokens ahead, and the packed array of the word half as
  // far ahead (its offset fetched earlier): its first slots and those 16 on,
  // since a frequent word's scan runs past one cache line.  Token order is
  // random across the arena, so this hides most of the memory latency.  Near
  // the end of a document the last word is fetched again, which costs less
  // than a branch.
  [[gnu::always_inline]] void prefetch_ahead(const WordId* words, size_t i, size_t length) const {
    __builtin_prefetch(word_offsets_ + words[std::min(i + kPrefetchDistance, length - 1)]);
    const WordId ahead = words[std::min(i + kPrefetchDistance / 2, length - 1)];
    const uint64_t begin = word_offsets_[ahead];
    const uint64_t end = word_offsets_[ahead + 1];
    __builtin_prefetch(arena_ + begin);
    __builtin_prefetch(arena_ + std::min(begin + 16, end));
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
    SweepScratch::TopicTerms& term = terms_[old_topic];
    r.coefficient_kept = term.coefficient_up;
    term.coefficient_up = coefficients_[old_topic];
    coefficients_[old_topic] =
        (term.alpha + static_cast<double>(r.doc_old - 1)) / r.den_removed;
    return r;
  }

  // Scores the word's entries up to the old topic's, removes the token there
  // (sinking the entry to keep the array ordered), then scores the rest.  A
  // word array that lacks the old topic fails the check after the first loop.
  // The removed token's entry is rescored at its position after sinking, so
  // score j belongs to slot j.
  [[gnu::always_inline]] WordScan scan_word(WordId w, TopicId old_topic) {
    WordScan scan;
    scan.entries = arena_ + word_offsets_[w];
    scan.num_slots = word_offsets_[w + 1] - word_offsets_[w];
    uint32_t* const entries = scan.entries;
    const uint64_t num_slots = scan.num_slots;
    // Locals, so that the stores into scores and entries cannot make the
    // compiler reload them from the object on every slot.
    const uint32_t mask = mask_;
    const uint32_t shift = shift_;
    const double* const coefficients = coefficients_;
    double* const scores = scores_;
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
    scan.num_scores = p;
    scan.t = t;
    return scan;
  }

  // The smoothing and document masses lose the token; the quotients they
  // displace are kept for a return to the same topic.
  [[gnu::always_inline]] void lose_token_mass(Live& live, Removal& r) {
    SweepScratch::TopicTerms& term = terms_[r.topic];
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

  // Picks the new topic for the scaled draw x (word part first, then the
  // document part, then smoothing), records the token in the word's entries
  // and restores their order.  A part with nothing listed in it (no scored
  // slot, no document topic) holds no weight and is never chosen; with finite
  // positive hyperparameters the draw cannot land there anyway.
  [[gnu::always_inline]] TopicId choose_topic(Live& live, double x, const WordScan& scan, TopicId old_topic) {
    uint32_t* const entries = scan.entries;
    TopicId new_topic;
    uint64_t slot;
    if (x < scan.t && scan.num_scores > 0) {
      slot = choose_word_slot(x, scan.num_scores);
      new_topic = entries[slot] & mask_;
    } else {
      if (live.m > 0 && x - scan.t < live.b) {
        new_topic = choose_document_topic((x - scan.t) / beta_);
      } else {
        new_topic = choose_smoothing_topic(live, ((x - scan.t) - live.b) / beta_, old_topic);
      }
      // The slots before num_scores hold other topics' entries or the chosen
      // topic's, and the slot after them is empty, so the search never passes
      // num_scores.
      slot = 0;
      while (slot < scan.num_scores && (entries[slot] & mask_) != new_topic) ++slot;
      KORRIN_CHECK(slot < scan.num_slots);
    }
    entries[slot] = (((entries[slot] >> shift_) + 1) << shift_) | new_topic;
    while (slot > 0 && entries[slot] > entries[slot - 1]) {
      std::swap(entries[slot], entries[slot - 1]);
      --slot;
    }
    return new_topic;
  }

  // The scored slot at which x, less the running sum of scores, first
  // reaches <= 0; the last scored slot if it never does.
  [[gnu::always_inline]] uint64_t choose_word_slot(double x, uint64_t num_scores) const {
    uint64_t r = 0;
    if (x > 0) {
      x = x - scores_[0];
      while (x > 0) {
        ++r;
        if (r < num_scores) {
          x = x - scores_[r];
        } else {
          break;
        }
      }
      r = std::min(r, num_scores - 1);
    }
    return r;
  }

  // The document's topics in increasing order; if the walk runs out, the last
  // (largest) of them.
  [[gnu::always_inline]] TopicId choose_document_topic(double y) const {
    TopicId chosen = 0;
    walk_topics(doc_bits_, num_bit_words_, [&](TopicId k) {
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

  // Adds the token to the document and the topic counts.
  [[gnu::always_inline]] void add_token(Live& live, const Removal& r, TopicId new_topic) {
    if (new_topic == r.topic) {
      return_token(live, r);
    } else {
      move_token(live, r, new_topic);
    }
  }

  // The token went back to its old topic: every count is back to its value
  // before the token, and so is every quotient: the added terms are the ones
  // moved aside when it was removed.
  [[gnu::always_inline]] void return_token(Live& live, const Removal& r) {
    const TopicId k = r.topic;
    SweepScratch::TopicTerms& term = terms_[k];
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
  [[gnu::always_inline]] void move_token(Live& live, const Removal& r, TopicId z) {
    mark_stale(live, r.topic);
    mark_stale(live, z);
    SweepScratch::TopicTerms& term = terms_[z];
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
    // A topic new to the document has no current document term; its old term
    // is the written formula with n_dz = 0.
    const double document_before =
        doc_new != 0 ? term.document
        : positive_priors_
            ? 0.0
            : (beta_ * 0.0) / (beta_sum_ + static_cast<double>(total_new));
    const double document_added = term.document_up;
    live.b = (live.b - document_before) + document_added;
    term.document = document_added;
    coefficients_[z] = term.coefficient_up;

    const double den_up = beta_sum_ + count_plus(total_new, 2);
    term.smoothing_up = term.beta_alpha / den_up;
    term.document_up = (beta_ * count_plus(doc_new, 2)) / den_up;
    term.coefficient_up = (term.alpha + count_plus(doc_new, 2)) / den_up;
  }

  // Coefficients back to alpha_k / (beta_sum + n_k), the document's quotients
  // back to n_dk = 1, and the document counts and topic set back to empty.
  [[gnu::always_inline]] void leave_document() {
    walk_topics(doc_bits_, num_bit_words_, [&](TopicId k) {
      SweepScratch::TopicTerms& term = terms_[k];
      coefficients_[k] = term.alpha / (beta_sum_ + static_cast<double>(totals_[k]));
      doc_counts_[k] = 0;
      const double den_up = beta_sum_ + count_plus(totals_[k], 1);
      term.document_up = (beta_ * static_cast<double>(Count{1})) / den_up;
      term.coefficient_up = (term.alpha + static_cast<double>(Count{1})) / den_up;
      return false;
    });
    std::fill_n(doc_bits_, num_bit_words_, 0);
  }

  model::TopicModel& state_;
  const uint64_t num_topics_;
  const double beta_;
  const double beta_sum_;
  const bool positive_priors_;
  Count* const totals_;
  const uint32_t mask_;
  const uint32_t shift_;
  uint32_t* const arena_;
  const uint64_t* const word_offsets_;
  double* const coefficients_;
  double* const scores_;
  SweepScratch::TopicTerms* const terms_;
  double* const smoothing_quotients_;
  TopicId* const stale_topics_;
  uint8_t* const stale_marks_;
  Count* const doc_counts_;
  uint64_t* const doc_bits_;
  const uint64_t num_bit_words_;
  std::vector<double>* const draws_;

};

}  // namespace

void run_iteration(model::TopicModel& state, const Corpus& corpus,
                   RandomSource& random, SweepScratch& scratch) {
  Sweeper<false>(state, scratch.arrays_, nullptr).run(corpus, random);
}

void run_iteration_recording(model::TopicModel& state, const Corpus& corpus,
                             RandomSource& random, SweepScratch& scratch,
                             std::vector<double>& draws) {
  Sweeper<true>(state, scratch.arrays_, &draws).run(corpus, random);
}

void run_iteration(model::TopicModel& state, const Corpus& corpus,
                   RandomSource& random) {
  SweepScratch scratch(state.num_topics);
  run_iteration(state, corpus, random, scratch);
}

}  // namespace korrin
