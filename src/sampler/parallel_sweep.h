// The parallel Gibbs chain: a synchronous sweep whose result depends only on
// the corpus, the settings and the seed, never on the number of threads.
//
// DEFINITION
//   This is its own Markov chain, not the sequential one of sweep.h: within a
//   sweep every document is sampled against the counts as they stood when
//   the sweep began, plus its own changes, so documents are independent and
//   may run anywhere in any order.  Names as in sweep.h; K topics, V words.
//
//   Streams.  key(seed, t) is output t + 1 of SplitMix64 started at seed:
//     z = seed + (t + 1) * 0x9E3779B97F4A7C15 (mod 2^64)
//     z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9
//     z = (z ^ (z >> 27)) * 0x94D049BB133111EB
//     key = z ^ (z >> 31)
//   Document d (its index in the corpus) draws in sweep t from
//   RandomSource(key(seed, t), d), a fresh stream for every (t, d).  A
//   sweeper may hold a contiguous part of a larger corpus: its document i
//   is then document first_doc + i of the whole, and draws from that
//   stream.  t = 0
//   is the initialisation; sweeps are numbered 1, 2, ... across the whole
//   run, main and sampling sweeps alike.
//
//   Initialisation.  Each token of document d, in order, takes the topic
//   uniform_below(K) from RandomSource(key(seed, 0), d); the counts are then
//   built from all assignments.  Empty documents draw nothing.
//
//   Sweep t.  The snapshot S is the word-topic counts S_wk and topic totals
//   S_k after the previous sweep's merge; alpha, beta and beta_sum are fixed
//   for the sweep.  With
//     f_k(N)   = (beta * alpha_k) / (beta_sum + N)
//     g(n, N)  = (beta * n) / (beta_sum + N)
//   (every count converted to double exactly), the sweep's smoothing mass is
//     s0 = sum over k = 0 .. K-1, in that order from +0.0, of f_k(S_k).
//   Each non-empty document d is then sampled on its own.  It keeps its topic
//   counts n_dk (from its current assignments) and its changes D_wk, D_k to
//   the snapshot (all zero at its start); it reads N_wk = S_wk + D_wk and
//   N_k = S_k + D_k, never another document's changes.  At its start
//     s = s0,   b = sum over k with n_dk > 0, increasing, from +0.0, of
//               g(n_dk, S_k).
//   Token i (word w, topic k0 from the start of the sweep), in order:
//    1. u = uniform_unit(), the document stream's next value.
//    2. Removal: s = (s - f_k0(N_k0)) + f_k0(N_k0 - 1);
//                b = (b - g(n_dk0, N_k0)) + g(n_dk0 - 1, N_k0 - 1);
//       then n_dk0, D_wk0 and D_k0 each drop by 1.
//    3. The word's list E(w): first the snapshot's non-empty entries of w in
//       packed order (count descending, then topic descending), then the
//       extra topics of w: topics k with S_wk = 0 into which this document
//       has moved a token of w earlier in this sweep, in the order of the
//       first such move (an extra stays listed when its count drops back to
//       0).  Entry k scores c_k * N_wk with
//         c_k = (alpha_k + n_dk) / (beta_sum + N_k),
//       a score of 0 where N_wk = 0; t = sum of the scores in list order,
//       t = t + score from +0.0.
//    4. x = ((s + b) + t) * u.
//    5. The new topic z:
//       - x < t (E is never empty: it holds k0): r = 0; if x > 0, subtract
//         score_0 from x, then while x > 0 move r on and subtract score_r,
//         stopping at the end of the list; z is the topic of entry r (the
//         last entry if the list ran out).
//       - otherwise, if some n_dk > 0 and x - t < b: y = (x - t) / beta;
//         over the topics with n_dk > 0 in increasing order,
//         y = y - n_dk / (beta_sum + N_k); z is the first k with !(y > 0),
//         else the last topic visited.
//       - otherwise y = ((x - t) - b) / beta; over k = 0 .. K-1,
//         y = y - alpha_k / (beta_sum + N_k); z is the first k with
//         !(y > 0), else K - 1.
//    6. Addition: s = (s - f_z(N_z)) + f_z(N_z + 1);
//                 b = (b - g(n_dz, N_z)) + g(n_dz + 1, N_z + 1);
//       then n_dz, D_wz and D_z each grow by 1; if S_wz = 0 and z is not yet
//       an extra topic of w, it becomes the last one.  The token's topic is z.
//   Merge.  After every document, S_wk and S_k become the counts of the new
//   assignments: S plus every document's changes, an integer sum whose order
//   does not matter.  Each word's entries are kept in packed order.
//
//   Training.  The schedule, re-estimation (optimize_alpha then
//   optimize_beta on the merged state), log-likelihood and the averaged
//   matrices are those of train() (engine/train.h), with these sweeps in
//   place of the sequential ones; see engine/parallel_train.h.
//
// IMPLEMENTATION
//   The model::TopicModel arena is the snapshot: read-only during a sweep.
//   Documents are cut into blocks by token count (never by thread count);
//   threads take blocks in any order.  A document writes only its own
//   assignments.  Each thread keeps, per topic, the quotients of the
//   definition for the current N_k and n_dk and for N_k + 1 and n_dk + 1
//   (the token steps of sampler/sweep_steps.h, which the sequential sweep
//   runs too, each computed from the same operands in the same order as
//   the written formula), so a token that keeps its topic divides three
//   times and one that moves six; the tables are patched for the
//   document's topics and restored from the sweep's base tables after it.
//   A word that occurs once in its document (marked once per corpus, one
//   bit per token) has no change list: its only change is the token's own
//   removal.  The merge rebuilds every word's packed array from the new
//   assignments (model/packed_counts.h), reached through an index of each
//   word's tokens; every thread rebuilds its own range of words (ranges
//   balanced by token count) and counts its own topic totals, summed
//   afterwards as integers.
//   tests/cpp/testing/parallel_reference.h reads the definition above with
//   dense counts; the two must agree bit for bit.
//
// COST
//   Per token: the word's snapshot entries (plus, for a word repeated in
//   the document, its change list), three divisions (six if the topic
//   changes), and the document's topics or all K topics only when the
//   draw falls into those parts.  The merge: one topic read per token and
//   a sort of each word's non-empty entries, whatever the number of tokens
//   that moved.  Memory: the sequential state, plus 4 bytes (8 for a
//   corpus of 2^32 tokens or more) and 1 bit per token (the word index and
//   the repeated-word marks), 8 bytes per word type, and
//   O(threads x (K + longest document)) scratch, sized once.
//
// Covered by tests/cpp/parallel_sweep_test.cpp.
#ifndef KORRIN_SAMPLER_PARALLEL_SWEEP_H_
#define KORRIN_SAMPLER_PARALLEL_SWEEP_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/thread_pool.h"
#include "base/types.h"
#include "corpus/corpus.h"
#include "model/topic_model.h"

