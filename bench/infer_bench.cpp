// Inference throughput for new documents, in token updates per second (one
// update = one token resampled in one sweep, K weights and one walk), at
// K = 20, 100 and 1000.
//
// The model and the inputs are built once per K, outside the timed loop: a
// synthetic model of 10000 word types with uneven word probabilities, and 50
// documents of 200 tokens drawn Zipf-like from the vocabulary, given either
// as count rows over the vocabulary or as texts of those words.  Each timed
// call is what TopicModel.infer / infer_strings run below the binding: build
// the documents (for texts: tokenise and look up), then 10 sweeps each.
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <string_view>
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

// infer_fast on the same rows and sweeps, its alias tables built inside each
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

BENCHMARK(BM_InferRows)->Arg(20)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InferFastRows)
    ->ArgsProduct({{20, 100, 1000}, {1, 2}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InferStrings)->Arg(20)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korrin

BENCHMARK_MAIN();
