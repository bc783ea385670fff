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
#include "model/packed_counts.h"
#include "model/random.h"
#include "sampler/sweep_steps.h"

namespace korrin {

uint64_t parallel_stream_key(uint64_t seed, uint64_t sweep) {
  uint64_t z = seed + (sweep + 1) * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

namespace {

using sampler::Live;
using sampler::Removal;
using sampler::TopicTerms;

// Blocks are cut by token count alone, so the layout (and nothing that
// matters, since documents are independent) never follows the thread count.
constexpr uint64_t kBlockTokens = 8192;

constexpr uint32_t kNone = UINT32_MAX;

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

template <typename T>
uint64_t vector_bytes(const std::vector<T>& v) {
  return v.size() * sizeof(T);
}

}  // namespace

struct ParallelSweeper::Block {
  uint64_t first_doc = 0;
  uint64_t end_doc = 0;
};

// One thread's working arrays, sized once.  The tables the token steps
// read (sampler/sweep_steps.h) hold the definition's quotients for the
// thread's current N_k and n_dk and for N_k + 1 and n_dk + 1.
struct ParallelSweeper::ThreadScratch {
  ThreadScratch(uint64_t num_topics, uint64_t max_length) {
    terms.resize(num_topics);
    totals.resize(num_topics);
    coefficients.resize(num_topics);
    smoothing_quotients.resize(num_topics);
    doc_counts.assign(num_topics, 0);
    word_delta.assign(num_topics, 0);
    doc_topic_bits.assign((num_topics + 63) / 64, 0);
    touched_marks.assign(num_topics, 0);
    touched.resize(num_topics + 1);  // list_once writes one past the list
    stale_marks.assign(num_topics, 0);
    stale_topics.resize(num_topics + 1);  // likewise
    scores.resize(2 * num_topics);
    list_topics.resize(2 * num_topics);
    uint64_t capacity = 16;
    while (capacity < 2 * max_length) capacity *= 2;
    group_slots.assign(capacity, kNone);
    used_slots.resize(max_length);
    groups.resize(max_length);
    changes.resize(2 * max_length);
    merge_counts.assign(num_topics, 0);
    merge_topics.resize(num_topics + 1);  // rebuild_words writes one past the list
    merge_totals.resize(num_topics);
  }

  uint64_t bytes() const {
    return vector_bytes(terms) + vector_bytes(totals) + vector_bytes(coefficients) +
           vector_bytes(smoothing_quotients) + vector_bytes(doc_counts) +
           vector_bytes(word_delta) + vector_bytes(doc_topic_bits) + vector_bytes(touched_marks) +
           vector_bytes(touched) + vector_bytes(stale_marks) + vector_bytes(stale_topics) +
           vector_bytes(scores) + vector_bytes(list_topics) + vector_bytes(group_slots) +
           vector_bytes(used_slots) + vector_bytes(groups) + vector_bytes(changes) +
           vector_bytes(merge_counts) + vector_bytes(merge_topics) + vector_bytes(merge_totals);
  }

  // Each topic's terms: g(n_dk, N_k) in .document also for n_dk = 0.
  std::vector<TopicTerms> terms;
  // N_k: the snapshot's totals outside a document.
  std::vector<Count> totals;
  // c_k = (alpha_k + n_dk) / (beta_sum + N_k); alpha_k / (beta_sum + S_k)
  // outside a document.
  std::vector<double> coefficients;
  // alpha_k / (beta_sum + N_k), the smoothing walk's terms, for every topic
  // not listed as stale (refreshed only when a walk needs them).
  std::vector<double> smoothing_quotients;
  std::vector<Count> doc_counts;    // n_dk; zero between documents
  std::vector<int32_t> word_delta;  // D_wk of the scanned word; zero otherwise
  std::vector<uint64_t> doc_topic_bits;  // topics with n_dk > 0
  // Topics whose N_k, n_dk or tables differ from the snapshot's.
  std::vector<uint8_t> touched_marks;
  std::vector<TopicId> touched;
  uint64_t num_touched = 0;
  // Topics whose smoothing quotient is out of date (their number is a Live
  // value of the document's loop).
  std::vector<uint8_t> stale_marks;
  std::vector<TopicId> stale_topics;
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
  // The merge: the current word's count per topic (zero between words), its
  // topics in order of first appearance, and the topic totals over this
  // thread's word range.
  std::vector<Count> merge_counts;
  std::vector<TopicId> merge_topics;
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

// One document of a sweep, as the definition in parallel_sweep.h writes it,
// in the token steps of sampler/sweep_steps.h plus this chain's own: the
// word list E(w) read from the snapshot and the document's changes, and the
// bookkeeping of those changes.  Exactness as in sweep_steps.h; the tables
// are restored from the sweep's base tables after each document.
class DocumentSampler : private sampler::TokenSteps {
 public:
  DocumentSampler(const SweepTables& tables, ParallelSweeper::ThreadScratch& scratch)
      : TokenSteps(sampler::tables_over(scratch, scratch.totals.data()),
                   tables.state->num_topics, tables.state->beta, tables.state->beta_sum),
        state_(*tables.state),
        tables_(tables),
        scratch_(scratch),
        mask_(state_.topic_mask),
        shift_(state_.count_shift),
        arena_(state_.word_topic_counts.data()),
        word_offsets_(state_.word_offsets.data()),
        word_delta_(scratch.word_delta.data()) {}

  // Samples the document's tokens; topics holds their topics from the start
  // of the sweep and receives the new ones.  Bit first_token + i of
  // repeated says whether token i's word occurs again in the document.
  void run(const std::vector<WordId>& words, TopicId* topics, const uint64_t* repeated,
           uint64_t first_token, RandomSource& random) {
    const size_t length = words.size();
    Live live;
    enter_document(live, topics, length);
    walk_document_topics([&](TopicId k) {
      touch(k);
      return false;
    });
    live.s = tables_.s0;
    const WordId* const word_ids = words.data();
    for (size_t i = 0; i < length; ++i) {
      sampler::prefetch_word_ahead(word_offsets_, arena_, word_ids, i, length);
      const double u = random.uniform_unit();
      const WordId w = word_ids[i];
      const TopicId old_topic = topics[i];
      const uint64_t bit = first_token + i;
      const bool is_repeated = (repeated[bit >> 6] >> (bit & 63)) & 1;
      Removal removal = remove_token(live, old_topic);
      lose_token_mass(live, removal);
      const uint32_t group = is_repeated ? note_removal(w, old_topic) : kNone;
      const WordList list = list_word(w, old_topic, group);
      const double x = ((live.s + live.b) + list.t) * u;
      TopicId z;
      bool from_list = false;  // z is the topic of a list entry
      if (x < list.t && list.num_listed > 0) {
        const uint64_t r = sampler::choose_word_slot(scratch_.scores.data(), x, list.num_listed);
        z = r < list.num_snapshot ? list.entries[r] & mask_ : scratch_.list_topics[r];
        from_list = true;
      } else {
        z = choose_document_or_smoothing(live, x, list.t, old_topic);
      }
      if (z == old_topic) {
        return_token(live, removal);
      } else {
        touch(z);
        move_token</*kAllDocumentTerms=*/true>(live, removal, z);
      }
      if (is_repeated) note_addition(group, z, list, from_list);
      topics[i] = z;
    }
    leave_document(live);
  }

 private:
  // The word list E(w) of a token: its snapshot entries (scores at the same
  // positions), then its extras.
  struct WordList {
    const uint32_t* entries;  // the word's snapshot entries
    uint64_t num_snapshot;    // non-empty snapshot entries
    uint64_t num_listed;      // scored entries, extras included
    double t;                 // the word mass
  };

  // Lists k among the topics whose tables leave_document restores.
  void touch(TopicId k) {
    sampler::list_once(scratch_.touched.data(), scratch_.touched_marks.data(),
                       scratch_.num_touched, k);
  }

  // The removal of a repeated word's token joins the word's changes.
  // Returns the word's group.
  uint32_t note_removal(WordId w, TopicId old_topic) {
    const uint32_t group = find_group(w);
    add_change(group, old_topic, -1, false);
    return group;
  }

  // The word list and its scores, with the word's changes applied.  A word
  // met once in the document (group kNone) has one change, the removal
  // itself.
  [[gnu::always_inline]] WordList list_word(WordId w, TopicId old_topic, uint32_t group) {
    if (group != kNone) {
      for (uint32_t c = scratch_.groups[group].head; c != kNone; c = scratch_.changes[c].next) {
        word_delta_[scratch_.changes[c].topic] = scratch_.changes[c].delta;
      }
    } else {
      word_delta_[old_topic] = -1;
    }
    WordList list;
    list.entries = arena_ + word_offsets_[w];
    const uint32_t* const entries = list.entries;
    const uint64_t num_slots = word_offsets_[w + 1] - word_offsets_[w];
    // Locals, so that the stores into scores cannot make the compiler reload
    // them from the object on every slot.
    double* const scores = scratch_.scores.data();
    TopicId* const list_topics = scratch_.list_topics.data();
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
    list.num_snapshot = num_listed;
    if (group != kNone) {
      for (uint32_t c = scratch_.groups[group].head; c != kNone; c = scratch_.changes[c].next) {
        const Change& change = scratch_.changes[c];
        word_delta_[change.topic] = 0;
        if (!change.extra) continue;
        const double score =
            coefficients[change.topic] * static_cast<double>(static_cast<uint64_t>(change.delta));
        scores[num_listed] = score;
        list_topics[num_listed] = change.topic;
        t = t + score;
        ++num_listed;
      }
    } else {
      word_delta_[old_topic] = 0;
    }
    list.num_listed = num_listed;
    list.t = t;
    return list;
  }

  // z joins the repeated word's changes; a topic outside the word's
  // snapshot entries becomes an extra.
  void note_addition(uint32_t group, TopicId z, const WordList& list, bool from_list) {
    for (uint32_t c = scratch_.groups[group].head; c != kNone; c = scratch_.changes[c].next) {
      if (scratch_.changes[c].topic == z) {
        scratch_.changes[c].delta += 1;
        return;
      }
    }
    // An entry of the list that is not a change is a snapshot entry.
    bool in_snapshot = from_list;
    for (uint64_t q = 0; q < list.num_snapshot && !in_snapshot; ++q) {
      in_snapshot = (list.entries[q] & mask_) == z;
    }
    append_change(group, z, +1, !in_snapshot);
  }

  uint32_t find_group(WordId w) {
    const uint64_t mask = scratch_.group_slots.size() - 1;
    uint64_t slot = (uint64_t{w} * 0x9E3779B97F4A7C15ull) >> 20 & mask;
    for (;;) {
      const uint32_t group = scratch_.group_slots[slot];
      if (group == kNone) break;
      if (scratch_.groups[group].word == w) return group;
      slot = (slot + 1) & mask;
    }
    const uint32_t group = static_cast<uint32_t>(scratch_.num_groups++);
    scratch_.groups[group] = WordGroup{w, kNone, kNone};
    scratch_.group_slots[slot] = group;
    scratch_.used_slots[scratch_.num_used_slots++] = static_cast<uint32_t>(slot);
    return group;
  }

  // Adds delta to the word's change for topic k, creating it (last in the
  // list) if the word has none; `extra` applies only to a new change.
  void add_change(uint32_t group, TopicId k, int32_t delta, bool extra) {
    for (uint32_t c = scratch_.groups[group].head; c != kNone; c = scratch_.changes[c].next) {
      if (scratch_.changes[c].topic == k) {
        scratch_.changes[c].delta += delta;
        return;
      }
    }
    append_change(group, k, delta, extra);
  }

  // A new change for topic k, last in the word's list.
  void append_change(uint32_t group, TopicId k, int32_t delta, bool extra) {
    WordGroup& rec = scratch_.groups[group];
    const uint32_t c = static_cast<uint32_t>(scratch_.num_changes++);
    scratch_.changes[c] = Change{k, delta, kNone, static_cast<uint8_t>(extra)};
    if (rec.tail == kNone) {
      rec.head = c;
    } else {
      scratch_.changes[rec.tail].next = c;
    }
    rec.tail = c;
  }

  // Every table back to the snapshot's values; the document's groups gone.
  void leave_document(const Live& live) {
    const Count* snapshot_totals = state_.topic_totals.data();
    for (uint64_t j = 0; j < scratch_.num_touched; ++j) {
      const TopicId k = scratch_.touched[j];
      totals_[k] = snapshot_totals[k];
      terms_[k] = tables_.base_terms[k];
      coefficients_[k] = tables_.base_quotients[k];
      smoothing_quotients_[k] = tables_.base_quotients[k];
      doc_counts_[k] = 0;
      scratch_.touched_marks[k] = 0;
    }
    scratch_.num_touched = 0;
    // Every stale topic was touched, so its quotient is the base one again.
    for (uint64_t j = 0; j < live.num_stale; ++j) stale_marks_[stale_topics_[j]] = 0;
    std::fill_n(doc_bits_, num_bit_words_, 0);
    for (uint64_t j = 0; j < scratch_.num_used_slots; ++j) {
      scratch_.group_slots[scratch_.used_slots[j]] = kNone;
    }
    scratch_.num_used_slots = 0;
    scratch_.num_groups = 0;
    scratch_.num_changes = 0;
  }

  const model::TopicModel& state_;
  const SweepTables& tables_;
  ParallelSweeper::ThreadScratch& scratch_;
  const uint32_t mask_;
  const uint32_t shift_;
  const uint32_t* const arena_;
  const uint64_t* const word_offsets_;
  int32_t* const word_delta_;
};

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
  state.count_assignments(corpus_);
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
    const double den = beta_sum + static_cast<double>(total);
    const double den_up = beta_sum + sampler::count_plus(total, 1);
    term.alpha = state.alpha[k];
    term.beta_alpha = beta * state.alpha[k];
    term.smoothing = term.beta_alpha / den;
    s0 = s0 + term.smoothing;
    term.document = (beta * static_cast<double>(Count{0})) / den;
    term.smoothing_up = term.beta_alpha / den_up;
    term.document_up = (beta * sampler::count_plus(0, 1)) / den_up;
    term.coefficient_up = (term.alpha + sampler::count_plus(0, 1)) / den_up;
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
              scratch.smoothing_quotients.begin());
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
// counts in packed order and empty slots after them (model/packed_counts.h):
// the one order a word's counts have, however they were reached.  counts
// (K, all zero) and topics (K + 1) are scratch; counts is zero again on
// return.
template <typename Index>
void rebuild_words(model::TopicModel& state, const uint64_t* word_starts,
                   const Index* word_tokens, WordId low, WordId high, Count* counts,
                   TopicId* topics, uint64_t* totals) {
  constexpr uint64_t kAhead = 16;
  const TopicId* const assigned = state.topic_assignments.data();
  uint32_t* const arena = state.word_topic_counts.data();
  const uint64_t* const offsets = state.word_offsets.data();
  const uint32_t shift = state.count_shift;
  const uint64_t end = word_starts[high];
  for (WordId w = low; w < high; ++w) {
    uint64_t num = 0;
    for (uint64_t j = word_starts[w]; j < word_starts[w + 1]; ++j) {
      __builtin_prefetch(assigned + word_tokens[std::min(j + kAhead, end - 1)]);
      const TopicId k = assigned[word_tokens[j]];
      topics[num] = k;
      num += counts[k] == 0;
      ++counts[k];
    }
    model::pack_word_counts(counts, topics, num, shift, arena + offsets[w],
                            offsets[w + 1] - offsets[w], totals);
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
    ThreadScratch& scratch = *scratch_[task];
    std::fill(scratch.merge_totals.begin(), scratch.merge_totals.end(), 0);
    if (bounds[task] == bounds[task + 1] || num_tokens_ == 0) return;
    if (!word_tokens32_.empty()) {
      rebuild_words(state, word_starts_.data(), word_tokens32_.data(), bounds[task],
                    bounds[task + 1], scratch.merge_counts.data(), scratch.merge_topics.data(),
                    scratch.merge_totals.data());
    } else {
      rebuild_words(state, word_starts_.data(), word_tokens64_.data(), bounds[task],
                    bounds[task + 1], scratch.merge_counts.data(), scratch.merge_topics.data(),
                    scratch.merge_totals.data());
    }
  });
  for (uint64_t k = 0; k < num_topics_; ++k) {
    uint64_t total = 0;
    for (size_t task = 0; task < num_tasks; ++task) total += scratch_[task]->merge_totals[k];
    state.topic_totals[k] = static_cast<Count>(total);
  }
}

}  // namespace korrin
