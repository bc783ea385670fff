// Covered by tests/cpp/parallel_sweep_test.cpp (against
// tests/cpp/testing/parallel_reference.h).
#include "sampler/parallel_sweep.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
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

inline uint64_t topic_bit(TopicId k) { return uint64_t{1} << (k & 63); }

inline double count_double(uint64_t n) { return static_cast<double>(n); }

// A token that changed topic in a sweep, applied to the arena in the merge.
struct Move {
  WordId word;
  TopicId old_topic;
  TopicId new_topic;
};

// One topic's change D_wk to one word's counts within a document, in a
// singly linked list per word kept in creation order.
struct Change {
  TopicId topic;
  int32_t delta;
  uint32_t next;  // kNone at the list's end
  uint8_t extra;  // the topic had no snapshot entry for the word
};

// The document's words that occur in it, each with its list of changes.
struct WordGroup {
  WordId word;
  uint32_t head;
  uint32_t tail;
};

// Decrements topic k's count in a word's packed array (the entry exists),
// then restores the order.
void decrement_entry(uint32_t* entries, uint64_t num_slots, TopicId k, uint32_t mask,
                     uint32_t shift) {
  uint64_t p = 0;
  while (p < num_slots && entries[p] != 0 && (entries[p] & mask) != k) ++p;
  KORRIN_CHECK(p < num_slots && entries[p] != 0);
  const uint32_t count = entries[p] >> shift;
  entries[p] = count == 1 ? 0 : ((count - 1) << shift) | k;
  for (; p + 1 < num_slots && entries[p] < entries[p + 1]; ++p) {
    std::swap(entries[p], entries[p + 1]);
  }
}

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

}  // namespace

struct ParallelSweeper::Block {
  uint64_t first_doc = 0;
  uint64_t end_doc = 0;
  std::vector<Move> moves;  // capacity: the block's tokens
  uint64_t num_moves = 0;
};

struct ParallelSweeper::ThreadScratch {
  ThreadScratch(uint64_t num_topics, uint64_t max_length) {
    totals.resize(num_topics);
    coefficients.resize(num_topics);
    quotients.resize(num_topics);
    doc_counts.assign(num_topics, 0);
    word_delta.assign(num_topics, 0);
    doc_bits.assign((num_topics + 63) / 64, 0);
    touched_marks.assign(num_topics, 0);
    touched.resize(num_topics + 1);  // touch() writes one past the list
    scores.resize(2 * num_topics);
    list_topics.resize(2 * num_topics);
    uint64_t capacity = 16;
    while (capacity < 2 * max_length) capacity *= 2;
    group_slots.assign(capacity, kNone);
    used_slots.resize(max_length);
    groups.resize(max_length);
    changes.resize(2 * max_length);
  }

  uint64_t bytes() const {
    return totals.size() * (sizeof(Count) * 2 + sizeof(double) * 2 + sizeof(int32_t) +
                            sizeof(uint8_t) + sizeof(TopicId) +
                            2 * (sizeof(double) + sizeof(TopicId))) +
           doc_bits.size() * sizeof(uint64_t) + group_slots.size() * sizeof(uint32_t) +
           used_slots.size() * sizeof(uint32_t) + groups.size() * sizeof(WordGroup) +
           changes.size() * sizeof(Change);
  }

  // N_k: the snapshot's totals outside a document.
  std::vector<Count> totals;
  // c_k = (alpha_k + n_dk) / (beta_sum + N_k); alpha_k / (beta_sum + S_k)
  // outside a document.
  std::vector<double> coefficients;
  // alpha_k / (beta_sum + N_k), the smoothing walk's terms.
  std::vector<double> quotients;
  std::vector<Count> doc_counts;    // n_dk; zero between documents
  std::vector<int32_t> word_delta;  // D_wk of the scanned word; zero otherwise
  std::vector<uint64_t> doc_bits;   // topics with n_dk > 0
  // Topics whose N_k, n_dk or tables differ from the snapshot's.
  std::vector<uint8_t> touched_marks;
  std::vector<TopicId> touched;
  uint64_t num_touched = 0;
  // The word list E(w) of the current token: scores and topics.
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
};

