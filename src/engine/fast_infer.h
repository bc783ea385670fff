// Fast inference for new documents: the per-document chain of
// infer_per_document() (engine/infer.h), with each token's draw split along
// the model's fixed word distributions into a document part, walked over the
// K_d topics the document currently uses, and a smoothing part, drawn from a
// per-word table of cumulative block masses, so that a token costs about
// O(K_d + log K) instead of O(K).
//
// DESCRIPTION
//   infer_fast() samples every document on its own, from its own generator
//   RandomSource(seed, document_stream(words_d, counts_d)), as
//   infer_per_document() does: a row depends only on the document, the
//   model, n_iter and the seed, never on the other documents of the call,
//   their order, or the number of threads.  Documents run in parallel; each
//   document's row is written by the one task that samples it, and nothing
//   shared decides a result.
//
//   The chain is infer_per_document()'s, token for token: the same initial
//   draws (each token uniformly below K, from the same stream, so with
//   n_iter = 0 the rows are bit for bit those of infer_per_document()), the
//   same token order (runs of one word id, increasing), the same conditional
//   after a token leaves its topic,
//       p(k) ∝ (alpha[k] + n[k]) * phi[w][k]
//            = alpha[k] * phi[w][k]  +  n[k] * phi[w][k],
//   (phi = word_topic, n = the document's topic counts) and the same row,
//   (alpha[k] + n[k]) / (alpha_sum + N).  Only the way a topic is drawn from
//   that conditional differs, so the draws follow the same distribution
//   (up to floating-point rounding) but not the same bits.
//
//   Per distinct word w of the call, built once per call before sampling,
//   with G = 16 topics per block and B = ceil(K / G) blocks:
//     a[k]  = alpha[k] * phi[w][k]
//     S[b]  = (L_0 + L_1) + (L_2 + L_3), where L_i is the sum, left to
//             right, of a[G b + i], a[G b + i + 4], a[G b + i + 8], ...
//             (those below K)
//     C[b]  = S[0] + S[1] + ... + S[b], left to right;  Q = C[B - 1]
//   Q is the word's smoothing mass; a word with Q not in (0, inf) counts
//   Q = 0 and never draws from it.
//
//   Per token of word w, after it left its topic:
//     t_0 .. t_{m-1}  the document's topics with n > 0, in the order of a
//                     sparse set: a topic is appended when its count rises
//                     from 0; when a count falls to 0 the last entry moves
//                     into the freed place.  The order is a function of the
//                     document's own draws, hence of the document and seed.
//     c_j = n[t_j] * phi[w][t_j] for j < m, and c_j = 0 for m <= j < 4 g
//     g   = ceil(m / 4) groups of four:  h_i = (c_4i + c_4i+1) + (c_4i+2 + c_4i+3)
//     P   = h_0 + h_1 + ... + h_{g-1}, left to right
//     T   = P + Q
//     when 0 < T < inf: r = T * u, u = uniform_unit();
//       r < P:  the document part: the first group i at which
//               r_i - h_i < 0, with r_0 = r and r_{i+1} = r_i - h_i, then
//               the first j of that group at which
//               ((r_i - c_4i) - c_4i+1) ... - c_j < 0; if rounding leaves
//               none in the group, the group's last j with c_j > 0; if it
//               leaves no group, the last j with c_j > 0;
//       else, Q > 0:  the smoothing part, from a fresh s = Q * uniform_unit():
//               the first block b with s < C[b] (by bisection; if rounding
//               leaves none, s >= Q, the last k with a[k] > 0), then
//               s' = s - C[b - 1] (s itself for b = 0) and the first k of
//               the block at which ((s' - a[Gb]) - a[Gb + 1]) ... - a[k] < 0;
//               if rounding leaves none, the block's last k with a[k] > 0;
//       else (r >= P only by rounding when Q = 0): the last j with c_j > 0.
//     when T is not in (0, inf), or no candidate has positive weight where
//     one is needed: uniform_below(K), as the exact step does when its total
//     is not positive.
//   A token thus takes one uniform, plus one more when it draws from the
//   smoothing part.  Every floating-point operation is the one written
//   above, in that order, on whatever thread runs the document; a[k] is
//   recomputed by the same product wherever it is needed.
//
// COST
//   Per token per sweep: O(K_d) for P (the products read each topic's count
//   from an array kept in the sparse set's order, so only the word row is
//   gathered), O(K_d / 4 + 4) for the walk, O(log(K / G) + G) for the
//   smoothing part, against O(K) for the exact step.
//   Tables: 8 bytes per (distinct word of the call, block of 16 topics),
//   i.e. W * ceil(K / 16) * 8 bytes for W distinct words (at most V of
//   them), plus 12 per distinct word and 4 per vocabulary word; built in
//   O(K) per distinct word, in parallel, on every call.
//   Working memory per task: five K-sized arrays, one of K / 4 and the topics of the
//   largest document it samples.
//
// LIMITS
//   Refuses, before allocating, tables plus result rows beyond
//   memory_limit (by default half the physical memory, base/system_limits.h):
//   "fast inference of {D} documents with {W} distinct words and {K} topics
//   needs {bytes} bytes (word tables: {table_bytes}), more than the
//   {memory_limit} that can sensibly be held in memory".  A model with no
//   topics is refused as infer() refuses it.
//
// Covered by tests/cpp/fast_infer_test.cpp and tests/test_fast_infer.py.
#ifndef KORRIN_ENGINE_FAST_INFER_H_
#define KORRIN_ENGINE_FAST_INFER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "base/interrupt.h"
#include "base/system_limits.h"
#include "engine/fitted_model.h"
#include "engine/infer.h"

namespace korrin {

struct FastInferOptions {
  uint64_t n_iter = 0;
  uint64_t seed = 0;
  // Threads sampling documents, the caller's included; 0 counts as 1.  Never
  // changes a result.
  size_t num_threads = 1;
  // Asked on the calling thread only: before the tables are built, before
  // the first document, between batches of documents of about 2^22 token
  // updates per thread (a longer document is one batch of its own), and
  // every 20 ms while a batch is sampled (the batch then runs on a helper
  // thread, and its documents stop between two sweeps).  The check may take
  // a lock the workers never touch (the binding's re-takes the interpreter
  // lock).  True stops the call with kInterrupted.
  Interrupt interrupt;
  uint64_t memory_limit = memory_budget_bytes();
};

// Infers one row of K topic probabilities per document of docs, in order,
// returned flat as infer() returns them, by the sampler described above.
// The model is only read.  Errors: a model with no topics and a document
// with tokens (infer()'s message), tables and rows beyond the memory limit,
// kInterrupted ("interrupted") when the interrupt check asks to stop.
// REQUIRES: docs as built by the builders of engine/infer.h: word ids
// below V, runs and doc_tokens consistent (else InternalFault).
Result<std::vector<double>> infer_fast(const FittedModel& model, const InferDocuments& docs,
                                       const FastInferOptions& options);

}  // namespace korrin

#endif  // KORRIN_ENGINE_FAST_INFER_H_
