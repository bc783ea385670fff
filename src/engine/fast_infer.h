// Fast inference for new documents: the per-document chain of
// infer_per_document() (engine/infer.h), with each token's draw split along
// the model's fixed word distributions so that a token costs O(K_d), K_d the
// number of topics the document currently uses, instead of O(K).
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
//   Per distinct word w of the call, built once per call before sampling:
//     a[k]  = alpha[k] * phi[w][k]
//     Q     = a[0] + a[1] + ... + a[K-1], left to right
//     an alias table (Vose) for a / Q, when 0 < Q < inf (else the word has
//     no table and Q counts as 0):
//       s[k] = (a[k] * K) / Q;
//       small = the k with s[k] < 1, large = the others, each in increasing
//       k; while both are non-empty: l = last of small, g = last of large,
//       both removed; accept[l] = s[l], alias[l] = g;
//       s[g] = (s[g] + s[l]) - 1, g appended to small if s[g] < 1, else to
//       large; finally every k left in either list gets accept[k] = 1,
//       alias[k] = k.
//
//   Per token of word w, after it left its topic:
//     t_0 .. t_{m-1}  the document's topics with n > 0, in the order of a
//                     sparse set: a topic is appended when its count rises
//                     from 0; when a count falls to 0 the last entry moves
//                     into the freed place.  The order is a function of the
//                     document's own draws, hence of the document and seed.
//     c_j = n[t_j] * phi[w][t_j]
//     P   = ((c_0 + c_4 + c_8 + ...) + (c_1 + c_5 + ...)) +
//           ((c_2 + c_6 + ...) + (c_3 + c_7 + ...)),  each inner sum left to right
//     T   = P + Q
//     when 0 < T < inf: r = T * u, u = uniform_unit();
//       r < P:  the first j at which ((r - c_0) - c_1) ... - c_j < 0;
//               if rounding leaves none, the last j with c_j > 0;
//       else, with a table: x = next_u64(); b = high 64 bits of x * K,
//               f = (low 64 bits of x * K >> 11) * 2^-53;
//               topic b if f < accept[b], else alias[b];
//       else (r >= P only by rounding, no table): the last j with c_j > 0.
//     when T is not in (0, inf), or no j has c_j > 0 where one is needed:
//       uniform_below(K), as the exact step does when its total is not
//       positive.
//   A token thus takes one uniform, plus one 64-bit value when it draws from
//   the smoothing part.  Every floating-point operation is the one written
//   above, in that order, on whatever thread runs the document.
//
// COST
//   Per token per sweep: O(K_d) for P and the walk, O(1) for the table.
//   Tables: 12 bytes per (distinct word of the call, topic) -- an accept
//   probability (8) and an alias (4) -- plus 8 bytes per distinct word and 4
//   per vocabulary word; built in O(K) per distinct word, in parallel.  So a
//   call whose documents use W distinct words holds W * K * 12 bytes beside
//   the model's own V * K * 8; at most V * K * 12 when they use them all.
//   Working memory per thread: four K-sized arrays and the topics of the
//   largest document it samples.
//
// LIMITS
//   Refuses, before allocating, tables plus result rows beyond
//   memory_limit (by default half the physical memory, base/system_limits.h):
//   "fast inference of {D} documents with {W} distinct words and {K} topics
//   needs {bytes} bytes (alias tables: {table_bytes}), more than the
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
  // Asked on the calling thread only, before the first document and between
  // batches of about 2^22 weight evaluations per thread, while no worker
  // runs: the check may take a lock the workers never touch (the binding's
  // re-takes the interpreter lock).  True stops the call with kInterrupted.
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
