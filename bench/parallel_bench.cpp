// The parallel sweep (sampler/parallel_sweep.h) and the blocked sweep
// (sampler/blocked_sweep.h, B from default_num_blocks) beside the exact
// sweep (sampler/sweep.h), on sampler_bench's synthetic corpus: V = 30000 Zipfian
// word types, 8000 documents of 50..500 tokens (about 2.2M tokens), drawn
// from 50 generating topics (bench/lda_corpus.h, which sampler_bench uses
// too, so both programs measure the same corpus).
//
// For each K each engine's state is initialised and swept kWarmUpSweeps
// times with its own chain before measuring (outside the timed loop); the
// parallel and blocked states are each shared by their 1- and 2-thread
// rows, whose results are the same bits anyway.  Counters:
//   tokens/s      token updates per second of one sweep (the parallel rows
//                 include the merge, the blocked rows their B barriers)
//   bytes/token   assignments, packed-count arena, word and document
//                 offsets and per-topic arrays, plus the engine's own
//                 scratch (the exact sweep's SweepScratch; the parallel
//                 sweeper's logs and per-thread tables; the blocked
//                 sweeper's layout and per-thread tables), per token
//   blocks        B of the blocked rows
//   threads       threads taking part in the parallel sweep
//   scan/token    non-empty packed entries of a token's word, on average:
//                 the length of the word scan, which depends on how
//                 concentrated the chain's counts are, not on the code
//
// Run: build/bench/parallel_bench  (configure with -DKORRIN_BUILD_BENCH=ON).
// KORRIN_BENCH_WARMUP=n overrides the warm-up sweeps (default 50);
// KORRIN_BENCH_CORPUS=file measures a saved corpus instead of the synthetic one;
// KORRIN_BENCH_BLOCKS=B gives the blocked chain B blocks instead of its rule's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "base/thread_pool.h"
#include "corpus/corpus.h"
#include "model/random.h"
#include "model/topic_model.h"
#include "sampler/blocked_sweep.h"
#include "sampler/parallel_sweep.h"
#include "sampler/sweep.h"
#include "lda_corpus.h"

