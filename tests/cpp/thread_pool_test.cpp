// Tests for the fixed thread pool: every index runs exactly once, the
// caller sees all writes, exceptions come back by lowest index, several
// threads really run at once, and the pool survives a throwing call.
#include "base/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korrin {
namespace {

struct Case {
  const char* name;
  size_t threads;
  size_t n;
  size_t grain;  // parallel_for only; 0 = default
};

const Case kCases[] = {
    {"caller_only_0", 0, 100, 0},   {"caller_only_1", 1, 100, 0},
    {"two_threads", 2, 1000, 0},    {"three_threads_odd_n", 3, 997, 0},
    {"eight_threads_few", 8, 5, 0}, {"eight_threads_many", 8, 100000, 0},
    {"grain_not_dividing", 3, 1001, 7}, {"one_index", 4, 1, 0},
    {"empty", 4, 0, 0},
};

TEST(ThreadPoolTest, EveryIndexRunsOnceAndWritesAreVisible) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ThreadPool pool(c.threads);
    EXPECT_EQ(pool.num_threads(), c.threads > 1 ? c.threads : 1);
    // Repeated calls on one pool: a stale generation or a worker that misses
    // a wake-up shows up as a missing or doubled index.
    for (int repeat = 0; repeat < 20; ++repeat) {
      std::vector<int> hits(c.n, 0);
      pool.run(c.n, [&](size_t i) { hits[i] += 1; });
      std::vector<uint64_t> squares(c.n, 0);
      pool.parallel_for(
          c.n, [&](size_t i) { squares[i] = static_cast<uint64_t>(i) * i; }, c.grain);
      for (size_t i = 0; i < c.n; ++i) {
        ASSERT_EQ(hits[i], 1) << "index " << i << " repeat " << repeat;
        ASSERT_EQ(squares[i], static_cast<uint64_t>(i) * i) << "index " << i;
      }
    }
  }
}

TEST(ThreadPoolTest, LowestThrowingIndexIsRethrownAfterAllIndicesRan) {
  const size_t kThrowAt[] = {3, 17, 40};  // several tasks throw
  for (size_t threads : {1, 2, 3, 8}) {
    SCOPED_TRACE(threads);
    ThreadPool pool(threads);
    for (int repeat = 0; repeat < 10; ++repeat) {
      std::vector<int> ran(64, 0);
      try {
        pool.run(64, [&](size_t i) {
          ran[i] = 1;
          for (size_t t : kThrowAt) {
            if (i == t) throw std::runtime_error("task " + std::to_string(i));
          }
        });
        FAIL() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "task 3");
      }
      for (size_t i = 0; i < ran.size(); ++i) ASSERT_EQ(ran[i], 1) << i;
    }
    // Still usable after a throwing call.
    std::vector<int> after(50, 0);
    pool.parallel_for(after.size(), [&](size_t i) { after[i] = 1; });
    for (int v : after) EXPECT_EQ(v, 1);
  }
}

TEST(ThreadPoolTest, ParallelForRethrowsFromLowestChunk) {
  ThreadPool pool(3);
  try {
    pool.parallel_for(
        100, [](size_t i) {
          if (i == 95 || i == 12) throw std::out_of_range(std::to_string(i));
        },
        10);
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_EQ(std::string(e.what()), "12");
  }
}

// With n threads, n tasks that each wait until all n have started can only
// finish if the pool runs them at the same time.  A pool that ran tasks one
// after another would stop here; the deadline turns that into a failure.
TEST(ThreadPoolTest, ThreadsRunConcurrently) {
  for (size_t threads : {2, 3, 8}) {
    SCOPED_TRACE(threads);
    ThreadPool pool(threads);
    std::atomic<size_t> arrived{0};
    std::atomic<bool> all_met{true};
    std::mutex ids_mutex;
    std::set<std::thread::id> ids;
    pool.run(threads, [&](size_t) {
      {
        std::lock_guard<std::mutex> lock(ids_mutex);
        ids.insert(std::this_thread::get_id());
      }
      arrived.fetch_add(1);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (arrived.load() < threads) {
        if (std::chrono::steady_clock::now() > deadline) {
          all_met = false;
          return;
        }
        std::this_thread::yield();
      }
    });
    EXPECT_TRUE(all_met.load());
    EXPECT_EQ(ids.size(), threads);
    EXPECT_TRUE(ids.count(std::this_thread::get_id())) << "the caller takes part";
  }
}

}  // namespace
}  // namespace korrin
