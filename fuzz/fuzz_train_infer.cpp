// Fuzz target for training (train) and inference (documents_from_rows,
// documents_from_texts, infer) on a small fuzzed corpus with fuzzed
// parameters.
//
// The corpus has up to 8 documents of up to 16 tokens over up to 12 words
// (empty documents included); the schedule is short (a few sweeps) so that
// an execution stays fast; the hyperparameters come from a table of awkward
// values (0, negatives, NaN, infinities, the smallest denormal, the largest
// double) or any bits.  Checks:
//  - training fails exactly when the documented validation predicts, with
//    its message;
//  - after training, the sampler state keeps its invariants: packed per-word
//    arrays sorted with distinct topics and counts summing to the word's
//    frequency, topic totals equal to the assignments
//    (testing::check_invariants);
//  - the averaged matrices have their shapes, every value is finite and not
//    negative (a denormal beta may round a probability down to 0), each
//    document row and each topic column sums to 1;
//  - the same seed gives the same bits;
//  - count rows are refused exactly for an infinite or too large count,
//    naming the entry or the row; otherwise inference gives one row of K
//    per document, each summing to 1 (alpha_sum is the sum of alpha), the
//    same bits for the same seed, and the prior mean for a token-free row.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checks.h"
#include "data_provider.h"
#include "engine/infer.h"
#include "engine/train.h"
#include "testing/test_corpora.h"

