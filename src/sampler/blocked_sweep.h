// The blocked Gibbs chain: the vocabulary and the documents cut into B parts
// each, a sweep run as B rounds of B independent blocks.  Its result depends
// on the corpus, the settings, B and the seed, never on the number of
// threads or on which thread runs which block.
//
// DEFINITION
//   Its own Markov chain, neither the sequential one of sweep.h nor the
//   synchronous one of parallel_sweep.h: every word-topic and document-topic
//   count a token reads is exact, only the topic totals are those of the
//   start of the token's round.  Names as in sweep.h; K topics, V words,
//   T tokens, documents numbered 0 .. D-1 in corpus order.
//
//   Layout.  B >= 1 (default_num_blocks below, or the caller's).  Slices
//   are cut afresh at the start of every sweep: with F_w the number of
//   tokens of word w and H_w the number of topics with n_wk > 0 then, its
//   weight is
//     G_w = F_w * (c + H_w),   c = floor(sqrt(16 K)) (an integer root),
//   its tokens times what one of them costs: the scan of its word's topics
//   and the rest of a token's work, counted in scanned topics (the rest
//   grows with K: the topic tables and the search over them).  With
//   M_w = G_0 + ... + G_{w-1} and G the sum of all weights, word w is in
//   slice min(B - 1, floor(B * M_w / G)).  With L_d the length of document
//   d and C_d = L_0 + ... + L_{d-1}, document d is in stripe
//   min(B - 1, floor(B * C_d / T)), fixed for the corpus.  Integer
//   arithmetic, exact; everything is in slice and stripe 0 when G or T is
//   0.  A slice is thus a range of word ids of about equal work, a stripe a
//   range of documents of about T / B tokens.  Block (s, j) is the tokens
//   of stripe s whose word is in slice j.
//
//   Streams.  key(seed, t) is parallel_stream_key (parallel_sweep.h).  In
//   sweep t block (s, j) draws from RandomSource(key(seed, t), s * B + j):
//   one value per token, uniform_unit() of it, the block's n-th token in the
//   order below (documents increasing, then positions) taking value number
//   n.  A block runs on one thread from start to end, so no draw depends on
//   which thread runs it or when.
//
//   Initialisation: that of parallel_sweep.h (each token of d, in order,
//   takes uniform_below(K) from RandomSource(key(seed, 0), d)).
//
//   Sweep t.  alpha_k, beta and beta_sum are fixed for the sweep.  The sweep
//   is B rounds r = 0 .. B-1; round r holds the blocks (s, (s + r) mod B),
//   s = 0 .. B-1, which share no document and no word.  At the start of a
//   round, with S_k the topic totals then:
//     q_k = 1 / (beta_sum + S_k),   a_k = alpha_k * q_k,
//     A_k = A_{k-1} + a_k (A_{-1} = +0.0),   s = beta * A_{K-1}.
//   A block takes its stripe's documents in increasing order and, within a
//   document, its tokens in increasing position.  For each document that has
//   tokens in the block: n_dk are the document's topic counts over all its
//   tokens (exact), m the number of topics with n_dk > 0, and
//     e = sum over k with n_dk > 0, increasing, from +0.0, of n_dk * q_k.
//   Token i (word w, topic k0), in order:
//    1. u = uniform_unit() of its value (Streams).
//    2. Removal: e = (e - n_dk0 * q_k0) + (n_dk0 - 1) * q_k0; then n_dk0
//       and n_wk0 each drop by 1.
//    3. The word's list: the topics with n_wk > 0, in packed order (count
//       descending, then topic descending: topic_model.h), after the
//       removal.  Entry p scores  score_p = c_k * n_wk  with
//       c_k = (alpha_k + n_dk) * q_k.  The word mass t sums the scores in
//       four lanes: lane l = sum of score_p over p = l, l + 4, l + 8, ...
//       in that order from +0.0, and t = (lane0 + lane1) + (lane2 + lane3).
//    4. x = ((s + beta * e) + t) * u.
//    5. The new topic z:
//       - x < t: the scan of sweep.h: r = 0; if x > 0, subtract score_0
//         from x, then while x > 0 move r on and subtract score_r, stopping
//         at the end of the list; z is the topic of entry r (the last entry
//         if the list ran out).
//       - otherwise, if m > 0 and x - t < beta * e: y = (x - t) / beta;
//         over the topics with n_dk > 0, increasing, y = y - n_dk * q_k;
//         z is the first k with !(y > 0), else the last topic visited.
//       - otherwise y = ((x - t) - beta * e) / beta; z is the smallest k
//         with y < A_k, else K - 1.
//    6. Addition: e = (e - n_dz * q_z) + (n_dz + 1) * q_z; then n_dz and
//       n_wz each grow by 1.  The token's topic is z.
//   Every count is converted to double exactly; products and sums are IEEE
//   double operations in the written order (no contraction).
//   Barrier.  After the round, S_k becomes the number of tokens in topic k:
//   S_k plus every block's integer changes, in any order.
//
//   Training.  The schedule, re-estimation, log-likelihood and averaged
//   matrices are those of train(), with these sweeps.
//
// IMPLEMENTATION
//   The model::TopicModel is the state, in corpus order throughout: packed
//   word counts, assignments, topic totals (the round's S_k, read-only while
//   the blocks run).  A round runs its B blocks on the pool; threads take
//   blocks from a counter, and a block writes only its stripe's assignments,
//   its slice's packed arrays and its thread's integer topic changes, which
//   the calling thread adds to the totals after the round.  The round's q_k,
//   a_k, A_k and s are computed once; a token divides only when its draw
//   falls outside the word part.  The smoothing part is a binary search in
//   A.  A document entering a block is passed once, for its block tokens'
//   positions (words in the slice's id range) and its topic counts; with
//   at most 128 topics it leaves by whole-array resets, else by a walk over
//   its topics.  The block's stream refills every 32 draws.  The
//   word scan has a scalar and an AVX2 path (gathered c_k, four lanes),
//   chosen at run time; both follow the lanes of step 3, so they give the
//   same bits.  tests/cpp/testing/blocked_reference.h reads the
//   definition with dense counts; the two agree bit for bit.
//
// COST
//   Per token: its word's non-empty entries (of a slice's words only: a
//   round touches 1 / B of the packed arrays, which stay in cache), no
//   division unless the draw leaves the word part, a binary search over K
//   when it reaches the smoothing part.  Per document and round: one pass
//   over the document (B per sweep) and a walk over its topics.
//   Per sweep: the slices, O(V log K).  Per round: O(K) and one barrier.
//   Memory: the sequential state, plus O(threads x (K + longest document))
//   scratch, sized once, O(V) for the slicing and O(B).
//
// Covered by tests/cpp/blocked_sweep_test.cpp.
#ifndef KORRIN_SAMPLER_BLOCKED_SWEEP_H_
#define KORRIN_SAMPLER_BLOCKED_SWEEP_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/thread_pool.h"
#include "base/types.h"
#include "corpus/corpus.h"
#include "model/topic_model.h"

