// Fuzz target for training (train) and inference (documents_from_rows,
// documents_from_csr, documents_from_texts, infer, infer_per_document) on a
// small fuzzed corpus with fuzzed parameters.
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
//  - count rows are refused exactly for an infinite or too large count, or
//    a row whose topics (4 bytes a token) exceed the memory budget, naming
//    the entry or the row; otherwise inference gives one row of K
//    per document, each summing to 1 (alpha_sum is the sum of alpha), the
//    same bits for the same seed, and the prior mean for a token-free row;
//  - the same rows given as a CSR matrix (indptr, indices and data of
//    chosen number types, data converted as a caller's cast would, entries
//    that give no token stored or left out) build the same documents with
//    documents_from_csr as the dense rows with documents_from_rows, or the
//    same refusal (naming "X[..]" where the dense one names "x[..]"), under
//    a chosen memory limit; index arrays that do not hold integers are
//    refused with check_csr's message;
//  - infer_per_document, on those documents and on the texts' documents,
//    gives every row the bits of that document inferred alone, rows that
//    sum to 1 within 1e-9, the prior mean for a token-free row; a memory
//    limit too small for the rows, a model without topics (as infer) and a
//    check that asks to stop are refused with their messages.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/number_array.h"
#include "base/system_limits.h"
#include "checks.h"
#include "corpus/csr.h"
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

// The integer types first: index arrays take one of the first eight.
const NumberType kNumberTypes[] = {
    NumberType::kInt64,  NumberType::kInt32,  NumberType::kUInt8,   NumberType::kInt8,
    NumberType::kInt16,  NumberType::kUInt16, NumberType::kUInt32,  NumberType::kUInt64,
    NumberType::kFloat64, NumberType::kFloat32, NumberType::kBool};

// value as an array of T would hold it after a caller's conversion: a cast
// where T holds the value (truncated toward zero), else wrapped modulo 2^N
// from int64, saturated past int64 or at infinity, NaN as 0; a float32
// beyond its range is an infinity; a bool is value != 0.  Never undefined.
template <typename T>
T convert(double value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value != 0;
  } else if constexpr (std::is_floating_point_v<T>) {
    if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<T>::max()) {
      return static_cast<T>(std::copysign(kInf, value));
    }
    return static_cast<T>(value);
  } else {
    if (std::isnan(value)) return 0;
    const double t = std::trunc(value);
    const double low = static_cast<double>(std::numeric_limits<T>::min());
    // max() + 1 is a power of two, exact as a double.
    const double high = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
    if (t >= low && t < high) return static_cast<T>(t);
    if (std::fabs(t) < 9223372036854775808.0) return static_cast<T>(static_cast<int64_t>(t));
    return t > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
  }
}

// A flat array of one number type, appended to from doubles through
// convert().
class TypedArray {
 public:
  explicit TypedArray(NumberType type) : type_(type) {}

  // Appends value as the array holds it, and returns that as a double (as
  // the builders read it).
  double push(double value) {
    return visit_numbers(NumberArray{nullptr, type_, 0}, [&](const auto* tag) {
      using T = std::remove_cv_t<std::remove_pointer_t<decltype(tag)>>;
      const T v = convert<T>(value);
      const auto* b = reinterpret_cast<const uint8_t*>(&v);
      bytes_.insert(bytes_.end(), b, b + sizeof v);
      ++size_;
      return static_cast<double>(v);
    });
  }
  NumberArray array() const { return NumberArray{bytes_.data(), type_, size_}; }

 private:
  NumberType type_;
  std::vector<uint8_t> bytes_;  // operator new's alignment suits every type
  uint64_t size_ = 0;
};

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