namespace korrin::fuzz {
namespace {

constexpr size_t kMaxInput = 4096;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const double kHyperparameters[] = {0.01, 0.1, 1.0, 50.0, 5e-324, 1e-300, 1e-10, 1e300,
                                   1.7976931348623157e308, 0.0, -0.01, kInf, -kInf, kNaN};
const double kCounts[] = {0.5, 2.5, 0.49, -3.0, kNaN, -kInf, kInf, 1e10, 4294967295.0,
                          4294967296.0, 2147483648.0, 1e300, 7.0};

double hyperparameter(DataProvider& fdp) {
  const uint8_t choice = fdp.integral<uint8_t>();
  if (choice < 240) return kHyperparameters[choice % std::size(kHyperparameters)];
  double value;
  const uint64_t bits = fdp.integral<uint64_t>();
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

bool positive_finite(double value) { return std::isfinite(value) && value > 0; }

// Whether the values sum to 1 up to the rounding of a short sum.
bool sums_to_one(const double* values, size_t n) {
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) sum += values[i];
  return std::abs(sum - 1.0) <= 1e-9 * static_cast<double>(n + 1);
}

std::string expected_train_error(const Corpus& corpus, const TrainOptions& options) {
  if (corpus.num_docs() == 0) return "corpus contains no documents";
  if (corpus.num_types() == 0) return "corpus has no word types";
  if (options.num_samples == 0) return "num_samples must be >= 1";
  if (options.num_topics == 0) return "num_topics must be >= 1";
  if (options.alpha_sum && !positive_finite(*options.alpha_sum)) {
    return "alpha_sum must be a positive finite number, got ";
  }
  if (options.alpha_sum && *options.alpha_sum > 1e300) return "alpha_sum must be at most 1e+300";
  if (options.alpha_sum && !(*options.alpha_sum / static_cast<double>(options.num_topics) >=
                             1e-10)) {
    return "alpha_sum / num_topics must be at least 1e-10, got ";
  }
  if (!positive_finite(options.beta)) return "beta must be a positive finite number, got ";
  if (!(options.beta >= 1e-10)) return "beta must be at least 1e-10, got ";
  if (!(options.beta * static_cast<double>(corpus.num_types()) <= 1e300)) {
    return "beta times the vocabulary size must be at most 1e+300, got ";
  }
  return "";
}

void check_fitted(const FittedModel& fitted, const Corpus& corpus) {
  const model::TopicModel& state = fitted.state;
  const size_t k_count = state.num_topics;
  const std::string broken = testing::check_invariants(state, corpus);
  FUZZ_CHECK(broken.empty(), "sampler state after training: " + broken);
  FUZZ_CHECK(fitted.word_topic.size() == corpus.num_types() * k_count, "word_topic shape");
  FUZZ_CHECK(fitted.doc_topic.size() == corpus.num_docs() * k_count, "doc_topic shape");
  FUZZ_CHECK(fitted.vocabulary == corpus.vocabulary && fitted.doc_names == corpus.doc_names &&
                 fitted.doc_labels == corpus.doc_labels,
             "copies of the corpus fields");
  double alpha_total = 0.0;
  for (double a : state.alpha) {
    FUZZ_CHECK(positive_finite(a), "alpha not positive and finite: " + std::to_string(a));
    alpha_total += a;
  }
  FUZZ_CHECK(positive_finite(state.alpha_sum) && positive_finite(state.beta) &&
                 positive_finite(state.beta_sum),
             "hyperparameters not positive and finite");
  FUZZ_CHECK(std::abs(alpha_total - state.alpha_sum) <= 1e-9 * state.alpha_sum,
             "alpha_sum is not the sum of alpha");
  for (double p : fitted.word_topic) {
    FUZZ_CHECK(std::isfinite(p) && p >= 0, "word_topic value " + std::to_string(p));
  }
  for (double p : fitted.doc_topic) {
    FUZZ_CHECK(std::isfinite(p) && p >= 0, "doc_topic value " + std::to_string(p));
  }
  for (size_t d = 0; d < corpus.num_docs(); ++d) {
    FUZZ_CHECK(sums_to_one(fitted.doc_topic.data() + d * k_count, k_count),
               "a doc_topic row does not sum to 1");
  }
  for (size_t k = 0; k < k_count; ++k) {
    double sum = 0.0;
    for (size_t w = 0; w < corpus.num_types(); ++w) sum += fitted.word_topic[w * k_count + k];
    FUZZ_CHECK(std::abs(sum - 1.0) <= 1e-9 * static_cast<double>(corpus.num_types() + 1),
               "a word_topic column does not sum to 1");
  }
}

// The error documents_from_rows must give, or "".
std::string expected_rows_error(const std::vector<std::vector<double>>& rows, uint64_t num_types) {
  for (size_t d = 0; d < rows.size(); ++d) {
    uint64_t total = 0;
    for (size_t j = 0; j < rows[d].size() && j < num_types; ++j) {
      const double rounded = std::round(rows[d][j]);
      if (!(rounded >= 1.0)) continue;
      const std::string entry = "x[" + std::to_string(d) + "]";
      if (std::isinf(rows[d][j])) return entry + "[" + std::to_string(j) + "] is an infinite count";
      if (rounded > 4294967295.0 || total + static_cast<uint64_t>(rounded) > 4294967295u) {
        return entry + " expands to more than 4294967295 tokens, the most one document may hold";
      }
      total += static_cast<uint64_t>(rounded);
    }
  }
  return "";
}

void check_inference(const FittedModel& fitted, const InferDocuments& docs, uint64_t n_iter,
                     uint64_t seed) {
  const size_t k_count = fitted.state.num_topics;
  Result<std::vector<double>> rows = infer(fitted, docs, n_iter, seed);
  FUZZ_CHECK(rows.ok(), "inference failed: " + rows.error().message);
  FUZZ_CHECK(rows->size() == docs.num_docs() * k_count, "inference shape");
  for (size_t d = 0; d < docs.num_docs(); ++d) {
    const double* row = rows->data() + d * k_count;
    FUZZ_CHECK(sums_to_one(row, k_count), "an inferred row does not sum to 1");
    for (size_t k = 0; k < k_count; ++k) {
      FUZZ_CHECK(std::isfinite(row[k]) && row[k] >= 0, "inferred value");
      if (docs.doc_tokens[d] == 0) {
        FUZZ_CHECK(row[k] == fitted.state.alpha[k] / fitted.state.alpha_sum,
                   "a token-free row is not the prior mean");
      }
    }
  }
  Result<std::vector<double>> again = infer(fitted, docs, n_iter, seed);
  // Values are finite (checked above), so equality here is equality of bits.
  FUZZ_CHECK(again.ok() && *again == *rows, "inference is not reproducible for a seed");
}

void run(DataProvider& fdp) {
  const uint64_t num_types = fdp.integral_in_range<uint64_t>(1, 12);
  std::vector<std::vector<WordId>> documents(fdp.integral_in_range<size_t>(0, 8));
  for (auto& doc : documents) {
    doc.resize(fdp.integral_in_range<size_t>(0, 16));
    for (WordId& w : doc) w = fdp.integral_in_range<WordId>(0, static_cast<WordId>(num_types - 1));
  }
  Corpus corpus = testing::make_corpus(std::move(documents), num_types);
  // Words the default token pattern can produce ("wa", "wb", ...), so that
  // texts given to inference can name them.
  for (uint64_t w = 0; w < num_types; ++w) {
    corpus.vocabulary[w] = std::string("w") + static_cast<char>('a' + w);
  }

  TrainOptions options;
  options.num_topics = fdp.integral_in_range<uint64_t>(0, 12);
  options.iterations = fdp.integral_in_range<uint64_t>(0, 8);
  options.burn_in = fdp.integral_in_range<uint64_t>(0, 8);
  options.optimize_interval = fdp.integral_in_range<uint64_t>(0, 4);
  options.num_samples = fdp.integral_in_range<uint64_t>(0, 3);
  options.sample_interval = fdp.integral_in_range<uint64_t>(0, 3);
  if (fdp.boolean()) options.alpha_sum = hyperparameter(fdp);
  options.beta = fdp.boolean() ? 0.01 : hyperparameter(fdp);
  options.seed = fdp.integral<uint64_t>();

  std::string context = "V=" + std::to_string(num_types) + " docs=[";
  for (const auto& doc : corpus.documents) {
    context += "[";
    for (WordId w : doc) context += std::to_string(w) + ",";
    context += "]";
  }
  char numbers[160];
  std::snprintf(numbers, sizeof numbers, "] K=%llu alpha_sum=%.17g beta=%.17g",
                static_cast<unsigned long long>(options.num_topics),
                options.alpha_sum ? *options.alpha_sum : -0.0, options.beta);
  set_context(context + numbers + " iterations=" + std::to_string(options.iterations) +
              " burn_in=" + std::to_string(options.burn_in) +
              " optimize_interval=" + std::to_string(options.optimize_interval) +
              " num_samples=" + std::to_string(options.num_samples) +
              " sample_interval=" + std::to_string(options.sample_interval) +
              " seed=" + std::to_string(options.seed));

  const std::string expected_error = expected_train_error(corpus, options);
  Result<FittedModel> fitted = train(corpus, options);
  if (!fitted.ok()) {
    FUZZ_CHECK(!expected_error.empty() && fitted.error().kind == ErrorKind::kInvalidInput &&
                   fitted.error().message.starts_with(expected_error),
               "unexpected training error: " + fitted.error().message);
    return;
  }
  FUZZ_CHECK(expected_error.empty(), "training accepted what must fail: " + expected_error);
  check_fitted(*fitted, corpus);
  Result<FittedModel> again = train(corpus, options);
  FUZZ_CHECK(again.ok() && again->word_topic == fitted->word_topic &&
                 again->doc_topic == fitted->doc_topic && again->state.alpha == fitted->state.alpha,
             "training is not reproducible for a seed");

  // Inference on count rows.
  std::vector<std::vector<double>> rows(fdp.integral_in_range<size_t>(0, 4));
  for (auto& row : rows) {
    row.resize(fdp.integral_in_range<size_t>(0, num_types + 2));
    for (double& entry : row) {
      const uint8_t choice = fdp.integral<uint8_t>();
      entry = choice < 200 ? choice % 4 : kCounts[choice % std::size(kCounts)];
    }
  }
  const uint64_t n_iter = fdp.integral_in_range<uint64_t>(0, 4);
  const uint64_t seed = fdp.integral<uint64_t>();
  const std::string rows_error = expected_rows_error(rows, num_types);
  Result<InferDocuments> docs = documents_from_rows(rows, num_types);
  if (!docs.ok()) {
    FUZZ_CHECK(docs.error().message == rows_error,
               "got \"" + docs.error().message + "\", expected \"" + rows_error + "\"");
  } else {
    FUZZ_CHECK(rows_error.empty(), "count rows accepted, expected \"" + rows_error + "\"");
    uint64_t tokens = 0;
    for (uint64_t t : docs->doc_tokens) tokens += t;
    // Sample only what fits a fuzz iteration; the builder was checked above.
    if (tokens <= 2000) check_inference(*fitted, *docs, n_iter, seed);
  }

  // Inference on texts, which must count only vocabulary words.
  std::vector<std::string> texts(fdp.integral_in_range<size_t>(0, 3));
  for (auto& text : texts) {
    for (size_t i = fdp.integral_in_range<size_t>(0, 6); i > 0; --i) {
      // "WA" or "wa" names word 0; letters past the vocabulary name no word.
      const char letter = static_cast<char>('a' + fdp.integral_in_range<uint64_t>(0, num_types));
      text += fdp.boolean() ? std::string("W") + static_cast<char>(letter - 32) + " "
                            : std::string("w") + letter + " ";
    }
    text += fdp.random_length_string(16);
  }
  std::vector<std::string_view> views(texts.begin(), texts.end());
  Result<InferDocuments> text_docs = documents_from_texts(views, fitted->vocabulary);
  FUZZ_CHECK(text_docs.ok(), "documents_from_texts failed: " + text_docs.error().message);
  FUZZ_CHECK(text_docs->num_docs() == texts.size(), "one document per text");
  check_inference(*fitted, *text_docs, n_iter, seed);
}

}  // namespace
}  // namespace korrin::fuzz

KORRIN_FUZZ_DATA_PROVIDER_TARGET()
