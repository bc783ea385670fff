// Inference throughput for new documents, in token updates per second (one
// update = one token resampled in one sweep).
//
// Two kinds of input, each built once per configuration outside the timed
// loop:
//
//   Zipf rows (BM_InferRows, BM_InferStrings, BM_InferFastRows): a synthetic
//   model of 10000 word types in which each topic favours its own slice of
//   the vocabulary, and 50 documents of 200 tokens drawn Zipf-like from the
//   vocabulary with no topic structure, given as count rows or as texts.  A
//   document then keeps 100+ topics at K = 1000: the worst case for a
//   sampler that walks the document's topics.
//
//   LDA rows (BM_InferLda, BM_InferFastLda): documents as the model itself
//   would generate them.  Topic k's word distribution is Dirichlet(0.1) over
//   10000 words, mixed with a little uniform mass as a trained model's
//   smoothing gives; each of 50 documents draws theta ~ Dirichlet(alpha) and
//   200 tokens z ~ theta, w ~ phi[z], so it has a few dominant topics.  The
//   model's alpha is the one the documents were drawn with.  Args give K,
//   threads and alpha in thousandths (100: alpha = 0.1 per topic).  The
//   counter K_d is the mean number of distinct topics per document after
//   the fast sampler's sweeps (recovered from its rows, once, untimed).
//
// Each timed call is what TopicModel.infer (infer) or the package's
// transform (infer_fast) run below the binding: build the documents (for
// texts: tokenise and look up), then 10 sweeps each.
#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "benchmark/benchmark.h"
#include "engine/fast_infer.h"
#include "engine/infer.h"
#include "model/topic_model.h"
#include "zipf.h"