namespace {

// The sweep's read-only tables, built once per sweep from the snapshot.
struct SweepTables {
  const model::TopicModel* state;
  std::vector<double> beta_alpha;       // beta * alpha_k
  std::vector<double> base_quotients;   // alpha_k / (beta_sum + S_k)
  double s0 = 0.0;
};

// One document of a sweep, as the definition in parallel_sweep.h writes it.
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
        alpha_(state_.alpha.data()),
        beta_alpha_(tables.beta_alpha.data()),
        arena_(state_.word_topic_counts.data()),
        word_offsets_(state_.word_offsets.data()) {}

  // Samples the document's tokens; topics holds their topics from the start
  // of the sweep and receives the new ones.  Appends each changed token to
  // moves.
  void run(const std::vector<WordId>& words, TopicId* topics, RandomSource& random, Move* moves,
           uint64_t& num_moves) {
    const size_t length = words.size();
    Count* const totals = x_.totals.data();
    Count* const doc_counts = x_.doc_counts.data();
    double* const coefficients = x_.coefficients.data();

    for (size_t i = 0; i < length; ++i) {
      const TopicId k = topics[i];
      KORRIN_DCHECK(k < num_topics_);
      ++doc_counts[k];
      x_.doc_bits[k >> 6] |= topic_bit(k);
      touch(k);
    }
    double s = tables_.s0;
    double b = 0.0;
    for_each_doc_topic([&](TopicId k) {
      b = b + g(doc_counts[k], totals[k]);
      coefficients[k] = (alpha_[k] + count_double(doc_counts[k])) /
                        (beta_sum_ + count_double(totals[k]));
      return false;
    });

    for (size_t i = 0; i < length; ++i) {
      const double u = random.uniform_unit();
      const WordId w = words[i];
      const TopicId old_topic = topics[i];
      const uint32_t group = find_group(w);

      // Removal.
      {
        const Count total = totals[old_topic];
        const Count n = doc_counts[old_topic];
        s = (s - f(old_topic, total)) + f(old_topic, uint64_t{total} - 1);
        b = (b - g(n, total)) + g(uint64_t{n} - 1, uint64_t{total} - 1);
        set_counts(old_topic, n - 1, total - 1);
      }
      add_change(group, old_topic, -1, false);

      // The word list and its scores.
      const uint32_t* const entries = arena_ + word_offsets_[w];
      const uint64_t num_slots = word_offsets_[w + 1] - word_offsets_[w];
      const WordGroup& g_rec = x_.groups[group];
      for (uint32_t c = g_rec.head; c != kNone; c = x_.changes[c].next) {
        x_.word_delta[x_.changes[c].topic] = x_.changes[c].delta;
      }
      double t = 0.0;
      uint64_t m = 0;
      for (uint64_t p = 0; p < num_slots; ++p) {
        const uint32_t e = entries[p];
        if (e == 0) break;
        const TopicId k = e & mask_;
        const int64_t count = int64_t{e >> shift_} + x_.word_delta[k];
        const double score = coefficients[k] * count_double(static_cast<uint64_t>(count));
        x_.scores[m] = score;
        x_.list_topics[m] = k;
        t = t + score;
        ++m;
      }
      const uint64_t num_snapshot = m;
      for (uint32_t c = g_rec.head; c != kNone; c = x_.changes[c].next) {
        const Change& change = x_.changes[c];
        x_.word_delta[change.topic] = 0;
        if (!change.extra) continue;
        const double score =
            coefficients[change.topic] * count_double(static_cast<uint64_t>(change.delta));
        x_.scores[m] = score;
        x_.list_topics[m] = change.topic;
        t = t + score;
        ++m;
      }

      // The choice.
      double x = ((s + b) + t) * u;
      TopicId z;
      if (x < t && m > 0) {
        uint64_t r = 0;
        if (x > 0) {
          x = x - x_.scores[0];
          while (x > 0) {
            ++r;
            if (r < m) {
              x = x - x_.scores[r];
            } else {
              break;
            }
          }
          r = std::min(r, m - 1);
        }
        z = x_.list_topics[r];
      } else if (has_doc_topics() && x - t < b) {
        double y = (x - t) / beta_;
        z = 0;
        for_each_doc_topic([&](TopicId k) {
          z = k;
          y = y - count_double(doc_counts[k]) / (beta_sum_ + count_double(totals[k]));
          return !(y > 0);
        });
      } else {
        double y = ((x - t) - b) / beta_;
        z = static_cast<TopicId>(num_topics_ - 1);
        const double* const quotients = x_.quotients.data();
        for (uint64_t k = 0; k < num_topics_; ++k) {
          y = y - quotients[k];
          if (!(y > 0)) {
            z = static_cast<TopicId>(k);
            break;
          }
        }
      }

      // Addition.
      {
        const Count total = totals[z];
        const Count n = doc_counts[z];
        s = (s - f(z, total)) + f(z, uint64_t{total} + 1);
        b = (b - g(n, total)) + g(uint64_t{n} + 1, uint64_t{total} + 1);
        set_counts(z, n + 1, total + 1);
      }
      if (!find_change(group, z)) {
        bool in_snapshot = false;
        for (uint64_t r = 0; r < num_snapshot; ++r) in_snapshot |= x_.list_topics[r] == z;
        add_change(group, z, +1, !in_snapshot);
      } else {
        add_change(group, z, +1, false);
      }
      topics[i] = z;
      if (z != old_topic) moves[num_moves++] = Move{w, old_topic, z};
    }
    leave_document(words);
  }

