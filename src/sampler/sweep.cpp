// Covered by tests/cpp/sweep_test.cpp (against tests/cpp/testing/reference_sampler.h).
#include "sampler/sweep.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/error.h"
#include "sampler/sweep_steps.h"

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

using sampler::Live;
using sampler::Removal;
using sampler::TopicTerms;

// One sweep over a corpus, as a sequence of small steps per token: the
// shared steps of sweep_steps.h, plus this chain's own word scan (which edits
// the word's packed array in place) and choice of a word slot.  The running
// masses s and b, the document's number of topics m and the length of the
// stale list are a Live value that run() passes to each step.  kRecord (tests
// only) appends every token's scaled draw x = ((s + b) + t) * u to *draws,
// which pins down the bits of all three masses; the production instantiation
// carries no trace of it.
template <bool kRecord>
class Sweeper : private sampler::TokenSteps {
 public:
  Sweeper(model::TopicModel& state, SweepScratch::Arrays& scratch, std::vector<double>* draws)
      : TokenSteps(sampler::tables_over(scratch, state.topic_totals.data()), state.num_topics,
                   state.beta, state.beta_sum),
        state_(state),
        mask_(state.topic_mask),
        shift_(state.count_shift),
        arena_(state.word_topic_counts.data()),
        word_offsets_(state.word_offsets.data()),
        scores_(scratch.scores.data()),
        draws_(draws) {
    KORRIN_CHECK(scratch.coefficients.size() == num_topics_);
    KORRIN_CHECK(state.topic_totals.size() == num_topics_);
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
        sampler::prefetch_word_ahead(word_offsets_, arena_, words.data(), i, length);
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
        if (new_topic == removal.topic) {
          return_token(live, removal);
        } else {
          move_token</*kAllDocumentTerms=*/false>(live, removal, new_topic);
        }
      }
      leave_document();
    }
  }

 private:
  // The word's packed entries and the scores of its non-empty slots.
  struct WordScan {
    uint32_t* entries;
    uint64_t num_slots;
    uint64_t num_scores;  // slots scored: all up to the first empty one
    double t;             // the word mass
  };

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
      TopicTerms& term = terms_[k];
      term.alpha = state_.alpha[k];
      term.beta_alpha = beta_ * state_.alpha[k];
      const double den = beta_sum_ + static_cast<double>(totals_[k]);
      term.smoothing = term.beta_alpha / den;
      live.s = live.s + term.smoothing;
      coefficients_[k] = term.alpha / den;
      smoothing_quotients_[k] = coefficients_[k];
      const double den_up = beta_sum_ + sampler::count_plus(totals_[k], 1);
      term.smoothing_up = term.beta_alpha / den_up;
      term.document_up = (beta_ * static_cast<double>(Count{1})) / den_up;
      term.coefficient_up = (term.alpha + static_cast<double>(Count{1})) / den_up;
    }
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

  // Picks the new topic for the scaled draw x (word part first, then the
  // document part, then smoothing), records the token in the word's entries
  // and restores their order.  A part with nothing listed in it (no scored
  // slot, no document topic) holds no weight and is never chosen; with finite
  // positive hyperparameters the draw cannot land there anyway.
  [[gnu::always_inline]] TopicId choose_topic(Live& live, double x, const WordScan& scan,
                                              TopicId old_topic) {
    uint32_t* const entries = scan.entries;
    TopicId new_topic;
    uint64_t slot;
    if (x < scan.t && scan.num_scores > 0) {
      slot = sampler::choose_word_slot(scores_, x, scan.num_scores);
      new_topic = entries[slot] & mask_;
    } else {
      new_topic = choose_document_or_smoothing(live, x, scan.t, old_topic);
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

  // Coefficients back to alpha_k / (beta_sum + n_k), the document's quotients
  // back to n_dk = 1, and the document counts and topic set back to empty.
  [[gnu::always_inline]] void leave_document() {
    walk_document_topics([&](TopicId k) {
      TopicTerms& term = terms_[k];
      coefficients_[k] = term.alpha / (beta_sum_ + static_cast<double>(totals_[k]));
      doc_counts_[k] = 0;
      const double den_up = beta_sum_ + sampler::count_plus(totals_[k], 1);
      term.document_up = (beta_ * static_cast<double>(Count{1})) / den_up;
      term.coefficient_up = (term.alpha + static_cast<double>(Count{1})) / den_up;
      return false;
    });
    std::fill_n(doc_bits_, num_bit_words_, 0);
  }

  model::TopicModel& state_;
  const uint32_t mask_;
  const uint32_t shift_;
  uint32_t* const arena_;
  const uint64_t* const word_offsets_;
  double* const scores_;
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