namespace korrin {
namespace {

constexpr uint64_t kSeed = 7;

int warm_up_sweeps() {
  const char* text = std::getenv("KORRIN_BENCH_WARMUP");
  return text != nullptr && *text != '\0' ? std::atoi(text) : 50;
}

uint64_t bench_blocks(const Corpus& corpus, uint64_t num_topics) {
  const char* text = std::getenv("KORRIN_BENCH_BLOCKS");
  if (text != nullptr && *text != '\0') return std::strtoull(text, nullptr, 10);
  return default_num_blocks(corpus.total_tokens(), num_topics);
}

const Corpus& lda_corpus() {
  static const Corpus corpus = bench::bench_corpus();
  return corpus;
}

// Bytes of the sampler state itself, the same for both engines.
uint64_t state_bytes(const model::TopicModel& s) {
  return s.topic_assignments.size() * sizeof(TopicId) +
         s.word_topic_counts.size() * sizeof(uint32_t) +
         s.word_offsets.size() * sizeof(uint64_t) + s.doc_offsets.size() * sizeof(uint64_t) +
         s.topic_totals.size() * sizeof(Count) + s.alpha.size() * sizeof(double);
}

// Average number of non-empty packed entries of a token's word.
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

struct ExactWarm {
  model::TopicModel state;
  RandomSource random{kSeed};
  std::unique_ptr<SweepScratch> scratch;
};

ExactWarm& exact_warm(uint64_t num_topics) {
  static std::map<uint64_t, std::unique_ptr<ExactWarm>> cache;
  auto& slot = cache[num_topics];
  if (!slot) {
    const Corpus& corpus = lda_corpus();
    slot = std::make_unique<ExactWarm>();
    slot->state = model::TopicModel::create(num_topics, corpus.num_types(),
                                            static_cast<double>(num_topics), 0.01);
    slot->state.initialize(corpus, slot->random);
    slot->scratch = std::make_unique<SweepScratch>(num_topics);
    for (int i = 0; i < warm_up_sweeps(); ++i) {
      run_iteration(slot->state, corpus, slot->random, *slot->scratch);
    }
  }
  return *slot;
}

constexpr size_t kMaxThreads = 2;

struct ParallelWarm {
  model::TopicModel state;
  std::unique_ptr<ParallelSweeper> sweeper;
  uint64_t sweeps = 0;
};

ParallelWarm& parallel_warm(uint64_t num_topics) {
  static std::map<uint64_t, std::unique_ptr<ParallelWarm>> cache;
  auto& slot = cache[num_topics];
  if (!slot) {
    const Corpus& corpus = lda_corpus();
    slot = std::make_unique<ParallelWarm>();
    slot->state = model::TopicModel::create(num_topics, corpus.num_types(),
                                            static_cast<double>(num_topics), 0.01);
    slot->sweeper = std::make_unique<ParallelSweeper>(corpus, num_topics, kMaxThreads);
    ThreadPool pool(kMaxThreads);
    slot->sweeper->initialize(slot->state, kSeed, pool);
    for (int i = 0; i < warm_up_sweeps(); ++i) {
      slot->sweeper->run_sweep(slot->state, kSeed, ++slot->sweeps, pool);
    }
  }
  return *slot;
}

struct BlockedWarm {
  model::TopicModel state;
  std::unique_ptr<BlockedSweeper> sweeper;
  uint64_t sweeps = 0;
};

BlockedWarm& blocked_warm(uint64_t num_topics) {
  static std::map<uint64_t, std::unique_ptr<BlockedWarm>> cache;
  auto& slot = cache[num_topics];
  if (!slot) {
    const Corpus& corpus = lda_corpus();
    slot = std::make_unique<BlockedWarm>();
    slot->state = model::TopicModel::create(num_topics, corpus.num_types(),
                                            static_cast<double>(num_topics), 0.01);
    slot->sweeper = std::make_unique<BlockedSweeper>(
        corpus, num_topics, bench_blocks(corpus, num_topics), kMaxThreads);
    ThreadPool pool(kMaxThreads);
    slot->sweeper->initialize(slot->state, kSeed, pool);
    for (int i = 0; i < warm_up_sweeps(); ++i) {
      slot->sweeper->run_sweep(slot->state, kSeed, ++slot->sweeps, pool);
    }
  }
  return *slot;
}

void BM_ExactSweep(benchmark::State& bench) {
  const uint64_t num_topics = static_cast<uint64_t>(bench.range(0));
  const Corpus& corpus = lda_corpus();
  ExactWarm& warm = exact_warm(num_topics);
  const double tokens = static_cast<double>(corpus.total_tokens());
  for (auto _ : bench) {
    run_iteration(warm.state, corpus, warm.random, *warm.scratch);
  }
  bench.counters["tokens/s"] = benchmark::Counter(
      tokens * static_cast<double>(bench.iterations()), benchmark::Counter::kIsRate);
  bench.counters["bytes/token"] =
      static_cast<double>(state_bytes(warm.state) + warm.scratch->bytes()) / tokens;
  bench.counters["threads"] = 1;
  bench.counters["scan/token"] = entries_per_token(warm.state, corpus);
}

void BM_ParallelSweep(benchmark::State& bench) {
  const uint64_t num_topics = static_cast<uint64_t>(bench.range(0));
  const size_t threads = static_cast<size_t>(bench.range(1));
  const Corpus& corpus = lda_corpus();
  ParallelWarm& warm = parallel_warm(num_topics);
  ThreadPool pool(threads);
  const double tokens = static_cast<double>(corpus.total_tokens());
  for (auto _ : bench) {
    warm.sweeper->run_sweep(warm.state, kSeed, ++warm.sweeps, pool);
  }
  bench.counters["tokens/s"] = benchmark::Counter(
      tokens * static_cast<double>(bench.iterations()), benchmark::Counter::kIsRate);
  bench.counters["bytes/token"] =
      static_cast<double>(state_bytes(warm.state) + warm.sweeper->bytes()) / tokens;
  bench.counters["threads"] = static_cast<double>(threads);
  bench.counters["scan/token"] = entries_per_token(warm.state, corpus);
}

void BM_BlockedSweep(benchmark::State& bench) {
  const uint64_t num_topics = static_cast<uint64_t>(bench.range(0));
  const size_t threads = static_cast<size_t>(bench.range(1));
  const Corpus& corpus = lda_corpus();
  BlockedWarm& warm = blocked_warm(num_topics);
  ThreadPool pool(threads);
  const double tokens = static_cast<double>(corpus.total_tokens());
  for (auto _ : bench) {
    warm.sweeper->run_sweep(warm.state, kSeed, ++warm.sweeps, pool);
  }
  bench.counters["tokens/s"] = benchmark::Counter(
      tokens * static_cast<double>(bench.iterations()), benchmark::Counter::kIsRate);
  bench.counters["bytes/token"] =
      static_cast<double>(state_bytes(warm.state) + warm.sweeper->bytes()) / tokens;
  bench.counters["threads"] = static_cast<double>(threads);
  bench.counters["blocks"] = static_cast<double>(warm.sweeper->num_blocks());
  bench.counters["scan/token"] = entries_per_token(warm.state, corpus);
}

BENCHMARK(BM_ExactSweep)->Arg(20)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ParallelSweep)
    ->ArgsProduct({{20, 100, 1000}, {1, 2}})
    ->ArgNames({"K", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();
BENCHMARK(BM_BlockedSweep)
    ->ArgsProduct({{20, 100, 1000}, {1, 2}})
    ->ArgNames({"K", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

}  // namespace
}  // namespace korrin

BENCHMARK_MAIN();