// The error documents_from_rows must give, or "".  A row's topics take 4
// bytes a token, which must fit memory_limit.
std::string expected_rows_error(const std::vector<std::vector<double>>& rows, uint64_t num_types,
                                uint64_t memory_limit) {
  for (size_t d = 0; d < rows.size(); ++d) {
    uint64_t total = 0;
    const std::string entry = "x[" + std::to_string(d) + "]";
    for (size_t j = 0; j < rows[d].size() && j < num_types; ++j) {
      const double rounded = std::round(rows[d][j]);
      if (!(rounded >= 1.0)) continue;
      if (std::isinf(rows[d][j])) return entry + "[" + std::to_string(j) + "] is an infinite count";
      if (rounded > 4294967295.0 || total + static_cast<uint64_t>(rounded) > 4294967295u) {
        return entry + " expands to more than 4294967295 tokens, the most one document may hold";
      }
      total += static_cast<uint64_t>(rounded);
    }
    if (total * 4 > memory_limit) {
      return entry + " expands to " + std::to_string(total) + " tokens, whose topics need " +
             std::to_string(total * 4) + " bytes, more than the " + std::to_string(memory_limit) +
             " that can sensibly be held in memory";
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

// Document d of docs as a call of its own.
InferDocuments single_document(const InferDocuments& docs, size_t d) {
  InferDocuments one;
  one.input_name = docs.input_name;
  const auto begin = docs.doc_offsets[d], end = docs.doc_offsets[d + 1];
  one.run_words.assign(docs.run_words.begin() + begin, docs.run_words.begin() + end);
  one.run_counts.assign(docs.run_counts.begin() + begin, docs.run_counts.begin() + end);
  one.doc_offsets.push_back(end - begin);
  one.doc_tokens.push_back(docs.doc_tokens[d]);
  return one;
}

bool same_bits(const double* a, const double* b, size_t n) {
  return n == 0 || std::memcmp(a, b, n * sizeof(double)) == 0;
}

void check_per_document(const FittedModel& fitted, const InferDocuments& docs, uint64_t n_iter,
                        uint64_t seed, uint64_t memory_limit) {
  const size_t k_count = fitted.state.num_topics;
  const size_t num_docs = docs.num_docs();
  Result<std::vector<double>> rows = infer_per_document(fitted, docs, n_iter, seed);
  FUZZ_CHECK(rows.ok(), "per-document inference failed: " + rows.error().message);
  FUZZ_CHECK(rows->size() == num_docs * k_count, "per-document inference shape");
  for (size_t d = 0; d < num_docs; ++d) {
    const double* row = rows->data() + d * k_count;
    double sum = 0.0;
    for (size_t k = 0; k < k_count; ++k) {
      FUZZ_CHECK(std::isfinite(row[k]) && row[k] >= 0, "per-document inferred value");
      if (docs.doc_tokens[d] == 0) {
        FUZZ_CHECK(row[k] == fitted.state.alpha[k] / fitted.state.alpha_sum,
                   "a token-free per-document row is not the prior mean");
      }
      sum += row[k];
    }
    FUZZ_CHECK(std::abs(sum - 1.0) <= 1e-9,
               "per-document row " + std::to_string(d) + " sums to " + std::to_string(sum));
    // Batch independence: the row is that of the document inferred alone.
    Result<std::vector<double>> alone =
        infer_per_document(fitted, single_document(docs, d), n_iter, seed);
    FUZZ_CHECK(alone.ok() && alone->size() == k_count && same_bits(alone->data(), row, k_count),
               "per-document row " + std::to_string(d) + " differs from the row inferred alone");
  }

  // The result rows must fit the memory limit; below it nothing changes.
  Result<std::vector<double>> limited =
      infer_per_document(fitted, docs, n_iter, seed, nullptr, nullptr, memory_limit);
  const uint64_t row_bytes = num_docs * k_count * sizeof(double);
  if (row_bytes > memory_limit) {
    const std::string want = "inference of " + std::to_string(num_docs) + " documents with " +
                             std::to_string(k_count) + " topics needs " +
                             std::to_string(row_bytes) + " bytes, more than the " +
                             std::to_string(memory_limit) +
                             " that can sensibly be held in memory";
    FUZZ_CHECK(!limited.ok() && limited.error().kind == ErrorKind::kInvalidInput &&
                   limited.error().message == want,
               "rows over the memory limit: expected \"" + want + "\"");
  } else {
    FUZZ_CHECK(limited.ok() && *limited == *rows, "a memory limit the rows fit changed them");
  }

  // The interrupt check is asked before the first document.
  Result<std::vector<double>> stopped = infer_per_document(
      fitted, docs, n_iter, seed, [](void*) { return true; }, nullptr);
  if (num_docs == 0) {
    FUZZ_CHECK(stopped.ok() && stopped->empty(), "no documents, yet not an empty result");
  } else {
    FUZZ_CHECK(!stopped.ok() && stopped.error().kind == ErrorKind::kInterrupted &&
                   stopped.error().message == "interrupted",
               "a check asking to stop did not stop per-document inference");
  }

  // A model without topics takes token-free documents only, as infer does.
  FittedModel none = fitted;
  none.state.num_topics = 0;
  none.state.alpha.clear();
  none.word_topic.clear();
  std::string want;
  for (size_t d = 0; d < num_docs && want.empty(); ++d) {
    for (uint64_t i = docs.doc_offsets[d]; i < docs.doc_offsets[d + 1]; ++i) {
      if (docs.run_counts[i] != 0) {
        want = docs.input_name + "[" + std::to_string(d) +
               "] has tokens, but a model with 0 topics cannot assign them";
        break;
      }
    }
  }
  Result<std::vector<double>> per_doc = infer_per_document(none, docs, n_iter, seed);
  Result<std::vector<double>> shared = infer(none, docs, n_iter, seed);
  if (want.empty()) {
    FUZZ_CHECK(per_doc.ok() && per_doc->empty() && shared.ok() && shared->empty(),
               "a model without topics refused token-free documents");
  } else {
    FUZZ_CHECK(!per_doc.ok() && per_doc.error().message == want && !shared.ok() &&
                   shared.error().message == want,
               "a model without topics: expected \"" + want + "\"");
  }
}

std::string describe_rows(const std::vector<std::vector<double>>& rows) {
  std::string out = "[";
  for (const auto& row : rows) {
    out += "[";
    for (double v : row) {
      char number[32];
      std::snprintf(number, sizeof number, "%.17g,", v);
      out += number;
    }
    out += "]";
  }
  return out + "]";
}

// The count rows as a CSR matrix: documents_from_csr against
// documents_from_rows of the same values, then per-document inference on
// what it built.
void check_csr_documents(DataProvider& fdp, const FittedModel& fitted,
                         const std::vector<std::vector<double>>& rows, uint64_t num_types,
                         uint64_t n_iter, uint64_t seed, const std::string& context) {
  // Mostly integer index arrays; now and then one check_csr refuses.
  auto index_type = [&] {
    const uint8_t c = fdp.integral<uint8_t>();
    return c < 248 ? kNumberTypes[c % 8] : kNumberTypes[8 + c % 3];
  };
  const NumberType indptr_type = index_type();
  const NumberType indices_type = index_type();
  const NumberType data_type = fdp.pick(kNumberTypes);
  const uint64_t default_limit = memory_budget_bytes();
  const uint64_t memory_limit = fdp.pick<uint64_t>({default_limit, 0, 4, 40, 4000});

  TypedArray indptr(indptr_type), indices(indices_type), data(data_type);
  // dense[d][j]: what a dense array of data's type holds; 0 where nothing is
  // stored.
  std::vector<std::vector<double>> dense(rows.size());
  indptr.push(0);
  uint64_t stored = 0;
  for (size_t d = 0; d < rows.size(); ++d) {
    const size_t width = static_cast<size_t>(std::min<uint64_t>(rows[d].size(), num_types));
    // Bit j: store entry j even when it is 0 (an explicit zero).
    const uint16_t explicit_zeros = fdp.integral<uint16_t>();
    for (size_t j = 0; j < width; ++j) {
      const double value = visit_numbers(NumberArray{nullptr, data_type, 0}, [&](const auto* tag) {
        using T = std::remove_cv_t<std::remove_pointer_t<decltype(tag)>>;
        return static_cast<double>(convert<T>(rows[d][j]));
      });
      dense[d].push_back(value);
      if (value == 0 && !((explicit_zeros >> j) & 1)) continue;
      indices.push(static_cast<double>(j));
      data.push(rows[d][j]);
      ++stored;
    }
    indptr.push(static_cast<double>(stored));
  }
  const CsrInput x{indptr.array(), indices.array(), data.array(), num_types};
  set_context(context + " rows=" + describe_rows(rows) + " csr: indptr " +
              std::string(number_type_name(indptr_type)) + ", indices " +
              std::string(number_type_name(indices_type)) + ", data " +
              std::string(number_type_name(data_type)) +
              ", memory_limit=" + std::to_string(memory_limit));

  // The defaults name the rows "x" and the matrix "X".
  const bool defaults = memory_limit == default_limit;
  Result<InferDocuments> from_csr =
      defaults ? documents_from_csr(x) : documents_from_csr(x, "X", memory_limit);
  Result<void> structure = check_csr(x, "X");
  FUZZ_CHECK(structure.ok() == (is_integer_type(indptr_type) && is_integer_type(indices_type)),
             "check_csr on a well-formed matrix: " +
                 (structure.ok() ? std::string("accepted") : structure.error().message));
  if (!structure.ok()) {
    FUZZ_CHECK(!from_csr.ok() && from_csr.error().message == structure.error().message,
               "a matrix check_csr refuses: expected \"" + structure.error().message + "\"");
    return;
  }

  Result<InferDocuments> from_rows = defaults
                                         ? documents_from_rows(dense, num_types)
                                         : documents_from_rows(dense, num_types, "x", memory_limit);
  const std::string rows_error = expected_rows_error(dense, num_types, memory_limit);
  if (!from_rows.ok()) {
    FUZZ_CHECK(from_rows.error().message == rows_error,
               "got \"" + from_rows.error().message + "\", expected \"" + rows_error + "\"");
    const std::string want = "X" + from_rows.error().message.substr(1);
    FUZZ_CHECK(!from_csr.ok() && from_csr.error().kind == ErrorKind::kInvalidInput &&
                   from_csr.error().message == want,
               "CSR rows: expected \"" + want + "\", got \"" +
                   (from_csr.ok() ? std::string("success") : from_csr.error().message) + "\"");
    return;
  }
  FUZZ_CHECK(rows_error.empty(), "count rows accepted, expected \"" + rows_error + "\"");
  FUZZ_CHECK(from_csr.ok(), "CSR rows refused: " + from_csr.error().message);
  FUZZ_CHECK(from_csr->input_name == "X" && from_rows->input_name == "x", "input names");
  FUZZ_CHECK(from_csr->run_words == from_rows->run_words &&
                 from_csr->run_counts == from_rows->run_counts &&
                 from_csr->doc_offsets == from_rows->doc_offsets &&
                 from_csr->doc_tokens == from_rows->doc_tokens,
             "CSR and dense rows built different documents");
  uint64_t tokens = 0;
  for (uint64_t t : from_csr->doc_tokens) tokens += t;
  if (tokens <= 2000) check_per_document(fitted, *from_csr, n_iter, seed, memory_limit);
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
  context += numbers + std::string(" iterations=") + std::to_string(options.iterations) +
             " burn_in=" + std::to_string(options.burn_in) +
             " optimize_interval=" + std::to_string(options.optimize_interval) +
             " num_samples=" + std::to_string(options.num_samples) +
             " sample_interval=" + std::to_string(options.sample_interval) +
             " seed=" + std::to_string(options.seed);
  set_context(context);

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
  const std::string rows_error = expected_rows_error(rows, num_types, memory_budget_bytes());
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
  check_per_document(*fitted, *text_docs, n_iter, seed, memory_budget_bytes());

  check_csr_documents(fdp, *fitted, rows, num_types, n_iter, seed, context);
}

}  // namespace
}  // namespace korrin::fuzz

KORRIN_FUZZ_DATA_PROVIDER_TARGET()
