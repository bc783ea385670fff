// Covered by tests/cpp/infer_test.cpp and tests/test_infer.py.
#include "engine/infer.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "base/count_rounding.h"
#include "corpus/corpus.h"
#include "corpus/tokenizer.h"
#include "model/random.h"

namespace korrin {
namespace {

// Weight evaluations (one per topic per token) between two interrupt checks:
// about a millisecond of work, so a check costs nothing measurable and Ctrl-C
// is answered at once.
constexpr uint64_t kWorkPerCheck = uint64_t{1} << 20;

std::string doc_name(std::string_view input_name, size_t d) {
  return std::string(input_name) + "[" + std::to_string(d) + "]";
}

std::string too_many_tokens(std::string_view input_name, size_t d, const char* what) {
  return doc_name(input_name, d) + " " + what + " more than " + std::to_string(kMaxInferTokens) +
         " tokens, the most one document may hold";
}

// Sampling a document keeps one topic per token: a document whose topics
// would not fit the memory limit is refused before anything is allocated.
Result<void> check_token_memory(std::string_view input_name, size_t d, const char* what,
                                uint64_t num_tokens, uint64_t memory_limit) {
  const uint64_t bytes = num_tokens * sizeof(TopicId);  // num_tokens <= 2^32 - 1
  if (bytes <= memory_limit) return {};
  return Error{ErrorKind::kInvalidInput,
               doc_name(input_name, d) + " " + what + " " + std::to_string(num_tokens) +
                   " tokens, whose topics need " + std::to_string(bytes) +
                   " bytes, more than the " + std::to_string(memory_limit) +
                   " that can sensibly be held in memory"};
}

Error interrupted() { return Error{ErrorKind::kInterrupted, "interrupted"}; }

// Samples documents one at a time, each from the generator it is given (one
// shared by the call, or one per document).  The scratch arrays live as long
// as the sampler, so a call allocates only when a document has more tokens
// than every one before it.
class DocumentSampler {
 public:
  DocumentSampler(const FittedModel& model, InterruptCheck check, void* context)
      : num_topics_(static_cast<size_t>(model.state.num_topics)),
        alpha_(model.state.alpha.data()),
        alpha_sum_(model.state.alpha_sum),
        word_topic_(model.word_topic.data()),
        check_(check),
        context_(context),
        counts_(num_topics_),
        weights_(num_topics_) {}

  // Whether the caller's check asks to stop; asked once kWorkPerCheck weight
  // evaluations have accumulated (and on the first call).
  bool should_stop(uint64_t work) {
    work_ += work;
    if (work_ < next_check_) return false;
    next_check_ = work_ + kWorkPerCheck;
    return check_ != nullptr && check_(context_);
  }

  // Samples one document given as runs of one word id, drawing from random,
  // and writes its row of K probabilities.  Returns false, leaving row
  // unfinished, when the interrupt check asked to stop.
  // REQUIRES: num_tokens >= 1 is the sum of run_counts; K >= 1; words < V.
  bool sample(RandomSource& random, absl::Span<const WordId> words,
              absl::Span<const Count> run_counts, uint64_t num_tokens, uint64_t n_iter,
              double* row) {
    const size_t k_count = num_topics_;
    topics_.resize(static_cast<size_t>(num_tokens));
    std::fill(counts_.begin(), counts_.end(), Count{0});
    // The initial draws count as work too: with n_iter 0 a document of
    // billions of tokens would otherwise never be asked to stop.
    for (TopicId& topic : topics_) {
      topic = static_cast<TopicId>(random.uniform_below(k_count));
      ++counts_[topic];
      if (should_stop(1)) return false;
    }
    const double* alpha = alpha_;
    Count* counts = counts_.data();
    double* weights = weights_.data();
    for (uint64_t sweep = 0; sweep < n_iter; ++sweep) {
      TopicId* topic = topics_.data();
      for (size_t run = 0; run < words.size(); ++run) {
        const double* word_row = word_topic_ + static_cast<size_t>(words[run]) * k_count;
        for (Count i = 0; i < run_counts[run]; ++i, ++topic) {
          --counts[*topic];
          double total = 0.0;
          for (size_t k = 0; k < k_count; ++k) {
            const double weight = (alpha[k] + static_cast<double>(counts[k])) * word_row[k];
            weights[k] = weight;
            total += weight;
          }
          size_t chosen;
          if (total > 0.0) {
            double r = total * random.uniform_unit();
            chosen = k_count - 1;
            for (size_t k = 0; k < k_count; ++k) {
              r -= weights[k];
              if (r <= 0.0) {
                chosen = k;
                break;
              }
            }
          } else {
            // No usable mass (all weights zero, or a NaN or negative total).
            chosen = static_cast<size_t>(random.uniform_below(k_count));
          }
          *topic = static_cast<TopicId>(chosen);
          ++counts[chosen];
          if (should_stop(k_count)) return false;
        }
      }
    }
    const double denominator = alpha_sum_ + static_cast<double>(num_tokens);
    for (size_t k = 0; k < k_count; ++k) {
      row[k] = (alpha[k] + static_cast<double>(counts[k])) / denominator;
    }
    return true;
  }