 private:
  double f(TopicId k, uint64_t total) const {
    return beta_alpha_[k] / (beta_sum_ + count_double(total));
  }
  double g(uint64_t n, uint64_t total) const {
    return (beta_ * count_double(n)) / (beta_sum_ + count_double(total));
  }

  void touch(TopicId k) {
    x_.touched[x_.num_touched] = k;
    x_.num_touched += x_.touched_marks[k] ^ 1u;
    x_.touched_marks[k] = 1;
  }

  // New n_dk and N_k for topic k, with the tables that depend on them.
  void set_counts(TopicId k, Count n, Count total) {
    const Count before = x_.doc_counts[k];
    x_.doc_counts[k] = n;
    if (n == 0) {
      x_.doc_bits[k >> 6] &= ~topic_bit(k);
    } else if (before == 0) {
      x_.doc_bits[k >> 6] |= topic_bit(k);
    }
    x_.totals[k] = total;
    const double den = beta_sum_ + count_double(total);
    x_.coefficients[k] = (alpha_[k] + count_double(n)) / den;
    x_.quotients[k] = alpha_[k] / den;
    touch(k);
  }

  bool has_doc_topics() const {
    for (uint64_t word : x_.doc_bits) {
      if (word != 0) return true;
    }
    return false;
  }

