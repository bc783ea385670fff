// One Gibbs sweep on a synthetic corpus drawn from an LDA generative process.
//
// Corpus (fixed seed, built once): V = 30000 word types with Zipfian
// frequencies, 8000 documents of 50..500 tokens (about 2.2M tokens), from 50
// generating topics.  Each generating topic mixes a shared Zipfian background
// (30%) with a Zipfian distribution over its own permutation of the
// vocabulary (70%); each document's topic mixture is Dirichlet(0.1).
//
// For each K the state is initialised and swept 50 times before measuring
// (warm-up, outside the timed loop).  Counters:
//   tokens/s           token updates per second of one sweep
//   bytes/token        sampler memory: assignments, packed-count arena, word
//                      and document offsets, per-topic arrays and the sweep's
//                      scratch, divided by the number of tokens
//   alloc_bytes/token  heap bytes allocated during the timed sweeps
//   scan/token         non-empty packed entries of a token's word, on average
//
// Run: build/engine/sampler_bench  (configure with -DKORRIN_BUILD_BENCH=ON)
// With KORRIN_BENCH_CORPUS=path, the same on a binary corpus file instead.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <numeric>
#include <utility>
#include <vector>

#include "base/error.h"
#include "corpus/corpus.h"
#include "corpus/corpus_file.h"
#include "model/random.h"
#include "model/topic_model.h"
#include "sampler/sweep.h"
#include "lda_corpus.h"

// Counts heap bytes so that the benchmark can report allocation per token.
// (GCC cannot see that the sized delete below pairs with this operator new.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<uint64_t> g_allocated_bytes{0};

void* operator new(std::size_t size) {
  g_allocated_bytes.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace korrin {
namespace {

constexpr int kWarmUpSweeps = 50;

// The synthetic corpus, or the binary corpus file named by
// KORRIN_BENCH_CORPUS (for example a corpus saved by `Corpus.save`).
const Corpus& lda_corpus() {
  static const Corpus corpus = [] {
    const char* path = std::getenv("KORRIN_BENCH_CORPUS");
    if (path == nullptr || *path == '\0') return bench::make_lda_corpus();
    Result<Corpus> loaded = load_corpus(path);
    if (!loaded.ok()) {
      std::fprintf(stderr, "KORRIN_BENCH_CORPUS=%s: %s\n", path,
                   loaded.error().message.c_str());
      std::exit(2);
    }
    return std::move(loaded).value();
  }();
  return corpus;
}

struct Warm {
  model::TopicModel state;
  RandomSource random{7};
  std::unique_ptr<SweepScratch> scratch;
};

Warm& warm_state(uint64_t num_topics) {
  static std::map<uint64_t, std::unique_ptr<Warm>> cache;
  auto& slot = cache[num_topics];
  if (!slot) {
    const Corpus& corpus = lda_corpus();
    slot = std::make_unique<Warm>();
    slot->state = model::TopicModel::create(num_topics, corpus.num_types(),
                                            static_cast<double>(num_topics), 0.01);
    slot->state.initialize(corpus, slot->random);
    slot->scratch = std::make_unique<SweepScratch>(num_topics);
    for (int i = 0; i < kWarmUpSweeps; ++i) {
      run_iteration(slot->state, corpus, slot->random, *slot->scratch);
    }
  }
  return *slot;
}

uint64_t sampler_bytes(const model::TopicModel& s, const SweepScratch& scratch) {
  return s.topic_assignments.size() * sizeof(TopicId) +
         s.word_topic_counts.size() * sizeof(uint32_t) +
         s.word_offsets.size() * sizeof(uint64_t) + s.doc_offsets.size() * sizeof(uint64_t) +
         s.topic_totals.size() * sizeof(Count) + s.alpha.size() * sizeof(double) +
         scratch.bytes();
}

// Average number of non-empty packed entries of a token's word: the length
// of the word scan, the part of a sweep's work that no order-preserving
// optimisation can shorten.
double entries_per_token(const model::TopicModel& s, const Corpus& corpus) {
  double weighted = 0.0;
  for (uint64_t w = 0; w < s.num_types; ++w) {
    uint64_t non_empty = 0;
    uint64_t frequency = 0;
    for (uint32_t e : s.word_entries(w)) {
      if (e == 0) break;
      ++non_empty;
      frequency += e >> s.count_shift;
    }
    weighted += static_cast<double>(frequency) * static_cast<double>(non_empty);
  }
  return weighted / static_cast<double>(corpus.total_tokens());
}

void BM_Sweep(benchmark::State& bench) {
  const uint64_t num_topics = static_cast<uint64_t>(bench.range(0));
  const Corpus& corpus = lda_corpus();
  Warm& warm = warm_state(num_topics);
  const double tokens = static_cast<double>(corpus.total_tokens());
  const uint64_t allocated_before = g_allocated_bytes.load();
  for (auto _ : bench) {
    run_iteration(warm.state, corpus, warm.random, *warm.scratch);
  }
  const double sweeps = static_cast<double>(bench.iterations());
  bench.counters["tokens/s"] = benchmark::Counter(tokens * sweeps, benchmark::Counter::kIsRate);
  bench.counters["bytes/token"] =
      static_cast<double>(sampler_bytes(warm.state, *warm.scratch)) / tokens;
  bench.counters["alloc_bytes/token"] =
      static_cast<double>(g_allocated_bytes.load() - allocated_before) / (tokens * sweeps);
  bench.counters["tokens"] = tokens;
  bench.counters["scan/token"] = entries_per_token(warm.state, corpus);
}

BENCHMARK(BM_Sweep)->Arg(20)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
}  // namespace korrin

BENCHMARK_MAIN();
