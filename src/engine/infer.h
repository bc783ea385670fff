// Inference for new documents: topic distributions for documents the model
// was not trained on, by collapsed Gibbs sampling with the model's averaged
// word probabilities (word_topic) and its final alpha held fixed.
//
// DESCRIPTION
//   A call takes its documents as count rows over the model's vocabulary,
//   dense (documents_from_rows) or sparse (documents_from_csr), or as raw
//   texts (documents_from_texts) and turns them into InferDocuments, then infer() samples each document on
//   its own, in input order, with one generator seeded once per call and
//   shared by all of its documents.  So a document's result depends on the
//   documents before it in the same call; a document without tokens draws
//   nothing and shifts no other document.
//
//   infer_per_document() runs the same steps but gives every document its
//   own generator, RandomSource(seed, document_stream(document)): a row then
//   depends only on the document, the model, n_iter and the seed, never on
//   the other documents of the call or its position among them, so a batch
//   may be split, reordered or spread over workers without changing a bit.
//
//   Per document with N tokens (grouped by word id, increasing):
//     1. each token draws an initial topic uniformly below K;
//     2. n_iter sweeps; each token in turn leaves its topic, every topic k
//        gets weight (alpha[k] + count[k]) * word_topic[w][k], and a uniform
//        u in [0, 1) picks the first k at which total * u minus the running
//        sum of weights reaches <= 0 (K - 1 if none does); when the total is
//        not positive (0, negative or NaN) the topic is drawn uniformly
//        below K instead;
//     3. the row is (alpha[k] + count[k]) / (alpha_sum + N) after the last
//        sweep.  A document with no tokens gets alpha[k] / alpha_sum and
//        makes no draw.
//
// COST
//   O(K) per token per sweep: K weights and one walk, against one contiguous
//   row of word_topic.  Working memory per call: 4 bytes per token of the
//   largest document (its topics) and two K-sized arrays, all reused from
//   document to document; the documents themselves are held as runs of one
//   word id, 8 bytes per distinct word, never as one entry per occurrence.
//
// LIMITS
//   A document may expand to at most kMaxInferTokens tokens, so that its
//   per-topic counts fit 32 bits and its topic list at most 16 GiB.  Larger
//   counts and infinite counts are refused by the builders, with the
//   offending row named, before any per-token memory is allocated.
//
// Covered by tests/cpp/infer_test.cpp and tests/test_infer.py.
#ifndef KORRIN_ENGINE_INFER_H_
#define KORRIN_ENGINE_INFER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/types/span.h"
#include "base/error.h"
#include "base/interrupt.h"
#include "base/system_limits.h"
#include "base/types.h"
#include "corpus/csr.h"
#include "engine/train.h"

namespace korrin {

// The most tokens one document given to inference may expand to.
inline constexpr uint64_t kMaxInferTokens = 0xFFFFFFFFu;

// Documents ready for inference: document d is the runs
// [doc_offsets[d], doc_offsets[d + 1]) of (run_words[i], run_counts[i]), that
// is run_counts[i] occurrences of word run_words[i], with word ids strictly
// increasing within a document and every run count at least 1.  Expanding
// the runs in order gives the token list, grouped by word id.
struct InferDocuments {
  std::string input_name;  // names documents in messages: "x" gives "x[3]"
  std::vector<WordId> run_words;
  std::vector<Count> run_counts;
  std::vector<uint64_t> doc_offsets{0};  // num_docs() + 1 entries
  std::vector<uint64_t> doc_tokens;      // tokens of each document, <= kMaxInferTokens