namespace korrin {

// key(seed, t) of the definition above.
uint64_t parallel_stream_key(uint64_t seed, uint64_t sweep);

// Runs the parallel chain's sweeps over one corpus.  Holds the block layout
// and every thread's scratch, sized once; the state lives outside.
// Not copyable: it holds per-thread scratch that is large and never shared.
class ParallelSweeper {
 public:
  // corpus holds documents first_doc, first_doc + 1, ... of the chain's
  // corpus (all of it when first_doc is 0 and nothing follows).
  // REQUIRES: num_topics >= 1; every word id of corpus below its vocabulary
  // size; the corpus outlives the sweeper.
  ParallelSweeper(const Corpus& corpus, uint64_t num_topics, size_t num_threads,
                  uint64_t first_doc = 0);
  ~ParallelSweeper();
  ParallelSweeper(const ParallelSweeper&) = delete;
  ParallelSweeper& operator=(const ParallelSweeper&) = delete;

  // The initialisation of the definition: state must come from
  // TopicModel::create for this corpus and K (no counts yet); fills its
  // layout, assignments and counts.
  void initialize(model::TopicModel& state, uint64_t seed, ThreadPool& pool);

  // Sweep number `sweep` (>= 1) of the definition, then the merge.
  // REQUIRES: state initialised by initialize() for this corpus and changed
  // only by sweeps and re-estimation; pool.num_threads() <= num_threads.
  void run_sweep(model::TopicModel& state, uint64_t seed, uint64_t sweep, ThreadPool& pool);

  // The sampling of sweep `sweep` without the merge: state's assignments
  // (this corpus's documents) become the new ones, while its counts, which
  // may be those of a larger corpus holding this one, stay the snapshot.
  // REQUIRES: as run_sweep; state's counts and totals laid out as
  // initialize() lays them out for the corpus they count.
  void sample(model::TopicModel& state, uint64_t seed, uint64_t sweep, ThreadPool& pool);

  // The merge: rebuilds state's packed counts and topic totals from its
  // assignments of this corpus's documents, in packed order, keeping state's
  // word layout (word_offsets, which must give each word at least as many
  // slots as it has distinct topics here).  Integer work only.
  void merge(model::TopicModel& state, ThreadPool& pool);

  // Heap bytes held for the word index, the repeated-word marks and scratch.
  uint64_t bytes() const;

  struct ThreadScratch;
  struct Block;

 private:
  const Corpus& corpus_;
  uint64_t num_topics_;
  uint64_t first_doc_;
  std::vector<Block> blocks_;
  std::vector<std::unique_ptr<ThreadScratch>> scratch_;
  uint64_t num_tokens_ = 0;
  // Bit i: token i's word occurs more than once in its document.
  std::vector<uint64_t> repeated_;
  // merge_ranges_[n - 1]: n + 1 word boundaries cutting the vocabulary into
  // n ranges of about equal token counts, for a merge by n threads.
  std::vector<std::vector<WordId>> merge_ranges_;
  // Each word's tokens (corpus positions, increasing), word w's at
  // word_starts_[w] .. word_starts_[w + 1]: 32-bit positions when the corpus
  // has fewer than 2^32 tokens, 64-bit ones otherwise (the other is empty).
  std::vector<uint64_t> word_starts_;
  std::vector<uint32_t> word_tokens32_;
  std::vector<uint64_t> word_tokens64_;
};

}  // namespace korrin

#endif  // KORRIN_SAMPLER_PARALLEL_SWEEP_H_
