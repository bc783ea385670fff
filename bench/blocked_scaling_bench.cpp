// How the blocked sweep (sampler/blocked_sweep.h) would scale beyond this
// machine, by simulation: every block's time in every round is recorded on
// one thread, then each round is replayed on P simulated threads as the
// sweeper runs it (threads take the round's blocks in stripe order, each
// the next one when it is free; the round ends at its slowest thread), plus
// a barrier cost per round and the sweep's serial work (the round tables and
// the merge of the totals, measured as the sweep's CPU time outside the
// blocks).
//
// Block times are CPU seconds of the thread that ran them, so a busy machine
// disturbs them less than wall-clock ones.
//
// Corpus: bench/lda_corpus.h's synthetic one (about 2.2 M tokens), or the
// binary corpus file named by KORRIN_BENCH_CORPUS.  Settings by environment:
//   KORRIN_SIM_TOPICS   K (default 100)
//   KORRIN_SIM_BLOCKS   B (default: default_num_blocks for the corpus)
//   KORRIN_SIM_WARMUP   sweeps before recording (default 10)
//   KORRIN_SIM_SWEEPS   sweeps recorded (default 3)
//   KORRIN_SIM_BARRIER_US  cost of one barrier in microseconds (default 20)
//   KORRIN_SIM_SCALAR   1 for the scalar word scan (default: AVX2 if present)
// Prints, per P: the simulated seconds per sweep and the speed-up over the
// recorded one-thread sweep's CPU time; then what limits it: the mean over rounds of
// (slowest block / mean block), and the barriers' share at each P.
//
// Run: build/bench/blocked_scaling_bench  (configure with -DKORRIN_BUILD_BENCH=ON).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <queue>
#include <utility>
#include <vector>

#include "base/thread_pool.h"
#include "corpus/corpus.h"
#include "corpus/corpus_file.h"
#include "model/topic_model.h"
#include "sampler/blocked_sweep.h"
#include "lda_corpus.h"