 private:
  const size_t num_topics_;
  const double* const alpha_;
  const double alpha_sum_;
  const double* const word_topic_;
  const InterruptCheck check_;
  void* const context_;
  uint64_t work_ = 0;
  uint64_t next_check_ = 0;
  std::vector<TopicId> topics_;  // grows to the largest document
  std::vector<Count> counts_;    // tokens per topic, K entries
  std::vector<double> weights_;  // the current token's topic weights, K entries
};

}  // namespace

uint64_t tokens_of_count(double count) {
  return round_count(count, kMaxInferTokens + 1);
}

Result<InferDocuments> documents_from_rows(absl::Span<const std::vector<double>> rows,
                                           uint64_t num_types, std::string_view input_name,
                                           uint64_t memory_limit) {
  InferDocuments docs;
  docs.input_name = std::string(input_name);
  docs.doc_offsets.reserve(rows.size() + 1);
  docs.doc_tokens.reserve(rows.size());
  for (size_t d = 0; d < rows.size(); ++d) {
    const std::vector<double>& row = rows[d];
    const size_t width = static_cast<size_t>(std::min<uint64_t>(row.size(), num_types));
    uint64_t total = 0;
    for (size_t j = 0; j < width; ++j) {
      const uint64_t n = tokens_of_count(row[j]);
      if (n == 0) continue;
      if (std::isinf(row[j])) {
        return Error{ErrorKind::kInvalidInput,
                     doc_name(input_name, d) + "[" + std::to_string(j) + "] is an infinite count"};
      }
      if (n > kMaxInferTokens - total) {
        return Error{ErrorKind::kInvalidInput, too_many_tokens(input_name, d, "expands to")};
      }
      total += n;
      docs.run_words.push_back(static_cast<WordId>(j));
      docs.run_counts.push_back(static_cast<Count>(n));
    }
    KORRIN_RETURN_IF_ERROR(check_token_memory(input_name, d, "expands to", total, memory_limit));
    docs.doc_offsets.push_back(docs.run_words.size());
    docs.doc_tokens.push_back(total);
  }
  return docs;
}

Result<InferDocuments> documents_from_csr(const CsrInput& csr, std::string_view input_name,
                                          uint64_t memory_limit) {
  KORRIN_RETURN_IF_ERROR(check_csr(csr, input_name));
  const uint64_t num_rows = csr.num_rows();
  InferDocuments docs;
  docs.input_name = std::string(input_name);
  // The arrays exist with these lengths, so reserving follows real memory.
  docs.doc_offsets.reserve(static_cast<size_t>(num_rows) + 1);
  docs.doc_tokens.reserve(static_cast<size_t>(num_rows));
  docs.run_words.reserve(static_cast<size_t>(csr.indices.size));
  docs.run_counts.reserve(static_cast<size_t>(csr.indices.size));
  Result<void> built = visit_numbers(csr.indices, [&](const auto* indices) -> Result<void> {
    return visit_numbers(csr.data, [&](const auto* data) -> Result<void> {
      uint64_t begin = 0;
      for (uint64_t r = 0; r < num_rows; ++r) {
        const uint64_t end = csr_offset(csr.indptr, r + 1);
        uint64_t total = 0;
        for (uint64_t i = begin; i < end; ++i) {
          const double value = static_cast<double>(data[i]);
          const uint64_t n = tokens_of_count(value);
          if (n == 0) continue;
          const uint64_t column = static_cast<uint64_t>(indices[i]);
          if (std::isinf(value)) {
            return Error{ErrorKind::kInvalidInput, doc_name(input_name, r) + "[" +
                                                       std::to_string(column) +
                                                       "] is an infinite count"};
          }
          if (n > kMaxInferTokens - total) {
            return Error{ErrorKind::kInvalidInput, too_many_tokens(input_name, r, "expands to")};
          }
          total += n;
          docs.run_words.push_back(static_cast<WordId>(column));
          docs.run_counts.push_back(static_cast<Count>(n));
        }
        KORRIN_RETURN_IF_ERROR(
            check_token_memory(input_name, r, "expands to", total, memory_limit));
        docs.doc_offsets.push_back(docs.run_words.size());
        docs.doc_tokens.push_back(total);
        begin = end;
      }
      return {};
    });
  });
  if (!built.ok()) return std::move(built).error();
  return docs;
}

Result<InferDocuments> documents_from_texts(absl::Span<const std::string_view> texts,
                                            absl::Span<const std::string> vocabulary,
                                            std::string_view input_name,
                                            uint64_t memory_limit) {
  Result<Tokenizer> tokenizer = Tokenizer::compile(kDefaultTokenRegex);
  if (!tokenizer.ok()) return std::move(tokenizer).error();
  // Inserting in id order and overwriting lets the later id of a duplicated
  // string win.  The views point into vocabulary, which outlives the map.
  absl::flat_hash_map<std::string_view, WordId> ids;
  ids.reserve(vocabulary.size());
  for (size_t w = 0; w < vocabulary.size(); ++w) {
    ids.insert_or_assign(std::string_view(vocabulary[w]), static_cast<WordId>(w));
  }
  InferDocuments docs;
  docs.input_name = std::string(input_name);
  docs.doc_offsets.reserve(texts.size() + 1);
  docs.doc_tokens.reserve(texts.size());
  std::vector<WordId> found;  // the current text's vocabulary tokens
  for (size_t d = 0; d < texts.size(); ++d) {
    found.clear();
    tokenizer->for_each_token(texts[d], [&](std::string_view token) {
      const auto it = ids.find(token);
      if (it != ids.end()) found.push_back(it->second);
    });
    if (found.size() > kMaxInferTokens) {
      return Error{ErrorKind::kInvalidInput, too_many_tokens(input_name, d, "has")};
    }
    KORRIN_RETURN_IF_ERROR(check_token_memory(input_name, d, "has", found.size(), memory_limit));
    // Sorting groups the occurrences into runs in increasing word id, the
    // order a count row over the vocabulary gives.
    std::sort(found.begin(), found.end());
    for (size_t i = 0; i < found.size();) {
      size_t end = i + 1;
      while (end < found.size() && found[end] == found[i]) ++end;
      docs.run_words.push_back(found[i]);
      docs.run_counts.push_back(static_cast<Count>(end - i));
      i = end;
    }
    docs.doc_offsets.push_back(docs.run_words.size());
    docs.doc_tokens.push_back(found.size());
  }
  return docs;
}

namespace {

// SplitMix64's output function: a bijection of 64-bit values whose every
// output bit depends on every input bit.
uint64_t mix64(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

constexpr uint64_t kGoldenGamma = 0x9e3779b97f4a7c15ull;

// Both entry points: one generator for the call, or one per document keyed
// by document_stream.
Result<std::vector<double>> infer_documents(const FittedModel& model, const InferDocuments& docs,
                                            uint64_t n_iter, uint64_t seed, bool per_document,
                                            InterruptCheck check, void* context,
                                            uint64_t memory_limit) {
  const model::TopicModel& state = model.state;
  const size_t k_count = static_cast<size_t>(state.num_topics);
  KORRIN_RETURN_IF_ERROR(check_infer_documents(model, docs));
  const size_t num_docs = docs.num_docs();
  if (k_count == 0) return std::vector<double>();

  // D rows of K doubles; computed in doubles so that no product wraps.
  const double row_bytes = static_cast<double>(num_docs) * static_cast<double>(k_count) *
                           static_cast<double>(sizeof(double));
  if (row_bytes > static_cast<double>(memory_limit)) {
    return Error{ErrorKind::kInvalidInput,
                 "inference of " + std::to_string(num_docs) + " documents with " +
                     std::to_string(k_count) + " topics needs " +
                     std::to_string(static_cast<uint64_t>(row_bytes)) + " bytes, more than the " +
                     std::to_string(memory_limit) + " that can sensibly be held in memory"};
  }
  std::vector<double> rows(num_docs * k_count);
  RandomSource shared(seed);
  DocumentSampler sampler(model, check, context);
  for (size_t d = 0; d < num_docs; ++d) {
    if (sampler.should_stop(1)) return interrupted();
    double* row = rows.data() + d * k_count;
    const uint64_t num_tokens = docs.doc_tokens[d];
    if (num_tokens == 0) {
      write_tokenless_row(state, row);
      continue;
    }
    const absl::Span<const WordId> words = docs.words_of(d);
    const absl::Span<const Count> counts = docs.counts_of(d);
    bool finished;
    if (per_document) {
      RandomSource own(seed, document_stream(words, counts));
      finished = sampler.sample(own, words, counts, num_tokens, n_iter, row);
    } else {
      finished = sampler.sample(shared, words, counts, num_tokens, n_iter, row);
    }
    if (!finished) return interrupted();
  }
  return rows;
}

}  // namespace

Result<void> check_infer_documents(const FittedModel& model, const InferDocuments& docs) {
  const model::TopicModel& state = model.state;
  const uint64_t k_count = state.num_topics;
  const uint64_t v_count = state.num_types;
  KORRIN_CHECK(state.alpha.size() == k_count);
  KORRIN_CHECK(model.word_topic.size() == v_count * k_count);
  KORRIN_CHECK(docs.doc_offsets.size() == docs.num_docs() + 1);
  KORRIN_CHECK(docs.run_counts.size() == docs.run_words.size());
  // Offsets from 0 that never decrease and end at the number of runs keep
  // every document's runs inside the arrays and apart from the others'.
  KORRIN_CHECK(docs.doc_offsets.front() == 0);
  KORRIN_CHECK(docs.doc_offsets.back() == docs.run_words.size());
  for (size_t d = 0; d < docs.num_docs(); ++d) {
    KORRIN_CHECK(docs.doc_offsets[d] <= docs.doc_offsets[d + 1]);
  }
  for (const WordId w : docs.run_words) KORRIN_CHECK(w < v_count);
  for (size_t d = 0; d < docs.num_docs(); ++d) {
    uint64_t total = 0;
    for (uint64_t i = docs.doc_offsets[d]; i < docs.doc_offsets[d + 1]; ++i) {
      total += docs.run_counts[i];
    }
    KORRIN_CHECK(total == docs.doc_tokens[d] && total <= kMaxInferTokens);
  }
  if (k_count == 0) {
    for (size_t d = 0; d < docs.num_docs(); ++d) {
      if (docs.doc_tokens[d] != 0) {
        return Error{ErrorKind::kInvalidInput,
                     doc_name(docs.input_name, d) +
                         " has tokens, but a model with 0 topics cannot assign them"};
      }
    }
  }
  return {};
}

uint64_t document_stream(absl::Span<const WordId> words, absl::Span<const Count> counts) {
  KORRIN_CHECK(words.size() == counts.size());
  uint64_t h = mix64(static_cast<uint64_t>(words.size()) + kGoldenGamma);
  for (size_t i = 0; i < words.size(); ++i) {
    const uint64_t run = uint64_t{words[i]} | (uint64_t{counts[i]} << 32);
    h = mix64((h + kGoldenGamma) ^ run);
  }
  return h;
}

Result<std::vector<double>> infer(const FittedModel& model, const InferDocuments& docs,
                                  uint64_t n_iter, uint64_t seed, InterruptCheck check,
                                  void* context, uint64_t memory_limit) {
  return infer_documents(model, docs, n_iter, seed, /*per_document=*/false, check, context,
                         memory_limit);
}

Result<std::vector<double>> infer_per_document(const FittedModel& model,
                                               const InferDocuments& docs, uint64_t n_iter,
                                               uint64_t seed, InterruptCheck check,
                                               void* context, uint64_t memory_limit) {
  return infer_documents(model, docs, n_iter, seed, /*per_document=*/true, check, context,
                         memory_limit);
}

}  // namespace korrin
