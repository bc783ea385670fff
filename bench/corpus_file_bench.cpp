// Save and load throughput of the binary corpus file, in MB/s of file bytes
// and tokens per second, on synthetic corpora of a few million tokens.
//
// The corpus is built once per size, outside the timed loop.  Its shape is
// that of a text-built corpus: a Zipf-like vocabulary of 5 to 12 letter
// words, documents of 50 to 250 tokens, short names, empty labels.  Saving
// includes the flush to disk and the rename that replace the target; loading
// reads a file saved beforehand (usually from the page cache).  Rates are
// per wall-clock second, since saving waits for the disk.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "corpus/corpus_file.h"
#include "zipf.h"

namespace korrin {
namespace {

Corpus synthetic_corpus(size_t num_docs) {
  std::mt19937_64 rng(42);
  constexpr size_t kNumTypes = 50000;
  Corpus c;
  c.vocabulary.reserve(kNumTypes);
  for (size_t i = 0; i < kNumTypes; ++i) {
    std::string word;
    const size_t len = 5 + rng() % 8;
    for (size_t k = 0; k < len; ++k) word += static_cast<char>('a' + rng() % 26);
    c.vocabulary.push_back(word + std::to_string(i));
  }
  c.doc_freqs.assign(kNumTypes, 0);
  c.word_counts.assign(kNumTypes, 0);
  // Zipf-like ids: the floor of an exponential spread over the vocabulary.
  const bench::ZipfRanks zipf = bench::ZipfRanks::log_uniform(kNumTypes);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (size_t d = 0; d < num_docs; ++d) {
    const size_t len = 50 + rng() % 201;
    std::vector<WordId> ids(len);
    for (WordId& id : ids) {
      id = static_cast<WordId>(zipf(unit(rng)));
      ++c.word_counts[id];
    }
    c.documents.push_back(std::move(ids));
    c.doc_names.push_back("doc_" + std::to_string(d));
    c.doc_labels.emplace_back();
  }
  for (const auto& doc : c.documents) {
    std::vector<WordId> seen = doc;
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    for (const WordId id : seen) ++c.doc_freqs[id];
  }
  return c;
}

// One corpus per document count, built on first use and kept.
const Corpus& corpus_of(size_t num_docs) {
  static std::map<size_t, Corpus> cache;
  auto it = cache.find(num_docs);
  if (it == cache.end()) it = cache.emplace(num_docs, synthetic_corpus(num_docs)).first;
  return it->second;
}

std::string bench_path(const char* what, size_t num_docs) {
  return (std::filesystem::temp_directory_path() /
          ("korrin-bench-" + std::to_string(::getpid()) + "-" + what + "-" +
           std::to_string(num_docs) + ".crp"))
      .string();
}

void BM_SaveCorpus(benchmark::State& state) {
  const Corpus& corpus = corpus_of(static_cast<size_t>(state.range(0)));
  const std::string path = bench_path("save", corpus.num_docs());
  for (auto _ : state) {
    Result<void> saved = save_corpus(corpus, path);
    if (!saved.ok()) {
      state.SkipWithError(saved.error().message.c_str());
      break;
    }
  }
  const auto bytes = static_cast<int64_t>(std::filesystem::file_size(path));
  std::filesystem::remove(path);
  state.SetBytesProcessed(bytes * state.iterations());
  state.counters["tokens/s"] = benchmark::Counter(
      static_cast<double>(corpus.total_tokens()) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_LoadCorpus(benchmark::State& state) {
  const Corpus& corpus = corpus_of(static_cast<size_t>(state.range(0)));
  const std::string path = bench_path("load", corpus.num_docs());
  if (Result<void> saved = save_corpus(corpus, path); !saved.ok()) {
    state.SkipWithError(saved.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    Result<Corpus> loaded = load_corpus(path);
    if (!loaded.ok()) {
      state.SkipWithError(loaded.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(loaded->documents.data());
  }
  const auto bytes = static_cast<int64_t>(std::filesystem::file_size(path));
  std::filesystem::remove(path);
  state.SetBytesProcessed(bytes * state.iterations());
  state.counters["tokens/s"] = benchmark::Counter(
      static_cast<double>(corpus.total_tokens()) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
}

// 4000 and 20000 documents: about 0.6 and 3 million tokens.
BENCHMARK(BM_SaveCorpus)->Arg(4000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadCorpus)->Arg(4000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace korrin

BENCHMARK_MAIN();