namespace korrin {

// B for a corpus of total_tokens tokens and num_topics topics when the caller
// gives none: the largest power of two not above sqrt(total_tokens / 50000),
// at least 2 from 20,000 tokens (1 below) and at most 256 (4 from 800,000
// tokens, 8 from 3.2 M, 16 from 12.8 M).  Every round passes once over each
// document with a token in its blocks, so B passes per sweep: B grows with
// the square root of the corpus to keep that small against the sampling.
// Two blocks from 20,000 tokens, where a sweep is long against two rounds'
// barriers, so that a second core has work.  A power of two, so that a
// round's B blocks share out evenly over 2, 4, 8 ... threads.  The thread
// count plays no part.
uint64_t default_num_blocks(uint64_t total_tokens, uint64_t num_topics);

// The word scan of step 3 on its own, for tests of the two paths: scores the
// non-empty slots of a packed array (stopping at the first empty one),
// writes score_p to scores[p] and returns t; *num_scores gets the number of
// slots scored.  vector selects the AVX2 path (REQUIRES: available, and
// count_shift >= 1).
double blocked_word_mass(const uint32_t* entries, uint64_t num_slots, const double* coefficients,
                         uint32_t topic_mask, uint32_t count_shift, bool vector, double* scores,
                         uint64_t* num_scores);

// Whether this processor runs the AVX2 path.
bool blocked_vector_path_available();

// Runs the blocked chain's sweeps over one corpus.  Holds the layout and
// every thread's scratch, sized once; the state lives outside.
// Not copyable: the scratch is large and per thread.
class BlockedSweeper {
 public:
  // REQUIRES: num_topics >= 1; num_blocks >= 1; every word id of corpus
  // below its vocabulary size; the corpus outlives the sweeper.
  BlockedSweeper(const Corpus& corpus, uint64_t num_topics, uint64_t num_blocks,
                 size_t num_threads);
  ~BlockedSweeper();
  BlockedSweeper(const BlockedSweeper&) = delete;
  BlockedSweeper& operator=(const BlockedSweeper&) = delete;

