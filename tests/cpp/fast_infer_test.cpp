// Fast inference against the exact per-document step: the same bits where
// the two chains must agree (no sweeps: initial draws and rows), the same
// distribution where they may not (mean and second moment of the topic
// mixture over many seeds, within five standard errors), and the contract of
// its own: bits independent of thread count, of the batch and of the order
// of documents.  Plus degenerate word rows and the refusals.
#include "engine/fast_infer.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/infer.h"
#include "model/random.h"
#include "model/topic_model.h"

namespace korrin {
namespace {

using Rows = std::vector<std::vector<double>>;

// K topics over V words: alpha symmetric (all symmetric_alpha) or, when that
// is 0, uneven; word rows of uneven probabilities from `seed`.  Row V - 1 has
// no mass in any topic, so its tokens take the uniform draw in both samplers.
FittedModel make_model(uint64_t K, uint64_t V, uint64_t seed, double symmetric_alpha) {
  FittedModel m;
  m.state = model::TopicModel::create(K, V, 0.3 * static_cast<double>(K), 0.01);
  RandomSource random(seed);
  double alpha_sum = 0.0;
  for (double& a : m.state.alpha) {
    a = symmetric_alpha > 0 ? symmetric_alpha
                            : 0.02 + 2.0 * random.uniform_unit() * random.uniform_unit();
    alpha_sum += a;
  }
  m.state.alpha_sum = alpha_sum;
  m.word_topic.resize(V * K);
  for (double& p : m.word_topic) {
    const double u = random.uniform_unit();
    p = u * u * u * u;  // mostly small, a few large
  }
  for (uint64_t k = 0; k < K; ++k) m.word_topic[(V - 1) * K + k] = 0.0;
  for (uint64_t w = 0; w < V; ++w) m.vocabulary.push_back("w" + std::to_string(w));
  return m;
}

// num_docs count rows over V words with lengths from 0 to max_length.
Rows make_rows(uint64_t V, size_t num_docs, uint64_t max_length, uint64_t seed) {
  RandomSource random(seed);
  Rows x(num_docs, std::vector<double>(V, 0.0));
  for (std::vector<double>& row : x) {
    const uint64_t length = random.uniform_below(max_length + 1);
    for (uint64_t i = 0; i < length; ++i) row[random.uniform_below(V)] += 1.0;
  }
  return x;
}

InferDocuments documents(const FittedModel& m, const Rows& x) {
  Result<InferDocuments> docs = documents_from_rows(x, m.state.num_types);
  EXPECT_TRUE(docs.ok());
  return std::move(docs).value();
}

std::vector<double> fast(const FittedModel& m, const Rows& x, uint64_t n_iter, uint64_t seed,
                         size_t threads = 1) {
  FastInferOptions options;
  options.n_iter = n_iter;
  options.seed = seed;
  options.num_threads = threads;
  Result<std::vector<double>> rows = infer_fast(m, documents(m, x), options);
  EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error().message);
  return rows.ok() ? std::move(rows).value() : std::vector<double>();
}

std::vector<double> exact(const FittedModel& m, const Rows& x, uint64_t n_iter, uint64_t seed) {
  Result<std::vector<double>> rows = infer_per_document(m, documents(m, x), n_iter, seed);
  EXPECT_TRUE(rows.ok());
  return rows.ok() ? std::move(rows).value() : std::vector<double>();
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// With no sweep both samplers make the same initial draws from the same
// per-document stream and write the same row formula: any difference in the
// stream keying, the initial draws or the row shows here, bit for bit.
TEST(FastInfer, NoSweepEqualsExactPerDocument) {
  for (uint64_t K : {1, 7, 40}) {
    const FittedModel m = make_model(K, 25, K, /*symmetric_alpha=*/0.0);
    const Rows x = make_rows(25, 30, 60, K + 100);
    for (uint64_t seed : {0ull, 9ull, 0xFFFFFFFFFFFFFFFFull}) {
      SCOPED_TRACE("K=" + std::to_string(K) + " seed=" + std::to_string(seed));
      EXPECT_TRUE(same_bits(fast(m, x, 0, seed), exact(m, x, 0, seed)));
    }
  }
}

// Enough documents for many blocks of work (several tasks per wave), so
// threads really split the batch.
TEST(FastInfer, SameBitsForAnyThreadCount) {
  for (uint64_t K : {3, 20, 300}) {
    const FittedModel m = make_model(K, 200, K + 7, /*symmetric_alpha=*/K != 20 ? 0.0 : 0.3);
    const Rows x = make_rows(200, 500, 150, K);
    const std::vector<double> one = fast(m, x, 25, 1234, 1);
    ASSERT_EQ(one.size(), x.size() * K);
    EXPECT_FALSE(same_bits(one, fast(m, x, 25, 1235, 1))) << "the seed must matter";
    for (size_t threads : {2, 3, 8}) {
      SCOPED_TRACE("K=" + std::to_string(K) + " threads=" + std::to_string(threads));
      EXPECT_TRUE(same_bits(one, fast(m, x, 25, 1234, threads)));
    }
  }
}

// A row depends on its document only: alone, in the batch, in the batch
// reversed, and with the rows of identical documents equal.
TEST(FastInfer, RowDependsOnlyOnTheDocument) {
  const uint64_t K = 9;
  const FittedModel m = make_model(K, 30, 5, /*symmetric_alpha=*/0.0);
  Rows x = make_rows(30, 12, 40, 77);
  x.push_back(x[3]);  // a duplicate document gets the same row
  const std::vector<double> batch = fast(m, x, 15, 42, 2);
  Rows reversed(x.rbegin(), x.rend());
  const std::vector<double> backwards = fast(m, reversed, 15, 42, 3);
  for (size_t d = 0; d < x.size(); ++d) {
    SCOPED_TRACE("document " + std::to_string(d));
    const std::vector<double> alone = fast(m, Rows{x[d]}, 15, 42);
    const std::vector<double> in_batch(batch.begin() + d * K, batch.begin() + (d + 1) * K);
    const size_t r = x.size() - 1 - d;
    const std::vector<double> in_reversed(backwards.begin() + r * K,
                                          backwards.begin() + (r + 1) * K);
    EXPECT_TRUE(same_bits(alone, in_batch));
    EXPECT_TRUE(same_bits(alone, in_reversed));
  }
  EXPECT_TRUE(same_bits(std::vector<double>(batch.begin() + 3 * K, batch.begin() + 4 * K),
                        std::vector<double>(batch.end() - K, batch.end())));
}

// Both samplers run the same Markov chain per document, so after n_iter
// sweeps from the same initial draws the rows follow the same distribution.
// Over S seeds, the mean of row[k] and of row[k]^2 of each document must
// agree within 5 standard errors of the difference, sqrt(var_f/S + var_e/S).
// Few sweeps keep the chains far from equilibrium, where a wrong kernel
// shows most.  With about 300 compared moments per model, a correct sampler
// crosses 5 standard errors with probability about 2e-4; the seeds are
// fixed, so the outcome is too.  A sampler that drops the document part,
// forgets alpha in the word tables or counts the token being resampled fails
// this by tens of standard errors.
TEST(FastInfer, SameDistributionAsExactStep) {
  struct Case {
    const char* name;
    uint64_t K, V;
    double symmetric_alpha;  // 0: uneven
    uint64_t n_iter;
  };
  const Case cases[] = {
      {"K5_uneven_alpha", 5, 12, 0.0, 3},
      {"K12_symmetric_alpha", 12, 20, 0.3, 2},
      {"K20_uneven_alpha", 20, 30, 0.0, 4},
      // Four blocks of the smoothing tables, the last one partial.
      {"K50_uneven_alpha", 50, 40, 0.0, 3},
      // Small alpha and more sweeps: the counts dominate the conditional.
      {"K8_small_alpha_near_equilibrium", 8, 10, 0.05, 12},
  };
  constexpr uint64_t kSeeds = 2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FittedModel m = make_model(c.K, c.V, c.K * 31, c.symmetric_alpha);
    Rows x(5, std::vector<double>(c.V, 0.0));
    x[0][0] = 6;  // one word repeated: a long run
    x[1][1] = 2, x[1][2] = 3, x[1][c.V - 1] = 2;  // with the massless word
    for (uint64_t w = 0; w < c.V; w += 2) x[2][w] = 1;  // many distinct words
    x[3][3] = 1;                                          // one token
    for (uint64_t w = 0; w < c.V; ++w) x[4][w] = (w % 3 == 0) ? 3 : 0;
    const size_t cells = x.size() * c.K;
    // Sums of row[k], row[k]^2, row[k]^3, row[k]^4 per cell, per sampler.
    std::vector<double> sums[2][4];
    for (auto& side : sums) {
      for (auto& s : side) s.assign(cells, 0.0);
    }
    for (uint64_t seed = 0; seed < kSeeds; ++seed) {
      const std::vector<double> got[2] = {fast(m, x, c.n_iter, seed),
                                          exact(m, x, c.n_iter, seed)};
      for (int side = 0; side < 2; ++side) {
        ASSERT_EQ(got[side].size(), cells);
        for (size_t i = 0; i < cells; ++i) {
          const double v = got[side][i];
          sums[side][0][i] += v;
          sums[side][1][i] += v * v;
          sums[side][2][i] += v * v * v;
          sums[side][3][i] += v * v * v * v;
        }
      }
    }
    const double n = static_cast<double>(kSeeds);
    int compared = 0;
    double worst = 0.0;
    for (size_t i = 0; i < cells; ++i) {
      for (int moment = 0; moment < 2; ++moment) {
        // The moment's mean, and the variance of its per-seed value: for
        // row[k] from the first two sums, for row[k]^2 from sums 2 and 4.
        double mean[2];
        double variance[2];
        for (int side = 0; side < 2; ++side) {
          const double m1 = sums[side][moment == 0 ? 0 : 1][i] / n;
          const double m2 = sums[side][moment == 0 ? 1 : 3][i] / n;
          mean[side] = m1;
          variance[side] = std::max(0.0, m2 - m1 * m1);
        }
        const double se = std::sqrt(variance[0] / n + variance[1] / n);
        const double gap = std::fabs(mean[0] - mean[1]);
        ++compared;
        if (se == 0.0) {
          EXPECT_LE(gap, 1e-12) << "cell " << i << " moment " << moment + 1;
          continue;
        }
        worst = std::max(worst, gap / se);
        EXPECT_LE(gap, 5.0 * se) << "document " << i / c.K << " topic " << i % c.K
                                 << " moment " << moment + 1 << ": fast " << mean[0]
                                 << ", exact " << mean[1] << ", standard error " << se;
      }
    }
    EXPECT_EQ(compared, static_cast<int>(2 * cells));
    RecordProperty(std::string(c.name) + "_worst_standard_errors", std::to_string(worst));
  }
}

// Word rows with NaN, negative or infinite entries are no distribution; the
// sampler must still end every draw on a valid topic, whatever the threads.
TEST(FastInfer, DegenerateWordRowsStayInRange) {
  const uint64_t K = 6;
  const double inf = std::numeric_limits<double>::infinity();
  FittedModel m = make_model(K, 8, 3, /*symmetric_alpha=*/0.0);
  m.word_topic[0 * K + 2] = std::numeric_limits<double>::quiet_NaN();
  m.word_topic[1 * K + 4] = -2.0;
  m.word_topic[2 * K + 1] = inf;
  for (uint64_t k = 0; k < K; ++k) m.word_topic[3 * K + k] = -1.0;
  m.word_topic[4 * K + 0] = 1e308;
  m.word_topic[4 * K + 5] = 1e308;
  const Rows x = {{3, 0, 0, 0, 0, 0, 0, 0}, {0, 4, 0, 0, 0, 0, 0, 0}, {0, 0, 2, 0, 0, 0, 0, 0},
                  {0, 0, 0, 3, 0, 0, 0, 0}, {0, 0, 0, 0, 5, 0, 0, 0}, {1, 1, 1, 1, 1, 1, 1, 1}};
  const std::vector<double> rows = fast(m, x, 6, 11, 1);
  EXPECT_TRUE(same_bits(rows, fast(m, x, 6, 11, 3)));
  ASSERT_EQ(rows.size(), x.size() * K);
  for (size_t d = 0; d < x.size(); ++d) {
    double tokens = 0.0;
    for (double v : x[d]) tokens += v;
    double assigned = 0.0;
    for (uint64_t k = 0; k < K; ++k) {
      // row = (alpha + n) / (alpha_sum + N): recover the count n.
      const double n = rows[d * K + k] * (m.state.alpha_sum + tokens) - m.state.alpha[k];
      EXPECT_NEAR(n, std::round(n), 1e-9) << "document " << d << " topic " << k;
      EXPECT_GE(std::round(n), 0.0);
      assigned += std::round(n);
    }
    EXPECT_EQ(assigned, tokens) << "document " << d;
  }
}

struct CheckCounter {
  int calls = 0;
  int stop_at = -1;  // the call that returns true; -1 never
};

bool count_checks(void* context) {
  auto* counter = static_cast<CheckCounter*>(context);
  return ++counter->calls == counter->stop_at;
}

// Documents no builder makes are a broken invariant in every engine, found
// before any run is read: overlapping documents and runs outside the arrays
// were once sampled (or read out of range) by the exact engines.
TEST(InferEngines, RefuseMalformedDocuments) {
  const FittedModel m = make_model(3, 4, 1, 0.0);
  struct Case {
    const char* name;
    std::vector<uint64_t> doc_offsets;
    std::vector<uint64_t> doc_tokens;
    std::vector<WordId> run_words{0, 1, 2};
  };
  const Case cases[] = {
      {"offsets decrease, documents overlap", {0, 2, 1, 3}, {2, 0, 2}},
      {"an offset past the runs", {0, 5, 3}, {5, 0}},
      {"offsets not starting at 0", {1, 3}, {2}},
      {"last offset short of the runs", {0, 2}, {2}},
      {"tokens not the runs' sum", {0, 3}, {4}},
      {"a word outside the vocabulary", {0, 3}, {3}, {0, 1, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InferDocuments docs;
    docs.run_words = c.run_words;
    docs.run_counts.assign(docs.run_words.size(), 1);
    docs.doc_offsets = c.doc_offsets;
    docs.doc_tokens = c.doc_tokens;
    EXPECT_THROW((void)infer(m, docs, 2, 7), InternalFault);
    EXPECT_THROW((void)infer_per_document(m, docs, 2, 7), InternalFault);
    EXPECT_THROW((void)infer_fast(m, docs, FastInferOptions{}), InternalFault);
  }
}

TEST(FastInfer, Refusals) {
  const FittedModel m = make_model(4, 10, 1, 0.0);
  const Rows x = make_rows(10, 20, 30, 2);
  const InferDocuments docs = documents(m, x);
  {
    SCOPED_TRACE("memory limit");
    FastInferOptions options;
    options.memory_limit = 500;
    Result<std::vector<double>> rows = infer_fast(m, docs, options);
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().kind, ErrorKind::kInvalidInput);
    uint64_t distinct = 0;
    for (uint64_t w = 0; w < 10; ++w) {
      for (const auto& row : x) {
        if (row[w] >= 0.5) {
          ++distinct;
          break;
        }
      }
    }
    // Tables: 8 bytes per (word, block of 16 topics), 12 per word, 4 per
    // vocabulary word; rows: 8 per (document, topic).
    const uint64_t tables = distinct * 8 + distinct * 12 + 10 * 4;
    const uint64_t total = tables + 20 * 4 * 8;
    EXPECT_EQ(rows.error().message,
              "fast inference of 20 documents with " + std::to_string(distinct) +
                  " distinct words and 4 topics needs " + std::to_string(total) +
                  " bytes (word tables: " + std::to_string(tables) +
                  "), more than the 500 that can sensibly be held in memory");
    options.memory_limit = total;
    EXPECT_TRUE(infer_fast(m, docs, options).ok());
  }
  {
    SCOPED_TRACE("no topics");
    FittedModel empty = make_model(1, 10, 1, 0.0);
    empty.state.num_topics = 0;
    empty.state.alpha.clear();
    empty.word_topic.clear();
    Result<std::vector<double>> rows = infer_fast(empty, docs, FastInferOptions{});
    ASSERT_FALSE(rows.ok());
    size_t first = 0;
    while (docs.doc_tokens[first] == 0) ++first;
    EXPECT_EQ(rows.error().message, "x[" + std::to_string(first) +
                                        "] has tokens, but a model with 0 topics cannot "
                                        "assign them");
  }
  for (int stop_at : {1, 2}) {
    SCOPED_TRACE("interrupt at check " + std::to_string(stop_at));
    CheckCounter counter{0, stop_at};
    FastInferOptions options;
    options.n_iter = 5;
    options.num_threads = 2;
    options.interrupt = Interrupt{count_checks, &counter};
    Result<std::vector<double>> rows = infer_fast(m, docs, options);
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().kind, ErrorKind::kInterrupted);
    EXPECT_EQ(rows.error().message, "interrupted");
    EXPECT_EQ(counter.calls, stop_at);
  }
  {
    SCOPED_TRACE("a check that never stops");
    CheckCounter counter;
    FastInferOptions options;
    options.n_iter = 5;
    options.seed = 3;
    options.interrupt = Interrupt{count_checks, &counter};
    Result<std::vector<double>> rows = infer_fast(m, docs, options);
    ASSERT_TRUE(rows.ok());
    EXPECT_GE(counter.calls, 2);  // before the tables and before the documents
    EXPECT_TRUE(same_bits(*rows, fast(m, x, 5, 3)));
  }
}

// Ctrl-C during sampling: the calling thread watches the interrupt while a
// wave of documents is sampled, and the documents stop between two sweeps.
// The check is asked before the tables (1), before the first wave (2), then
// every 20 ms by the watcher: a check answering true on its third ask must
// end a document that would sweep 2^40 times, soon after it answered.  The
// call runs in a child process with an alarm, so that a watcher that never
// stops the document fails the test instead of hanging it.
struct TimedCheck {
  std::atomic<int> calls{0};
  int stop_at = 0;
  std::atomic<int64_t> stopped_at_ns{0};
};

bool timed_check(void* context) {
  auto* check = static_cast<TimedCheck*>(context);
  if (check->calls.fetch_add(1) + 1 != check->stop_at) return false;
  check->stopped_at_ns = std::chrono::steady_clock::now().time_since_epoch().count();
  return true;
}

// Runs `body` in a forked child killed by SIGALRM after `seconds`; returns
// the child's exit code, or 128 + the signal that ended it.
int exit_code_in_child(unsigned seconds, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(seconds);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(FastInfer, InterruptStopsWithinALongDocument) {
  const FittedModel m = make_model(20, 50, 4, 0.0);
  const Rows one_document = make_rows(50, 1, 300, 5);
  const Rows many = make_rows(50, 40, 300, 6);
  struct Row {
    const char* what;
    const Rows* x;
    size_t threads;
    int stop_at;
  };
  const Row rows[] = {
      {"one document, one thread, first watch", &one_document, 1, 3},
      {"one document, two threads, first watch", &one_document, 2, 3},
      {"forty documents, two threads, fifth watch", &many, 2, 7},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const InferDocuments docs = documents(m, *row.x);
    // Exit codes: 0 stopped as expected; 1 not stopped; 2 another error;
    // 3 the check asked again after it answered true; 4 too slow to stop.
    const int code = exit_code_in_child(30, [&] {
      TimedCheck check;
      check.stop_at = row.stop_at;
      FastInferOptions options;
      options.n_iter = uint64_t{1} << 40;
      options.num_threads = row.threads;
      options.interrupt = Interrupt{timed_check, &check};
      const Result<std::vector<double>> result = infer_fast(m, docs, options);
      const int64_t returned = std::chrono::steady_clock::now().time_since_epoch().count();
      if (result.ok()) return 1;
      if (result.error().kind != ErrorKind::kInterrupted) return 2;
      if (check.calls != row.stop_at) return 3;
      const double late = static_cast<double>(returned - check.stopped_at_ns) * 1e-9;
      return late < 5.0 ? 0 : 4;
    });
    EXPECT_EQ(code, 0) << "(128 + 14 is the alarm: the document was never stopped)";
  }
}

// A check that is asked while documents are sampled and never answers true
// changes no bit: the same rows as without any check, for any thread count.
TEST(FastInfer, WatchedRunGivesTheUnwatchedRows) {
  const FittedModel m = make_model(12, 40, 8, 0.0);
  Rows x = make_rows(40, 30, 60, 9);
  x.push_back(std::vector<double>(40, 50.0));  // 2,000 tokens: watched a few times
  const std::vector<double> unwatched = fast(m, x, 2000, 11);
  ASSERT_FALSE(unwatched.empty());
  for (size_t threads : {1, 2}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    CheckCounter counter;
    FastInferOptions options;
    options.n_iter = 2000;
    options.seed = 11;
    options.num_threads = threads;
    options.interrupt = Interrupt{count_checks, &counter};
    Result<std::vector<double>> rows = infer_fast(m, documents(m, x), options);
    ASSERT_TRUE(rows.ok());
    EXPECT_TRUE(same_bits(*rows, unwatched));
    EXPECT_GE(counter.calls, 3);  // the watcher asked at least once
  }
}

}  // namespace
}  // namespace korrin
