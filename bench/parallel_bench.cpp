// The parallel sweep (sampler/parallel_sweep.h) beside the exact sweep
// (sampler/sweep.h), on sampler_bench's synthetic corpus: V = 30000 Zipfian
// word types, 8000 documents of 50..500 tokens (about 2.2M tokens), drawn
// from 50 generating topics (the generator below is sampler_bench's, same
// seed, so both programs measure the same corpus).
//
// For each K each engine's state is initialised and swept kWarmUpSweeps
// times with its own chain before measuring (outside the timed loop); the
// parallel state is shared by the 1- and 2-thread rows, whose results are
// the same bits anyway.  Counters:
//   tokens/s      token updates per second of one sweep (the parallel rows
//                 include the merge)
//   bytes/token   assignments, packed-count arena, word and document
//                 offsets and per-topic arrays, plus the engine's own
//                 scratch (the exact sweep's SweepScratch; the parallel
//                 sweeper's logs and per-thread tables), per token
//   threads       threads taking part in the parallel sweep
//   scan/token    non-empty packed entries of a token's word, on average:
//                 the length of the word scan, which depends on how
//                 concentrated the chain's counts are, not on the code
//
// Run: build/bench/parallel_bench  (configure with -DKORRIN_BUILD_BENCH=ON).
// KORRIN_BENCH_WARMUP=n overrides the warm-up sweeps (default 50).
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
#include "sampler/parallel_sweep.h"
#include "sampler/sweep.h"
#include "zipf.h"

namespace korrin {
namespace {

constexpr uint64_t kVocabulary = 30000;
constexpr uint64_t kDocuments = 8000;
constexpr uint64_t kGeneratingTopics = 50;
constexpr double kZipfExponent = 1.07;
constexpr uint64_t kSeed = 7;

int warm_up_sweeps() {
  const char* text = std::getenv("KORRIN_BENCH_WARMUP");
  return text != nullptr && *text != '\0' ? std::atoi(text) : 50;
}

double standard_normal(RandomSource& random) {
  double u1;
  do u1 = random.uniform_unit(); while (u1 == 0.0);
  const double u2 = random.uniform_unit();
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
}

// Marsaglia and Tsang's gamma sampler, boosted for shape < 1.
double gamma_variate(RandomSource& random, double shape) {
  if (shape < 1.0) {
    double u;
    do u = random.uniform_unit(); while (u == 0.0);
    return gamma_variate(random, shape + 1.0) * std::pow(u, 1.0 / shape);
  }
  const double d = shape - 1.0 / 3.0;
  const double c = 1.0 / std::sqrt(9.0 * d);
  for (;;) {
    double x, v;
    do {
      x = standard_normal(random);
      v = 1.0 + c * x;
    } while (v <= 0.0);
    v = v * v * v;
    const double u = random.uniform_unit();
    if (u > 0.0 && std::log(u) < 0.5 * x * x + d - d * v + d * std::log(v)) return d * v;
  }
}

uint64_t draw_from(const std::vector<double>& cdf, RandomSource& random) {
  const double u = random.uniform_unit() * cdf.back();
  return std::min<uint64_t>(std::upper_bound(cdf.begin(), cdf.end(), u) - cdf.begin(),
                            cdf.size() - 1);
}

const Corpus& lda_corpus() {
  static const Corpus corpus = [] {
    RandomSource random(20240601);
    const bench::ZipfRanks zipf = bench::ZipfRanks::discrete(kVocabulary, kZipfExponent);
    std::vector<std::vector<WordId>> permutation(kGeneratingTopics);
    for (auto& perm : permutation) {
      perm.resize(kVocabulary);
      std::iota(perm.begin(), perm.end(), 0);
      for (uint64_t i = kVocabulary - 1; i > 0; --i) {
        std::swap(perm[i], perm[random.uniform_below(i + 1)]);
      }
    }
    Corpus built;
    built.documents.resize(kDocuments);
    std::vector<double> theta(kGeneratingTopics);
    for (auto& doc : built.documents) {
      double total = 0.0;
      for (double& t : theta) total += (t = gamma_variate(random, 0.1));
      std::vector<double> cdf(kGeneratingTopics);
      double acc = 0.0;
      for (uint64_t k = 0; k < kGeneratingTopics; ++k) cdf[k] = (acc += theta[k] / total);
      const uint64_t length = 50 + random.uniform_below(451);
      for (uint64_t i = 0; i < length; ++i) {
        const uint64_t topic = draw_from(cdf, random);
        const uint64_t rank = zipf(random.uniform_unit());
        doc.push_back(random.uniform_unit() < 0.3 ? static_cast<WordId>(rank)
                                                  : permutation[topic][rank]);
      }
    }
    for (uint64_t w = 0; w < kVocabulary; ++w) {
      built.vocabulary.push_back("w" + std::to_string(w));
    }
    return built;
  }();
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

BENCHMARK(BM_ExactSweep)->Arg(20)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ParallelSweep)
    ->ArgsProduct({{20, 100, 1000}, {1, 2}})
    ->ArgNames({"K", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

}  // namespace
}  // namespace korrin

BENCHMARK_MAIN();