  // The initialisation of the definition: state must come from
  // TopicModel::create for this corpus and K (no counts yet).
  void initialize(model::TopicModel& state, uint64_t seed, ThreadPool& pool);

  // Sweep number `sweep` (>= 1) of the definition.
  // REQUIRES: state initialised for this corpus and K and changed only by
  // sweeps and re-estimation; pool.num_threads() <= num_threads.
  void run_sweep(model::TopicModel& state, uint64_t seed, uint64_t sweep, ThreadPool& pool);

  // What a sweep records besides the state, for tests and the work
  // simulation; every pointer may be null.
  struct Trace {
    // Resized to T: the scaled draw x of step 4 of each token, at its corpus
    // position (document offset + position).
    std::vector<double>* draws = nullptr;
    // Resized to B x B: the CPU seconds of the thread that ran block
    // (round r, stripe s), at r * B + s.
    std::vector<double>* block_seconds = nullptr;
  };
  void run_sweep(model::TopicModel& state, uint64_t seed, uint64_t sweep, ThreadPool& pool,
                 const Trace& trace);

  // Forces the scalar word scan (false) or allows the AVX2 one where the
  // processor has it (true, the default).  Either gives the same bits.
  void set_vector_path(bool allowed);
  bool uses_vector_path() const { return vector_; }

  // Cuts the slices for the state as it stands (Layout): run_sweep does
  // this first; tests and benchmarks call it to see the layout of the next
  // sweep.  REQUIRES: state initialised for this corpus and K.
  void lay_out_slices(const model::TopicModel& state);

  uint64_t num_blocks() const { return num_blocks_; }
  // B + 1 boundaries: slice j is words [slice_begin()[j], slice_begin()[j+1]),
  // stripe s is documents [stripe_begin()[s], stripe_begin()[s+1]).  The
  // slices are those of the last lay_out_slices (or sweep); before any, every
  // word is in slice 0.
  const std::vector<WordId>& slice_begin() const { return slice_begin_; }
  const std::vector<uint64_t>& stripe_begin() const { return stripe_begin_; }
  // Tokens of block (stripe s, slice j) at s * B + j.
  std::vector<uint64_t> block_tokens() const;

  // Heap bytes held: the layout and every thread's scratch.
  uint64_t bytes() const;

  struct ThreadScratch;

 private:
  const Corpus& corpus_;
  uint64_t num_topics_;
  uint64_t num_blocks_;
  bool vector_;
  std::vector<WordId> slice_begin_;
  std::vector<uint64_t> stripe_begin_;
  std::vector<std::unique_ptr<ThreadScratch>> scratch_;
  std::vector<uint64_t> frequency_;  // F_w
  // The round's q_k, a_k and A_k (K each).
  std::vector<double> quotients_;
  std::vector<double> smoothing_;
  std::vector<double> prefix_;
};

}  // namespace korrin

#endif  // KORRIN_SAMPLER_BLOCKED_SWEEP_H_