namespace korrin {
namespace {

uint64_t env_or(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}


// The end of one round on `threads` threads taking the blocks in order.
double round_makespan(const double* blocks, uint64_t count, uint64_t threads) {
  std::priority_queue<double, std::vector<double>, std::greater<>> free_at;
  for (uint64_t i = 0; i < std::min(threads, count); ++i) free_at.push(0.0);
  double end = 0.0;
  for (uint64_t i = 0; i < count; ++i) {
    const double start = free_at.top();
    free_at.pop();
    free_at.push(start + blocks[i]);
    end = std::max(end, start + blocks[i]);
  }
  return end;
}

int run() {
  const Corpus corpus = bench::bench_corpus();
  const uint64_t num_topics = env_or("KORRIN_SIM_TOPICS", 100);
  const uint64_t blocks =
      env_or("KORRIN_SIM_BLOCKS", default_num_blocks(corpus.total_tokens(), num_topics));
  const uint64_t warm_up = env_or("KORRIN_SIM_WARMUP", 10);
  const uint64_t sweeps = std::max<uint64_t>(env_or("KORRIN_SIM_SWEEPS", 3), 1);
  const double barrier = static_cast<double>(env_or("KORRIN_SIM_BARRIER_US", 20)) * 1e-6;
  std::printf("corpus: %llu tokens, %zu documents, %zu words; K = %llu, B = %llu\n",
              static_cast<unsigned long long>(corpus.total_tokens()), corpus.num_docs(),
              corpus.num_types(), static_cast<unsigned long long>(num_topics),
              static_cast<unsigned long long>(blocks));

  ThreadPool pool(1);
  BlockedSweeper sweeper(corpus, num_topics, blocks, 1);
  sweeper.set_vector_path(env_or("KORRIN_SIM_SCALAR", 0) == 0);
  model::TopicModel state = model::TopicModel::create(num_topics, corpus.num_types(),
                                                      static_cast<double>(num_topics), 0.01);
  sweeper.initialize(state, 7, pool);
  uint64_t sweep = 0;
  for (uint64_t i = 0; i < warm_up; ++i) sweeper.run_sweep(state, 7, ++sweep, pool);

  const std::vector<uint64_t> tokens = sweeper.block_tokens();
  double token_imbalance = 0.0;
  for (uint64_t r = 0; r < blocks; ++r) {
    uint64_t largest = 0;
    uint64_t sum = 0;
    for (uint64_t s = 0; s < blocks; ++s) {
      const uint64_t n = tokens[s * blocks + (s + r) % blocks];
      largest = std::max(largest, n);
      sum += n;
    }
    if (sum > 0) {
      token_imbalance += static_cast<double>(largest * blocks) / static_cast<double>(sum);
    }
  }
  std::printf("tokens per block: largest / mean of a round, averaged over rounds: %.3f\n",
              token_imbalance / static_cast<double>(blocks));

  std::vector<double> seconds;
  double measured = 0.0;
  double in_blocks = 0.0;
  std::vector<std::vector<double>> recorded;
  const std::clock_t cpu_start = std::clock();
  for (uint64_t i = 0; i < sweeps; ++i) {
    const auto start = std::chrono::steady_clock::now();
    sweeper.run_sweep(state, 7, ++sweep, pool, {nullptr, &seconds});
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    measured += spent.count();
    for (double s : seconds) in_blocks += s;
    recorded.push_back(seconds);
  }
  const double cpu_per_sweep = static_cast<double>(std::clock() - cpu_start) /
                               CLOCKS_PER_SEC / static_cast<double>(sweeps);
  const double per_sweep = measured / static_cast<double>(sweeps);
  // Block times are CPU seconds: the serial work is the sweep's CPU time
  // outside them, and the speed-ups are against the one-thread CPU time.
  const double serial = std::max(0.0, cpu_per_sweep - in_blocks / static_cast<double>(sweeps));
  std::printf("one thread: %.4f s per sweep (%.3g tokens/s), serial work %.4f s; CPU %.4f s "
              "per sweep (%.3g tokens/CPU s)\n",
              per_sweep, static_cast<double>(corpus.total_tokens()) / per_sweep, serial,
              cpu_per_sweep, static_cast<double>(corpus.total_tokens()) / cpu_per_sweep);

  double time_imbalance = 0.0;
  for (const auto& record : recorded) {
    for (uint64_t r = 0; r < blocks; ++r) {
      const double* round = record.data() + r * blocks;
      double largest = 0.0;
      double sum = 0.0;
      for (uint64_t s = 0; s < blocks; ++s) {
        largest = std::max(largest, round[s]);
        sum += round[s];
      }
      if (sum > 0) time_imbalance += largest * static_cast<double>(blocks) / sum;
    }
  }
  std::printf("block time: largest / mean of a round, averaged: %.3f\n",
              time_imbalance / static_cast<double>(blocks * sweeps));

  // Where the time goes: per slice and per stripe, CPU nanoseconds per
  // token sampled, over all recorded sweeps.
  std::vector<double> slice_seconds(blocks, 0.0);
  std::vector<double> stripe_seconds(blocks, 0.0);
  std::vector<double> slice_tokens(blocks, 0.0);
  std::vector<double> stripe_tokens(blocks, 0.0);
  for (const auto& record : recorded) {
    for (uint64_t r = 0; r < blocks; ++r) {
      for (uint64_t s = 0; s < blocks; ++s) {
        const uint64_t j = (s + r) % blocks;
        slice_seconds[j] += record[r * blocks + s];
        stripe_seconds[s] += record[r * blocks + s];
        slice_tokens[j] += static_cast<double>(tokens[s * blocks + j]);
        stripe_tokens[s] += static_cast<double>(tokens[s * blocks + j]);
      }
    }
  }
  auto spread = [](const std::vector<double>& seconds, const std::vector<double>& counts) {
    double low = 1e300;
    double high = 0.0;
    for (size_t i = 0; i < seconds.size(); ++i) {
      if (counts[i] == 0) continue;
      low = std::min(low, 1e9 * seconds[i] / counts[i]);
      high = std::max(high, 1e9 * seconds[i] / counts[i]);
    }
    return std::pair<double, double>(low, high);
  };
  const auto [slice_low, slice_high] = spread(slice_seconds, slice_tokens);
  const auto [stripe_low, stripe_high] = spread(stripe_seconds, stripe_tokens);
  std::printf("ns per token by slice: %.1f to %.1f; by stripe: %.1f to %.1f\n", slice_low,
              slice_high, stripe_low, stripe_high);

  std::printf("%8s %14s %10s %14s\n", "threads", "s/sweep", "speed-up", "barrier share");
  for (uint64_t threads : {1, 2, 4, 8, 16, 32, 64}) {
    double total = 0.0;
    for (const auto& record : recorded) {
      for (uint64_t r = 0; r < blocks; ++r) {
        total += round_makespan(record.data() + r * blocks, blocks, threads);
      }
    }
    const double barriers = (threads > 1 ? barrier : 0.0) * static_cast<double>(blocks);
    const double simulated = total / static_cast<double>(sweeps) + serial + barriers;
    std::printf("%8llu %14.4f %10.2f %13.1f%%\n", static_cast<unsigned long long>(threads),
                simulated, cpu_per_sweep / simulated, 100.0 * barriers / simulated);
  }
  return 0;
}

}  // namespace
}  // namespace korrin

int main() { return korrin::run(); }