namespace korrin {
namespace {

constexpr uint64_t kNumTypes = 10000;
constexpr size_t kNumDocs = 50;
constexpr size_t kDocLength = 200;
constexpr uint64_t kSweeps = 10;

struct Inputs {
  FittedModel model;
  std::vector<std::vector<double>> rows;
  std::vector<std::string> texts;
  std::vector<std::string_view> text_views;
  uint64_t tokens = 0;
};

// A word of letters only, so the default token pattern yields it whole: four
// random letters, then the id in base 26, which keeps words distinct.
std::string word_for(uint64_t id, std::mt19937_64& rng) {
  std::string word;
  for (size_t i = 0; i < 4; ++i) word += static_cast<char>('a' + rng() % 26);
  do {
    word += static_cast<char>('a' + id % 26);
    id /= 26;
  } while (id != 0);
  return word;
}

Inputs build_inputs(uint64_t num_topics) {
  std::mt19937_64 rng(num_topics);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Inputs in;
  FittedModel& m = in.model;
  m.state = model::TopicModel::create(num_topics, kNumTypes, 0.1 * num_topics, 0.01);
  for (uint64_t w = 0; w < kNumTypes; ++w) m.vocabulary.push_back(word_for(w, rng));
  // Each topic favours its own slice of the vocabulary; columns sum to 1.
  m.word_topic.assign(kNumTypes * num_topics, 0.0);
  for (uint64_t k = 0; k < num_topics; ++k) {
    double total = 0.0;
    for (uint64_t w = 0; w < kNumTypes; ++w) {
      const bool favoured = (w * num_topics / kNumTypes) == k;
      const double p = (favoured ? 50.0 : 1.0) * unit(rng);
      m.word_topic[w * num_topics + k] = p;
      total += p;
    }
    for (uint64_t w = 0; w < kNumTypes; ++w) m.word_topic[w * num_topics + k] /= total;
  }
  const bench::ZipfRanks zipf = bench::ZipfRanks::log_uniform(kNumTypes);
  for (size_t d = 0; d < kNumDocs; ++d) {
    std::vector<double> row(kNumTypes, 0.0);
    std::string text;
    for (size_t i = 0; i < kDocLength; ++i) {
      const uint64_t w = zipf(unit(rng));
      row[w] += 1.0;
      if (!text.empty()) text += (i % 11 == 0) ? ", " : " ";
      text += m.vocabulary[w];
    }
    in.rows.push_back(std::move(row));
    in.texts.push_back(std::move(text));
    in.tokens += kDocLength;
  }
  for (const std::string& t : in.texts) in.text_views.push_back(t);
  return in;
}

// A Dirichlet(concentration * 1) draw of length n, from gamma variates.
std::vector<double> dirichlet(size_t n, double concentration, std::mt19937_64& rng) {
  std::gamma_distribution<double> gamma(concentration, 1.0);
  std::vector<double> p(n);
  double total = 0.0;
  for (double& x : p) total += (x = gamma(rng));
  if (!(total > 0.0)) {
    p.assign(n, 0.0);
    p[rng() % n] = 1.0;
    return p;
  }
  for (double& x : p) x /= total;
  return p;
}

// Draws an index from probabilities p by inverting their running sum.
size_t draw_from(const std::vector<double>& cumulative, double u) {
  const double x = u * cumulative.back();
  const auto at = std::upper_bound(cumulative.begin(), cumulative.end(), x);
  return std::min<size_t>(at - cumulative.begin(), cumulative.size() - 1);
}

std::vector<double> running_sum(const std::vector<double>& p) {
  std::vector<double> c(p.size());
  double running = 0.0;
  for (size_t i = 0; i < p.size(); ++i) c[i] = (running += p[i]);
  return c;
}

Inputs build_lda_inputs(uint64_t num_topics, double alpha) {
  std::mt19937_64 rng(num_topics * 1000003 + static_cast<uint64_t>(alpha * 1e6));
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Inputs in;
  FittedModel& m = in.model;
  m.state = model::TopicModel::create(num_topics, kNumTypes, alpha * num_topics, 0.01);
  m.word_topic.assign(kNumTypes * num_topics, 0.0);
  std::vector<std::vector<double>> topic_cumulative(num_topics);
  for (uint64_t k = 0; k < num_topics; ++k) {
    std::vector<double> phi = dirichlet(kNumTypes, 0.1, rng);
    // The smoothing a trained model's beta gives: 1 % of the mass uniform.
    for (double& p : phi) p = 0.99 * p + 0.01 / static_cast<double>(kNumTypes);
    for (uint64_t w = 0; w < kNumTypes; ++w) m.word_topic[w * num_topics + k] = phi[w];
    topic_cumulative[k] = running_sum(phi);
  }
  for (size_t d = 0; d < kNumDocs; ++d) {
    const std::vector<double> theta_cumulative =
        running_sum(dirichlet(static_cast<size_t>(num_topics), alpha, rng));
    std::vector<double> row(kNumTypes, 0.0);
    for (size_t i = 0; i < kDocLength; ++i) {
      const size_t k = draw_from(theta_cumulative, unit(rng));
      row[draw_from(topic_cumulative[k], unit(rng))] += 1.0;
    }
    in.rows.push_back(std::move(row));
    in.tokens += kDocLength;
  }
  return in;
}

const Inputs& lda_inputs_for(uint64_t num_topics, uint64_t alpha_thousandths) {
  static std::map<std::pair<uint64_t, uint64_t>, Inputs> cache;
  const std::pair<uint64_t, uint64_t> key(num_topics, alpha_thousandths);
  auto it = cache.find(key);
  if (it == cache.end()) {
    it = cache
             .emplace(key, build_lda_inputs(num_topics,
                                            static_cast<double>(alpha_thousandths) / 1000.0))
             .first;
  }
  return it->second;
}

// The mean number of topics with a token per document, from rows of
// (alpha[k] + n[k]) / (alpha_sum + N).
double mean_topics_per_document(const Inputs& in, const std::vector<double>& rows) {
  const size_t k_count = static_cast<size_t>(in.model.state.num_topics);
  double used = 0.0;
  for (size_t d = 0; d < in.rows.size(); ++d) {
    double tokens = 0.0;
    for (double c : in.rows[d]) tokens += c;
    for (size_t k = 0; k < k_count; ++k) {
      const double n = rows[d * k_count + k] * (in.model.state.alpha_sum + tokens) -
                       in.model.state.alpha[k];
      if (n > 0.5) used += 1.0;
    }
  }
  return used / static_cast<double>(in.rows.size());
}

const Inputs& inputs_for(uint64_t num_topics) {
  static std::map<uint64_t, Inputs> cache;
  auto it = cache.find(num_topics);
  if (it == cache.end()) it = cache.emplace(num_topics, build_inputs(num_topics)).first;
  return it->second;
}

void BM_InferRows(benchmark::State& state) {
  const Inputs& in = inputs_for(static_cast<uint64_t>(state.range(0)));
  for (auto _ : state) {
    Result<InferDocuments> docs = documents_from_rows(in.rows, kNumTypes);
    Result<std::vector<double>> rows = infer(in.model, *docs, kSweeps, 42);
    benchmark::DoNotOptimize(rows->data());
  }
  state.counters["updates/s"] = benchmark::Counter(
      static_cast<double>(in.tokens * kSweeps), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_InferStrings(benchmark::State& state) {
  const Inputs& in = inputs_for(static_cast<uint64_t>(state.range(0)));
  uint64_t text_bytes = 0;
  for (const std::string& t : in.texts) text_bytes += t.size();
  for (auto _ : state) {
    Result<InferDocuments> docs = documents_from_texts(in.text_views, in.model.vocabulary);
    Result<std::vector<double>> rows = infer(in.model, *docs, kSweeps, 42);
    benchmark::DoNotOptimize(rows->data());
  }
  state.counters["updates/s"] = benchmark::Counter(
      static_cast<double>(in.tokens * kSweeps), benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text_bytes));
}

// infer_fast on the same rows and sweeps, its word tables built inside each
// call, on 1 or 2 threads: Args({K, threads}).
void BM_InferFastRows(benchmark::State& state) {
  const Inputs& in = inputs_for(static_cast<uint64_t>(state.range(0)));
  FastInferOptions options;
  options.n_iter = kSweeps;
  options.seed = 42;
  options.num_threads = static_cast<size_t>(state.range(1));
  for (auto _ : state) {
    Result<InferDocuments> docs = documents_from_rows(in.rows, kNumTypes);
    Result<std::vector<double>> rows = infer_fast(in.model, *docs, options);
    benchmark::DoNotOptimize(rows->data());
  }
  state.counters["updates/s"] = benchmark::Counter(
      static_cast<double>(in.tokens * kSweeps), benchmark::Counter::kIsIterationInvariantRate);
}

// The exact infer on the LDA rows: Args({K, 1, alpha in thousandths}).
void BM_InferLda(benchmark::State& state) {
  const Inputs& in = lda_inputs_for(static_cast<uint64_t>(state.range(0)),
                                    static_cast<uint64_t>(state.range(2)));
  for (auto _ : state) {
    Result<InferDocuments> docs = documents_from_rows(in.rows, kNumTypes);
    Result<std::vector<double>> rows = infer(in.model, *docs, kSweeps, 42);
    benchmark::DoNotOptimize(rows->data());
  }
  Result<InferDocuments> docs = documents_from_rows(in.rows, kNumTypes);
  state.counters["K_d"] = mean_topics_per_document(in, *infer(in.model, *docs, kSweeps, 42));
  state.counters["updates/s"] = benchmark::Counter(
      static_cast<double>(in.tokens * kSweeps), benchmark::Counter::kIsIterationInvariantRate);
}

// infer_fast on the LDA rows: Args({K, threads, alpha in thousandths}).
void BM_InferFastLda(benchmark::State& state) {
  const Inputs& in = lda_inputs_for(static_cast<uint64_t>(state.range(0)),
                                    static_cast<uint64_t>(state.range(2)));
  FastInferOptions options;
  options.n_iter = kSweeps;
  options.seed = 42;
  options.num_threads = static_cast<size_t>(state.range(1));
  for (auto _ : state) {
    Result<InferDocuments> docs = documents_from_rows(in.rows, kNumTypes);
    Result<std::vector<double>> rows = infer_fast(in.model, *docs, options);
    benchmark::DoNotOptimize(rows->data());
  }
  Result<InferDocuments> docs = documents_from_rows(in.rows, kNumTypes);
  state.counters["K_d"] = mean_topics_per_document(in, *infer_fast(in.model, *docs, options));
  state.counters["updates/s"] = benchmark::Counter(
      static_cast<double>(in.tokens * kSweeps), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_InferRows)->Arg(20)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InferFastRows)
    ->ArgsProduct({{20, 100, 1000}, {1, 2}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InferLda)
    ->ArgsProduct({{100, 1000}, {1}, {100}})
    ->Args({1000, 1, 10})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InferFastLda)
    ->ArgsProduct({{100, 1000}, {1, 2}, {100}})
    ->ArgsProduct({{1000}, {1, 2}, {10}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InferStrings)->Arg(20)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korrin

BENCHMARK_MAIN();
