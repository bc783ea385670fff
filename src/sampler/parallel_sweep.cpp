// Covered by tests/cpp/parallel_sweep_test.cpp (against
// tests/cpp/testing/parallel_reference.h).
#include "sampler/parallel_sweep.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/error.h"
#include "model/random.h"

namespace korrin {

uint64_t parallel_stream_key(uint64_t seed, uint64_t sweep) {
  uint64_t z = seed + (sweep + 1) * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

namespace {

// Blocks are cut by token count alone, so the layout (and nothing that
// matters, since documents are independent) never follows the thread count.
constexpr uint64_t kBlockTokens = 8192;

constexpr uint32_t kNone = UINT32_MAX;

constexpr size_t kPrefetchDistance = 8;  // tokens

inline uint64_t topic_bit(TopicId k) { return uint64_t{1} << (k & 63); }

inline double count_double(uint64_t n) { return static_cast<double>(n); }

// A count plus a small step, in 64 bits, so that n + 1 never wraps.
inline double count_plus(Count n, uint64_t step) { return static_cast<double>(uint64_t{n} + step); }

// One topic's change D_wk to one word's counts within a document, in a
// singly linked list per word kept in creation order.
struct Change {
  TopicId topic;
  int32_t delta;
  uint32_t next;  // kNone at the list's end
  uint8_t extra;  // the topic had no snapshot entry for the word
};

// The document's repeated words met so far, each with its list of changes.
struct WordGroup {
  WordId word;
  uint32_t head;
  uint32_t tail;
};

// Increments topic k's count in a word's packed array, taking the first
// empty slot if k has none, then restores the order.
void increment_entry(uint32_t* entries, uint64_t num_slots, TopicId k, uint32_t mask,
                     uint32_t shift) {
  uint64_t p = 0;
  while (p < num_slots && entries[p] != 0 && (entries[p] & mask) != k) ++p;
  KORRIN_CHECK(p < num_slots);
  const uint32_t count = entries[p] == 0 ? 0 : entries[p] >> shift;
  entries[p] = ((count + 1) << shift) | k;
  for (; p > 0 && entries[p] > entries[p - 1]; --p) std::swap(entries[p], entries[p - 1]);
}

// What a token update reads and writes for one topic, in one cache line:
// the definition's quotients for the thread's current N_k and n_dk, and
// for N_k + 1 and n_dk + 1 (ready before a token's new topic is known).
struct alignas(64) TopicTerms {
  double smoothing;       // f_k(N_k)
  double document;        // g(n_dk, N_k), also for n_dk = 0
  double smoothing_up;    // f_k(N_k + 1)
  double document_up;     // g(n_dk + 1, N_k + 1)
  double coefficient_up;  // (alpha_k + n_dk + 1) / (beta_sum + N_k + 1)
  double beta_alpha;      // beta * alpha_k
  double alpha;           // alpha_k
};

}  // namespace

struct ParallelSweeper::Block {
  uint64_t first_doc = 0;
  uint64_t end_doc = 0;
};

struct ParallelSweeper::ThreadScratch {
  ThreadScratch(uint64_t num_topics, uint64_t max_length) {
    terms.resize(num_topics);
    totals.resize(num_topics);
    coefficients.resize(num_topics);
    quotients.resize(num_topics);
    doc_counts.assign(num_topics, 0);
    word_delta.assign(num_topics, 0);
    doc_bits.assign((num_topics + 63) / 64, 0);
    touched_marks.assign(num_topics, 0);
    touched.resize(num_topics + 1);  // touch() writes one past the list
    stale_marks.assign(num_topics, 0);
    stale.resize(num_topics + 1);  // likewise
    scores.resize(2 * num_topics);
    list_topics.resize(2 * num_topics);
    merge_totals.resize(num_topics);
    uint64_t capacity = 16;
    while (capacity < 2 * max_length) capacity *= 2;
    group_slots.assign(capacity, kNone);
    used_slots.resize(max_length);
    groups.resize(max_length);
    changes.resize(2 * max_length);
  }

  uint64_t bytes() const {
    const uint64_t k = totals.size();
    return k * (sizeof(TopicTerms) + sizeof(Count) * 2 + sizeof(double) * 2 + sizeof(int32_t) +
                2 * (sizeof(uint8_t) + sizeof(TopicId)) +
                2 * (sizeof(double) + sizeof(TopicId)) + sizeof(uint64_t)) +
           2 * sizeof(TopicId) + doc_bits.size() * sizeof(uint64_t) +
           group_slots.size() * sizeof(uint32_t) + used_slots.size() * sizeof(uint32_t) +
           groups.size() * sizeof(WordGroup) + changes.size() * sizeof(Change);
  }

  std::vector<TopicTerms> terms;
  // N_k: the snapshot's totals outside a document.
  std::vector<Count> totals;
  // c_k = (alpha_k + n_dk) / (beta_sum + N_k); alpha_k / (beta_sum + S_k)
  // outside a document.
  std::vector<double> coefficients;
  // alpha_k / (beta_sum + N_k), the smoothing walk's terms, for every topic
  // not listed as stale (refreshed only when a walk needs them).
  std::vector<double> quotients;
  std::vector<Count> doc_counts;    // n_dk; zero between documents
  std::vector<int32_t> word_delta;  // D_wk of the scanned word; zero otherwise
  std::vector<uint64_t> doc_bits;   // topics with n_dk > 0
  // Topics whose N_k, n_dk or tables differ from the snapshot's.
  std::vector<uint8_t> touched_marks;
  std::vector<TopicId> touched;
  uint64_t num_touched = 0;
  // Topics whose quotient is out of date.
  std::vector<uint8_t> stale_marks;
  std::vector<TopicId> stale;
  uint64_t num_stale = 0;
  // The word list E(w) of the current token: scores, and the topics of
  // its extras (after the snapshot entries' positions).
  std::vector<double> scores;
  std::vector<TopicId> list_topics;
  // Word -> group, open addressing over a power-of-two table.
  std::vector<uint32_t> group_slots;
  std::vector<uint32_t> used_slots;
  uint64_t num_used_slots = 0;
  std::vector<WordGroup> groups;
  uint64_t num_groups = 0;
  std::vector<Change> changes;
  uint64_t num_changes = 0;
  // The merge's topic totals over this thread's word range.
  std::vector<uint64_t> merge_totals;
};

namespace {

// The sweep's read-only tables, built once per sweep from the snapshot.
struct SweepTables {
  const model::TopicModel* state;
  std::vector<TopicTerms> base_terms;  // each topic's terms with n_dk = 0, N_k = S_k
  std::vector<double> base_quotients;  // alpha_k / (beta_sum + S_k)
  double s0 = 0.0;
};

// One document of a sweep, as the definition in parallel_sweep.h writes it.
// Exactness: every quotient kept in the thread's tables is recomputed
// whenever one of its operands changes, from the same operands in the same
// order as the definition's formula, or moved from where an identical
// computation left it (the values for n + 1 and N + 1 become current when
// a token moves in; a token's removal keeps the values it displaces, and a
// token that returns to its topic restores every operand and every value).
class DocumentSampler {
 public:
  DocumentSampler(const SweepTables& tables, ParallelSweeper::ThreadScratch& scratch)
      : state_(*tables.state),
        tables_(tables),
        x_(scratch),
        num_topics_(state_.num_topics),
        beta_(state_.beta),
        beta_sum_(state_.beta_sum),
        mask_(state_.topic_mask),
        shift_(state_.count_shift),
        arena_(state_.word_topic_counts.data()),
        word_offsets_(state_.word_offsets.data()),
        terms_(scratch.terms.data()),
        totals_(scratch.totals.data()),
        doc_counts_(scratch.doc_counts.data()),
        coefficients_(scratch.coefficients.data()),
        word_delta_(scratch.word_delta.data()),
        doc_bits_(scratch.doc_bits.data()),
        num_bit_words_(scratch.doc_bits.size()) {}

  // Samples the document's tokens; topics holds their topics from the start
  // of the sweep and receives the new ones.  Bit first_token + i of
  // repeated says whether token i's word occurs again in the document.
  void run(const std::vector<WordId>& words, TopicId* topics, const uint64_t* repeated,
           uint64_t first_token, RandomSource& random) {
    const size_t length = words.size();
    uint64_t m = 0;  // topics with n_dk > 0
    for (size_t i = 0; i < length; ++i) {
      const TopicId k = topics[i];
      KORRIN_DCHECK(k < num_topics_);
      m += doc_counts_[k] == 0;
      ++doc_counts_[k];
      doc_bits_[k >> 6] |= topic_bit(k);
      touch(k);
    }
    double s = tables_.s0;
    double b = 0.0;
    for_each_doc_topic([&](TopicId k) {
      TopicTerms& term = terms_[k];
      const Count n = doc_counts_[k];
      const double den = beta_sum_ + count_double(totals_[k]);
      term.document = (beta_ * count_double(n)) / den;
      b = b + term.document;
      coefficients_[k] = (term.alpha + count_double(n)) / den;
      const double den_up = beta_sum_ + count_plus(totals_[k], 1);
      term.document_up = (beta_ * count_plus(n, 1)) / den_up;
      term.coefficient_up = (term.alpha + count_plus(n, 1)) / den_up;
      return false;
    });

    const WordId* const word_ids = words.data();
    for (size_t i = 0; i < length; ++i) {
      prefetch_ahead(word_ids, i, length);
      const double u = random.uniform_unit();
      const WordId w = word_ids[i];
      const TopicId old_topic = topics[i];
      const uint64_t bit = first_token + i;
      const bool is_repeated = (repeated[bit >> 6] >> (bit & 63)) & 1;

      // Removal: n_dk0 and N_k0 drop by one; s and b follow.
      TopicTerms& old_term = terms_[old_topic];
      const Count doc_old = doc_counts_[old_topic];
      const Count total_old = totals_[old_topic];
      const bool leaves = doc_old == 1;
      doc_counts_[old_topic] = doc_old - 1;
      if (leaves) {
        doc_bits_[old_topic >> 6] &= ~topic_bit(old_topic);
        --m;
      }
      totals_[old_topic] = total_old - 1;
      const double den_removed = beta_sum_ + count_double(uint64_t{total_old} - 1);
      const double coefficient_kept = old_term.coefficient_up;
      old_term.coefficient_up = coefficients_[old_topic];
      coefficients_[old_topic] = (old_term.alpha + count_double(uint64_t{doc_old} - 1)) / den_removed;
      const double smoothing_removed = old_term.beta_alpha / den_removed;
      const double document_removed =
          (beta_ * count_double(uint64_t{doc_old} - 1)) / den_removed;
      s = (s - old_term.smoothing) + smoothing_removed;
      b = (b - old_term.document) + document_removed;
      const double smoothing_kept = old_term.smoothing_up;
      const double document_kept = old_term.document_up;
      old_term.smoothing_up = old_term.smoothing;
      old_term.smoothing = smoothing_removed;
      old_term.document_up = old_term.document;
      old_term.document = document_removed;

      // The word list and its scores.  A word met once in the document has
      // one change, the removal itself.
      uint32_t group = kNone;
      if (is_repeated) {
        group = find_group(w);
        add_change(group, old_topic, -1, false);
        for (uint32_t c = x_.groups[group].head; c != kNone; c = x_.changes[c].next) {
          word_delta_[x_.changes[c].topic] = x_.changes[c].delta;
        }
      } else {
        word_delta_[old_topic] = -1;
      }
      const uint32_t* const entries = arena_ + word_offsets_[w];
      const uint64_t num_slots = word_offsets_[w + 1] - word_offsets_[w];
      double* const scores = x_.scores.data();
      TopicId* const list_topics = x_.list_topics.data();
      const double* const coefficients = coefficients_;
      const int32_t* const word_delta = word_delta_;
      const uint32_t mask = mask_;
      const uint32_t shift = shift_;
      double t = 0.0;
      uint64_t num_listed = 0;
      for (uint64_t p = 0; p < num_slots; ++p) {
        const uint32_t e = entries[p];
        if (e == 0) break;
        const TopicId k = e & mask;
        // N_wk >= 0, so the signed conversion gives the same double as
        // the unsigned one, in one instruction.
        const int64_t count = int64_t{e >> shift} + word_delta[k];
        const double score = coefficients[k] * static_cast<double>(count);
        scores[num_listed] = score;
        t = t + score;
        ++num_listed;
      }
      const uint64_t num_snapshot = num_listed;
      if (is_repeated) {
        for (uint32_t c = x_.groups[group].head; c != kNone; c = x_.changes[c].next) {
          const Change& change = x_.changes[c];
          word_delta_[change.topic] = 0;
          if (!change.extra) continue;
          const double score =
              coefficients[change.topic] * count_double(static_cast<uint64_t>(change.delta));
          scores[num_listed] = score;
          list_topics[num_listed] = change.topic;
          t = t + score;
          ++num_listed;
        }
      } else {
        word_delta_[old_topic] = 0;
      }

      // The choice.  from_list: z is the topic of list entry r.
      double x = ((s + b) + t) * u;
      TopicId z;
      bool from_list = false;
      uint64_t r = 0;
      if (x < t && num_listed > 0) {
        if (x > 0) {
          x = x - scores[0];
          while (x > 0) {
            ++r;
            if (r < num_listed) {
              x = x - scores[r];
            } else {
              break;
            }
          }
          r = std::min(r, num_listed - 1);
        }
        z = r < num_snapshot ? entries[r] & mask : list_topics[r];
        from_list = true;
      } else if (m > 0 && x - t < b) {
        double y = (x - t) / beta_;
        z = 0;
        for_each_doc_topic([&](TopicId k) {
          z = k;
          y = y - count_double(doc_counts_[k]) / (beta_sum_ + count_double(totals_[k]));
          return !(y > 0);
        });
      } else {
        z = choose_smoothing_topic(((x - t) - b) / beta_, old_topic);
      }

      // Addition.
      if (z == old_topic) {
        // Every operand is back to its value before the token, and so is
        // every quotient: the ones moved aside at the removal.
        doc_counts_[z] = doc_old;
        if (leaves) {
          doc_bits_[z >> 6] |= topic_bit(z);
          ++m;
        }
        totals_[z] = total_old;
        s = (s - smoothing_removed) + old_term.smoothing_up;
        b = (b - document_removed) + old_term.document_up;
        old_term.smoothing = old_term.smoothing_up;
        old_term.smoothing_up = smoothing_kept;
        old_term.document = old_term.document_up;
        old_term.document_up = document_kept;
        coefficients_[z] = old_term.coefficient_up;
        old_term.coefficient_up = coefficient_kept;
      } else {
        mark_stale(old_topic);
        mark_stale(z);
        touch(z);
        TopicTerms& term = terms_[z];
        const Count doc_new = doc_counts_[z];
        const Count total_new = totals_[z];
        doc_counts_[z] = doc_new + 1;
        if (doc_new == 0) {
          doc_bits_[z >> 6] |= topic_bit(z);
          ++m;
        }
        totals_[z] = total_new + 1;
        s = (s - term.smoothing) + term.smoothing_up;
        b = (b - term.document) + term.document_up;
        term.smoothing = term.smoothing_up;
        term.document = term.document_up;
        coefficients_[z] = term.coefficient_up;
        const double den_up = beta_sum_ + count_plus(total_new, 2);
        term.smoothing_up = term.beta_alpha / den_up;
        term.document_up = (beta_ * count_plus(doc_new, 2)) / den_up;
        term.coefficient_up = (term.alpha + count_plus(doc_new, 2)) / den_up;
      }
      if (is_repeated) {
        // z joins the word's changes; a topic outside the word's snapshot
        // entries becomes an extra.
        bool found = false;
        for (uint32_t c = x_.groups[group].head; c != kNone; c = x_.changes[c].next) {
          if (x_.changes[c].topic == z) {
            x_.changes[c].delta += 1;
            found = true;
            break;
          }
        }
        if (!found) {
          // An entry of the list that is not a change is a snapshot entry.
          bool in_snapshot = from_list;
          for (uint64_t q = 0; q < num_snapshot && !in_snapshot; ++q) {
            in_snapshot = (entries[q] & mask) == z;
          }
          append_change(group, z, +1, !in_snapshot);
        }
      }
      topics[i] = z;
    }
    leave_document();
  }

 private:
  void touch(TopicId k) {
    x_.touched[x_.num_touched] = k;
    x_.num_touched += x_.touched_marks[k] ^ 1u;
    x_.touched_marks[k] = 1;
  }

  void mark_stale(TopicId k) {
    x_.stale[x_.num_stale] = k;
    x_.num_stale += x_.stale_marks[k] ^ 1u;
    x_.stale_marks[k] = 1;
  }

  // The words of coming tokens are known: fetch the offsets of the word
  // kPrefetchDistance tokens ahead and the first slots of the word half as
  // far ahead, whose offsets were fetched earlier.
  void prefetch_ahead(const WordId* words, size_t i, size_t length) const {
    __builtin_prefetch(word_offsets_ + words[std::min(i + kPrefetchDistance, length - 1)]);
    const WordId ahead = words[std::min(i + kPrefetchDistance / 2, length - 1)];
    const uint64_t begin = word_offsets_[ahead];
    const uint64_t end = word_offsets_[ahead + 1];
    __builtin_prefetch(arena_ + begin);
    __builtin_prefetch(arena_ + std::min(begin + 16, end));
  }

  // Every topic in increasing order, after refreshing the stale quotients;
  // K - 1 if the walk runs out.
  TopicId choose_smoothing_topic(double y, TopicId old_topic) {
    // The old topic's total is one short now, and back to what it was if
    // the token returns to it: stale either way.
    mark_stale(old_topic);
    double* const quotients = x_.quotients.data();
    for (uint64_t j = 0; j < x_.num_stale; ++j) {
      const TopicId k = x_.stale[j];
      quotients[k] = terms_[k].alpha / (beta_sum_ + count_double(totals_[k]));
      x_.stale_marks[k] = 0;
    }
    x_.num_stale = 0;
    mark_stale(old_topic);
    for (uint64_t k = 0; k < num_topics_; ++k) {
      y = y - quotients[k];
      if (!(y > 0)) return static_cast<TopicId>(k);
    }
    return static_cast<TopicId>(num_topics_ - 1);
  }

  template <typename Visit>
  void for_each_doc_topic(Visit&& visit) const {
    for (uint64_t word = 0; word < num_bit_words_; ++word) {
      for (uint64_t rest = doc_bits_[word]; rest != 0; rest &= rest - 1) {
        if (visit(static_cast<TopicId>(64 * word + std::countr_zero(rest)))) return;
      }
    }
  }

  uint32_t find_group(WordId w) {
    const uint64_t mask = x_.group_slots.size() - 1;
    uint64_t slot = (uint64_t{w} * 0x9E3779B97F4A7C15ull) >> 20 & mask;
    for (;;) {
      const uint32_t group = x_.group_slots[slot];
      if (group == kNone) break;
      if (x_.groups[group].word == w) return group;
      slot = (slot + 1) & mask;
    }
    const uint32_t group = static_cast<uint32_t>(x_.num_groups++);
    x_.groups[group] = WordGroup{w, kNone, kNone};
    x_.group_slots[slot] = group;
    x_.used_slots[x_.num_used_slots++] = static_cast<uint32_t>(slot);
    return group;
  }

  // Adds delta to the word's change for topic k, creating it (last in the
  // list) if the word has none; `extra` applies only to a new change.
  void add_change(uint32_t group, TopicId k, int32_t delta, bool extra) {
    for (uint32_t c = x_.groups[group].head; c != kNone; c = x_.changes[c].next) {
      if (x_.changes[c].topic == k) {
        x_.changes[c].delta += delta;
        return;
      }
    }
    append_change(group, k, delta, extra);
  }

  // A new change for topic k, last in the word's list.
  void append_change(uint32_t group, TopicId k, int32_t delta, bool extra) {
    WordGroup& rec = x_.groups[group];
    const uint32_t c = static_cast<uint32_t>(x_.num_changes++);
    x_.changes[c] = Change{k, delta, kNone, static_cast<uint8_t>(extra)};
    if (rec.tail == kNone) {
      rec.head = c;
    } else {
      x_.changes[rec.tail].next = c;
    }
    rec.tail = c;
  }

  // Every table back to the snapshot's values; the document's groups gone.
  void leave_document() {
    const Count* snapshot_totals = state_.topic_totals.data();
    for (uint64_t j = 0; j < x_.num_touched; ++j) {
      const TopicId k = x_.touched[j];
      totals_[k] = snapshot_totals[k];
      terms_[k] = tables_.base_terms[k];
      coefficients_[k] = tables_.base_quotients[k];
      x_.quotients[k] = tables_.base_quotients[k];
      doc_counts_[k] = 0;
      x_.touched_marks[k] = 0;
    }
    x_.num_touched = 0;
    // Every stale topic was touched, so its quotient is the base one again.
    for (uint64_t j = 0; j < x_.num_stale; ++j) x_.stale_marks[x_.stale[j]] = 0;
    x_.num_stale = 0;
    std::fill_n(doc_bits_, num_bit_words_, 0);
    for (uint64_t j = 0; j < x_.num_used_slots; ++j) x_.group_slots[x_.used_slots[j]] = kNone;
    x_.num_used_slots = 0;
    x_.num_groups = 0;
    x_.num_changes = 0;
  }

  const model::TopicModel& state_;
  const SweepTables& tables_;
  ParallelSweeper::ThreadScratch& x_;
  const uint64_t num_topics_;
  const double beta_;
  const double beta_sum_;
  const uint32_t mask_;
  const uint32_t shift_;
  const uint32_t* const arena_;
  const uint64_t* const word_offsets_;
  TopicTerms* const terms_;
  Count* const totals_;
  Count* const doc_counts_;
  double* const coefficients_;
  int32_t* const word_delta_;
  uint64_t* const doc_bits_;
  const uint64_t num_bit_words_;
};

// The arena, offsets and totals of `state` built from its assignments (the
// layout of TopicModel::initialize: min(frequency, K) slots per word).
void build_counts(model::TopicModel& state, const Corpus& corpus) {
  const uint64_t num_words = state.num_types;
  const uint64_t num_topics = state.num_topics;
  std::vector<uint64_t> frequency(num_words, 0);
  for (const std::vector<WordId>& words : corpus.documents) {
    for (WordId w : words) ++frequency[w];
  }
  state.word_offsets.assign(num_words + 1, 0);
  for (uint64_t w = 0; w < num_words; ++w) {
    state.word_offsets[w + 1] = state.word_offsets[w] + std::min(frequency[w], num_topics);
  }
  state.word_topic_counts.assign(state.word_offsets[num_words], 0);
  std::fill(state.topic_totals.begin(), state.topic_totals.end(), 0);
  for (uint64_t d = 0; d < corpus.documents.size(); ++d) {
    const std::vector<WordId>& words = corpus.documents[d];
    const TopicId* topics = state.topic_assignments.data() + state.doc_offsets[d];
    for (size_t i = 0; i < words.size(); ++i) {
      const WordId w = words[i];
      increment_entry(state.word_topic_counts.data() + state.word_offsets[w],
                      state.word_offsets[w + 1] - state.word_offsets[w], topics[i],
                      state.topic_mask, state.count_shift);
      ++state.topic_totals[topics[i]];
    }
  }
}

}  // namespace

ParallelSweeper::ParallelSweeper(const Corpus& corpus, uint64_t num_topics, size_t num_threads,
                                 uint64_t first_doc)
    : corpus_(corpus), num_topics_(num_topics), first_doc_(first_doc) {
  KORRIN_CHECK(num_topics >= 1);
  uint64_t max_length = 0;
  const uint64_t num_docs = corpus.documents.size();
  uint64_t d = 0;
  while (d < num_docs) {
    Block block;
    block.first_doc = d;
    uint64_t tokens = 0;
    while (d < num_docs && tokens < kBlockTokens) {
      tokens += corpus.documents[d].size();
      max_length = std::max<uint64_t>(max_length, corpus.documents[d].size());
      ++d;
    }
    block.end_doc = d;
    blocks_.push_back(block);
  }
  const size_t threads = std::max<size_t>(num_threads, 1);
  for (size_t t = 0; t < threads; ++t) {
    scratch_.push_back(std::make_unique<ThreadScratch>(num_topics, max_length));
  }

  // Repeated-word marks, word frequencies and each word's tokens, with a
  // count per word type that lives only here.
  const uint64_t num_types = corpus.num_types();
  std::vector<uint64_t> frequency(num_types, 0);
  std::vector<uint32_t> in_doc(num_types, 0);
  num_tokens_ = 0;
  for (const std::vector<WordId>& words : corpus.documents) num_tokens_ += words.size();
  repeated_.assign((num_tokens_ + 63) / 64, 0);
  uint64_t token = 0;
  for (const std::vector<WordId>& words : corpus.documents) {
    for (WordId w : words) {
      KORRIN_CHECK(w < num_types);
      ++in_doc[w];
      ++frequency[w];
    }
    for (WordId w : words) {
      if (in_doc[w] > 1) repeated_[token >> 6] |= uint64_t{1} << (token & 63);
      ++token;
    }
    for (WordId w : words) in_doc[w] = 0;
  }
  word_starts_.assign(num_types + 1, 0);
  for (uint64_t w = 0; w < num_types; ++w) word_starts_[w + 1] = word_starts_[w] + frequency[w];
  auto fill_tokens = [&](auto& word_tokens) {
    word_tokens.resize(num_tokens_);
    std::vector<uint64_t> next(word_starts_.begin(), word_starts_.end() - 1);
    uint64_t i = 0;
    for (const std::vector<WordId>& words : corpus.documents) {
      for (WordId w : words) word_tokens[next[w]++] = i++;
    }
  };
  if (num_tokens_ <= UINT32_MAX) {
    fill_tokens(word_tokens32_);
  } else {
    fill_tokens(word_tokens64_);
  }
  // Merge ranges for 1 .. threads threads, cut where the running token
  // count passes each share.
  for (size_t n = 1; n <= threads; ++n) {
    std::vector<WordId> bounds(n + 1, static_cast<WordId>(num_types));
    bounds[0] = 0;
    size_t next = 1;
    for (uint64_t w = 0; w < num_types && next < n; ++w) {
      while (next < n && word_starts_[w + 1] * n >= num_tokens_ * next) {
        bounds[next++] = static_cast<WordId>(w + 1);
      }
    }
    merge_ranges_.push_back(std::move(bounds));
  }
}

ParallelSweeper::~ParallelSweeper() = default;

uint64_t ParallelSweeper::bytes() const {
  uint64_t total = blocks_.size() * sizeof(Block) + repeated_.size() * sizeof(uint64_t) +
                   word_starts_.size() * sizeof(uint64_t) +
                   word_tokens32_.size() * sizeof(uint32_t) +
                   word_tokens64_.size() * sizeof(uint64_t);
  for (const auto& ranges : merge_ranges_) total += ranges.size() * sizeof(WordId);
  for (const auto& scratch : scratch_) total += scratch->bytes();
  return total;
}

void ParallelSweeper::initialize(model::TopicModel& state, uint64_t seed, ThreadPool& pool) {
  KORRIN_CHECK(state.num_topics == num_topics_);
  const uint64_t num_docs = corpus_.documents.size();
  state.doc_offsets.assign(num_docs + 1, 0);
  for (uint64_t d = 0; d < num_docs; ++d) {
    for (WordId w : corpus_.documents[d]) KORRIN_CHECK(w < state.num_types);
    state.doc_offsets[d + 1] = state.doc_offsets[d] + corpus_.documents[d].size();
  }
  state.topic_assignments.resize(state.doc_offsets[num_docs]);
  const uint64_t key = parallel_stream_key(seed, 0);
  pool.run(blocks_.size(), [&](size_t b) {
    for (uint64_t d = blocks_[b].first_doc; d < blocks_[b].end_doc; ++d) {
      if (corpus_.documents[d].empty()) continue;
      RandomSource random(key, first_doc_ + d);
      TopicId* topics = state.topic_assignments.data() + state.doc_offsets[d];
      for (size_t i = 0; i < corpus_.documents[d].size(); ++i) {
        topics[i] = static_cast<TopicId>(random.uniform_below(num_topics_));
      }
    }
  });
  build_counts(state, corpus_);
}

void ParallelSweeper::run_sweep(model::TopicModel& state, uint64_t seed, uint64_t sweep,
                                ThreadPool& pool) {
  sample(state, seed, sweep, pool);
  merge(state, pool);
}

void ParallelSweeper::sample(model::TopicModel& state, uint64_t seed, uint64_t sweep,
                             ThreadPool& pool) {
  KORRIN_CHECK(state.num_topics == num_topics_);
  KORRIN_CHECK(state.num_docs() == corpus_.documents.size());
  KORRIN_CHECK(pool.num_threads() <= scratch_.size());
  KORRIN_CHECK(state.topic_assignments.size() == num_tokens_);
  SweepTables tables;
  tables.state = &state;
  tables.base_terms.resize(num_topics_);
  tables.base_quotients.resize(num_topics_);
  const double beta = state.beta;
  const double beta_sum = state.beta_sum;
  double s0 = 0.0;
  for (uint64_t k = 0; k < num_topics_; ++k) {
    TopicTerms& term = tables.base_terms[k];
    const Count total = state.topic_totals[k];
    const double den = beta_sum + count_double(total);
    const double den_up = beta_sum + count_plus(total, 1);
    term.alpha = state.alpha[k];
    term.beta_alpha = beta * state.alpha[k];
    term.smoothing = term.beta_alpha / den;
    s0 = s0 + term.smoothing;
    term.document = (beta * count_double(0)) / den;
    term.smoothing_up = term.beta_alpha / den_up;
    term.document_up = (beta * count_plus(0, 1)) / den_up;
    term.coefficient_up = (term.alpha + count_plus(0, 1)) / den_up;
    tables.base_quotients[k] = state.alpha[k] / den;
  }
  tables.s0 = s0;
  const uint64_t key = parallel_stream_key(seed, sweep);

  std::atomic<size_t> next_block{0};
  pool.run(pool.num_threads(), [&](size_t thread) {
    ThreadScratch& scratch = *scratch_[thread];
    std::copy(state.topic_totals.begin(), state.topic_totals.end(), scratch.totals.begin());
    std::copy(tables.base_terms.begin(), tables.base_terms.end(), scratch.terms.begin());
    std::copy(tables.base_quotients.begin(), tables.base_quotients.end(),
              scratch.coefficients.begin());
    std::copy(tables.base_quotients.begin(), tables.base_quotients.end(),
              scratch.quotients.begin());
    DocumentSampler sampler(tables, scratch);
    for (;;) {
      const size_t b = next_block.fetch_add(1, std::memory_order_relaxed);
      if (b >= blocks_.size()) break;
      const Block& block = blocks_[b];
      for (uint64_t d = block.first_doc; d < block.end_doc; ++d) {
        const std::vector<WordId>& words = corpus_.documents[d];
        if (words.empty()) continue;
        const uint64_t first = state.doc_offsets[d];
        KORRIN_CHECK(state.doc_offsets[d + 1] - first == words.size());
        RandomSource random(key, first_doc_ + d);
        sampler.run(words, state.topic_assignments.data() + first, repeated_.data(), first,
                    random);
      }
    }
  });
}

namespace {

// Rebuilds the packed arrays of the words in [low, high) from the tokens'
// topics, and adds their counts to totals.  Each array gets its non-zero
// counts sorted in packed order (count descending, then topic descending)
// and empty slots after them: the one order a word's counts have, however
// they were reached.  row (K, all zero) and list, packed (K each) are
// scratch; row is zero again on return.
template <typename Index>
void rebuild_words(model::TopicModel& state, const uint64_t* word_starts,
                   const Index* word_tokens, WordId low, WordId high, Count* row,
                   TopicId* list, uint32_t* packed, uint64_t* totals) {
  constexpr uint64_t kAhead = 16;
  const TopicId* const topics = state.topic_assignments.data();
  uint32_t* const arena = state.word_topic_counts.data();
  const uint64_t* const offsets = state.word_offsets.data();
  const uint32_t shift = state.count_shift;
  const uint64_t end = word_starts[high];
  for (WordId w = low; w < high; ++w) {
    uint64_t num = 0;
    for (uint64_t j = word_starts[w]; j < word_starts[w + 1]; ++j) {
      __builtin_prefetch(topics + word_tokens[std::min(j + kAhead, end - 1)]);
      const TopicId k = topics[word_tokens[j]];
      list[num] = k;
      num += row[k] == 0;
      ++row[k];
    }
    uint32_t* const entries = arena + offsets[w];
    const uint64_t num_slots = offsets[w + 1] - offsets[w];
    KORRIN_CHECK(num <= num_slots);
    for (uint64_t r = 0; r < num; ++r) {
      const TopicId k = list[r];
      packed[r] = (row[k] << shift) | k;
      totals[k] += row[k];
      row[k] = 0;
    }
    std::sort(packed, packed + num, [](uint32_t a, uint32_t b) { return a > b; });
    std::copy(packed, packed + num, entries);
    std::fill(entries + num, entries + num_slots, 0);
  }
}

}  // namespace

// The merge: the counts of the new assignments, rebuilt word by word, which
// is S plus every document's changes, with no floating point involved.
// Each thread owns a range of words, so no two threads write the same
// packed array; the topic totals are integer sums over the ranges.
void ParallelSweeper::merge(model::TopicModel& state, ThreadPool& pool) {
  const size_t num_tasks = pool.num_threads();
  const std::vector<WordId>& bounds = merge_ranges_[num_tasks - 1];
  pool.run(num_tasks, [&](size_t task) {
    ThreadScratch& x = *scratch_[task];
    std::fill(x.merge_totals.begin(), x.merge_totals.end(), 0);
    if (bounds[task] == bounds[task + 1] || num_tokens_ == 0) return;
    if (!word_tokens32_.empty()) {
      rebuild_words(state, word_starts_.data(), word_tokens32_.data(), bounds[task],
                    bounds[task + 1], x.doc_counts.data(), x.touched.data(),
                    x.list_topics.data(), x.merge_totals.data());
    } else {
      rebuild_words(state, word_starts_.data(), word_tokens64_.data(), bounds[task],
                    bounds[task + 1], x.doc_counts.data(), x.touched.data(),
                    x.list_topics.data(), x.merge_totals.data());
    }
  });
  for (uint64_t k = 0; k < num_topics_; ++k) {
    uint64_t total = 0;
    for (size_t task = 0; task < num_tasks; ++task) total += scratch_[task]->merge_totals[k];
    state.topic_totals[k] = static_cast<Count>(total);
  }
}

}  // namespace korrin