  size_t num_docs() const { return doc_tokens.size(); }
  // Document d's runs: their word ids and their counts.
  absl::Span<const WordId> words_of(size_t d) const {
    return absl::MakeConstSpan(run_words).subspan(doc_offsets[d],
                                                  doc_offsets[d + 1] - doc_offsets[d]);
  }
  absl::Span<const Count> counts_of(size_t d) const {
    return absl::MakeConstSpan(run_counts).subspan(doc_offsets[d],
                                                   doc_offsets[d + 1] - doc_offsets[d]);
  }
};

// The number of tokens a count-row entry gives: the nearest integer, halves
// away from zero (0.5 gives 1, 2.5 gives 3, 0.49 gives 0); negative values
// and NaN give 0.  Values above kMaxInferTokens (+inf included) give
// kMaxInferTokens + 1, so that callers can refuse them without overflow.
uint64_t tokens_of_count(double count);

// Builds documents from count rows: entry j of rows[d] is the number of
// occurrences of word id j in document d, read through tokens_of_count.
// Entries at positions num_types and beyond are never read.  input_name
// names the rows in messages.  Fails with kInvalidInput, naming the row, when
// an entry is +inf ("x[3][7] is an infinite count") or a row expands to more
// than kMaxInferTokens tokens ("x[3] expands to more than 4294967295
// tokens, the most one document may hold"), or when the topics of a row's
// tokens (4 bytes each) would need more than memory_limit bytes ("x[3]
// expands to 4000000000 tokens, whose topics need 16000000000 bytes, more
// than the {memory_limit} that can sensibly be held in memory").
Result<InferDocuments> documents_from_rows(absl::Span<const std::vector<double>> rows,
                                           uint64_t num_types,
                                           std::string_view input_name = "x",
                                           uint64_t memory_limit = memory_budget_bytes());

// Builds documents from the rows of a CSR matrix (corpus/csr.h) without
// densifying: row r is document r, each stored entry (column j, value v)
// gives tokens_of_count(v) occurrences of word j, entries giving none are
// skipped.  csr.num_columns is the model's V, so a column index >= V is
// refused.  Memory: 8 bytes per stored entry and 16 per row, whatever the
// width.  Fails with kInvalidInput with check_csr()'s structural messages
// (led by input_name, as in "X: row 3 has column index 7, outside [0, 5)"),
// and as documents_from_rows() does, naming the row as "X[3]": an entry of
// +inf ("X[3][7] is an infinite count"), a row of more than kMaxInferTokens
// tokens, a row whose topics would need more than memory_limit bytes.
Result<InferDocuments> documents_from_csr(const CsrInput& csr, std::string_view input_name = "X",
                                          uint64_t memory_limit = memory_budget_bytes());

// Builds documents from raw texts: each text is tokenised with the default
// token pattern (matching, then Unicode lower-casing) and every token equal
// to a vocabulary string counts one occurrence of that word; other tokens are
// ignored.  If a string occurs twice in vocabulary, the later id counts.
// There is no stopword removal and no pruning.  Fails with kInvalidInput,
// naming the text, when one text holds more than kMaxInferTokens vocabulary
// tokens or more than memory_limit allows, as for rows.
Result<InferDocuments> documents_from_texts(absl::Span<const std::string_view> texts,
                                            absl::Span<const std::string> vocabulary,
                                            std::string_view input_name = "docs",
                                            uint64_t memory_limit = memory_budget_bytes());

// The stream number of a document for infer_per_document(): a fixed 64-bit
// hash of its runs (words[i], counts[i]), i in order, with R = words.size():
//   mix(z)  = SplitMix64's output function:
//             z ^= z >> 30; z *= 0xbf58476d1ce4e5b9;
//             z ^= z >> 27; z *= 0x94d049bb133111eb; z ^= z >> 31
//   g       = 0x9e3779b97f4a7c15
//   h       = mix(R + g)
//   per run: h = mix((h + g) ^ (words[i] + 2^32 * counts[i]))
// all arithmetic modulo 2^64.  It is defined on the values, not on their
// bytes, so it is the same on every machine; and since every builder below
// gives a document as its runs in increasing word id with counts >= 1, the
// same tokens give the same stream whichever builder made them.  Part of the results' contract:
// changing it changes every per-document row.
// REQUIRES: words.size() == counts.size().
uint64_t document_stream(absl::Span<const WordId> words, absl::Span<const Count> counts);

// The checks every inference engine makes before it samples: docs is well
// formed for model (doc_offsets start at 0, never decrease and end at the
// number of runs; each document's runs add up to its doc_tokens, at most
// kMaxInferTokens; every word id below V) and model's tables have their
// sizes (else InternalFault, before any run is read out of range).  Fails
// with kInvalidInput when the model has no topics and some document has a
// token ("x[2] has tokens, but a model with 0 topics cannot assign them").
Result<void> check_infer_documents(const FittedModel& model, const InferDocuments& docs);

// The row of a document without tokens: alpha[k] / alpha_sum.
inline void write_tokenless_row(const model::TopicModel& state, double* row) {
  for (size_t k = 0; k < state.num_topics; ++k) row[k] = state.alpha[k] / state.alpha_sum;
}

// Infers one row of K topic probabilities per document of docs, in order,
// returned flat: row d is [d * K, (d + 1) * K).  The model is only read.
// Fails with kInvalidInput before any draw when the model has no topics and
// some document has a token ("x[2] has tokens, but a model with 0 topics
// cannot assign them"); token-free documents then give empty rows.  Fails
// with kInvalidInput when the result rows would need more than memory_limit
// bytes ("inference of {D} documents with {K} topics needs {bytes} bytes, more
// than the {memory_limit} that can sensibly be held in memory").  Fails
// with kInterrupted ("interrupted") when check(context) returns true; it is
// asked before the first document and then after about every 2^20 weight
// evaluations or initial draws, between tokens.
// REQUIRES: model.word_topic holds V * K values and alpha K values; every
// word id of docs is below V (else InternalFault).
Result<std::vector<double>> infer(const FittedModel& model, const InferDocuments& docs,
                                  uint64_t n_iter, uint64_t seed,
                                  InterruptCheck check = nullptr, void* context = nullptr,
                                  uint64_t memory_limit = memory_budget_bytes());

// infer() with one generator per document: document d (runs words_d,
// counts_d) draws from RandomSource(seed, document_stream(words_d,
// counts_d)); the initial draws, the per-token step and the row are
// infer()'s.  A document without tokens still gets alpha[k] / alpha_sum.
// Fails, and asks check, exactly as infer() does.
Result<std::vector<double>> infer_per_document(const FittedModel& model,
                                               const InferDocuments& docs, uint64_t n_iter,
                                               uint64_t seed, InterruptCheck check = nullptr,
                                               void* context = nullptr,
                                               uint64_t memory_limit = memory_budget_bytes());

}  // namespace korrin

#endif  // KORRIN_ENGINE_INFER_H_