  template <typename Visit>
  void for_each_doc_topic(Visit&& visit) const {
    const uint64_t* bits = x_.doc_bits.data();
    const uint64_t num_words = x_.doc_bits.size();
    for (uint64_t word = 0; word < num_words; ++word) {
      for (uint64_t rest = bits[word]; rest != 0; rest &= rest - 1) {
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

  bool find_change(uint32_t group, TopicId k) const {
    for (uint32_t c = x_.groups[group].head; c != kNone; c = x_.changes[c].next) {
      if (x_.changes[c].topic == k) return true;
    }
    return false;
  }

  // Adds delta to the word's change for topic k, creating it (last in the
  // list) if the word has none; `extra` applies only to a new change.
  void add_change(uint32_t group, TopicId k, int32_t delta, bool extra) {
    WordGroup& rec = x_.groups[group];
    for (uint32_t c = rec.head; c != kNone; c = x_.changes[c].next) {
      if (x_.changes[c].topic == k) {
        x_.changes[c].delta += delta;
        return;
      }
    }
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
  void leave_document(const std::vector<WordId>&) {
    const Count* snapshot_totals = state_.topic_totals.data();
    for (uint64_t j = 0; j < x_.num_touched; ++j) {
      const TopicId k = x_.touched[j];
      x_.totals[k] = snapshot_totals[k];
      x_.coefficients[k] = tables_.base_quotients[k];
      x_.quotients[k] = tables_.base_quotients[k];
      x_.doc_counts[k] = 0;
      x_.touched_marks[k] = 0;
    }
    x_.num_touched = 0;
    std::fill(x_.doc_bits.begin(), x_.doc_bits.end(), 0);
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
  const double* const alpha_;
  const double* const beta_alpha_;
  const uint32_t* const arena_;
  const uint64_t* const word_offsets_;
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

ParallelSweeper::ParallelSweeper(const Corpus& corpus, uint64_t num_topics, size_t num_threads)
    : corpus_(corpus), num_topics_(num_topics) {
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
    block.moves.resize(tokens);
    blocks_.push_back(std::move(block));
  }
  const size_t threads = std::max<size_t>(num_threads, 1);
  for (size_t t = 0; t < threads; ++t) {
    scratch_.push_back(std::make_unique<ThreadScratch>(num_topics, max_length));
  }
}

ParallelSweeper::~ParallelSweeper() = default;

uint64_t ParallelSweeper::bytes() const {
  uint64_t total = 0;
  for (const Block& block : blocks_) total += block.moves.size() * sizeof(Move) + sizeof(Block);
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
      RandomSource random(key, d);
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
  KORRIN_CHECK(state.num_topics == num_topics_);
  KORRIN_CHECK(state.num_docs() == corpus_.documents.size());
  KORRIN_CHECK(pool.num_threads() <= scratch_.size());
  SweepTables tables;
  tables.state = &state;
  tables.beta_alpha.resize(num_topics_);
  tables.base_quotients.resize(num_topics_);
  double s0 = 0.0;
  for (uint64_t k = 0; k < num_topics_; ++k) {
    const double den = state.beta_sum + count_double(state.topic_totals[k]);
    tables.beta_alpha[k] = state.beta * state.alpha[k];
    s0 = s0 + tables.beta_alpha[k] / den;
    tables.base_quotients[k] = state.alpha[k] / den;
  }
  tables.s0 = s0;
  const uint64_t key = parallel_stream_key(seed, sweep);

  std::atomic<size_t> next_block{0};
  pool.run(pool.num_threads(), [&](size_t thread) {
    ThreadScratch& scratch = *scratch_[thread];
    std::copy(state.topic_totals.begin(), state.topic_totals.end(), scratch.totals.begin());
    std::copy(tables.base_quotients.begin(), tables.base_quotients.end(),
              scratch.coefficients.begin());
    std::copy(tables.base_quotients.begin(), tables.base_quotients.end(),
              scratch.quotients.begin());
    DocumentSampler sampler(tables, scratch);
    for (;;) {
      const size_t b = next_block.fetch_add(1, std::memory_order_relaxed);
      if (b >= blocks_.size()) break;
      Block& block = blocks_[b];
      block.num_moves = 0;
      for (uint64_t d = block.first_doc; d < block.end_doc; ++d) {
        const std::vector<WordId>& words = corpus_.documents[d];
        if (words.empty()) continue;
        KORRIN_CHECK(state.doc_offsets[d + 1] - state.doc_offsets[d] == words.size());
        RandomSource random(key, d);
        sampler.run(words, state.topic_assignments.data() + state.doc_offsets[d], random,
                    block.moves.data(), block.num_moves);
      }
    }
  });

  // The merge: integer changes, the same result in any order.
  for (const Block& block : blocks_) {
    for (uint64_t j = 0; j < block.num_moves; ++j) {
      const Move& move = block.moves[j];
      uint32_t* entries = state.word_topic_counts.data() + state.word_offsets[move.word];
      const uint64_t num_slots = state.word_offsets[move.word + 1] - state.word_offsets[move.word];
      decrement_entry(entries, num_slots, move.old_topic, state.topic_mask, state.count_shift);
      increment_entry(entries, num_slots, move.new_topic, state.topic_mask, state.count_shift);
      --state.topic_totals[move.old_topic];
      ++state.topic_totals[move.new_topic];
    }
  }
}

}  // namespace korrin
