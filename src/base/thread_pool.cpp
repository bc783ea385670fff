// Tested by tests/cpp/thread_pool_test.cpp.
#include "base/thread_pool.h"

#include <algorithm>
#include <utility>

namespace korrin {

ThreadPool::ThreadPool(size_t num_threads) {
  // The caller counts as the last worker, so 0 or 1 threads start none.
  const size_t num_workers = num_threads > 1 ? num_threads - 1 : 0;
  workers_.reserve(num_workers);
  try {
    for (size_t i = 0; i < num_workers; ++i) workers_.emplace_back([this] { worker_loop(); });
  } catch (...) {
    {
      // A thread failed to start, so the ones already running are stopped and joined before
      // rethrowing, since destroying a joinable std::thread terminates the program.
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    throw;
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

size_t ThreadPool::default_grain(size_t n) const {
  // About eight chunks per thread: enough to even out unequal indices,
  // few enough that hand-out costs nothing next to the work.
  const size_t target_chunks = num_threads() * 8;
  // For example, n = 100 on 4 threads gives 100 / 32 = 3, and any n below the target gives 1.
  return std::max<size_t>(1, n / target_chunks);
}

void ThreadPool::work_on_current_job() {
  for (;;) {
    // Each index comes out exactly once; relaxed order suffices because the job itself was
    // published under mutex_.
    const size_t index = next_task_.fetch_add(1, std::memory_order_relaxed);
    if (index >= num_tasks_) return;
    try {
      call_(context_, index);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Keeps the lowest index, so the rethrown exception does not depend on timing.
      if (index < error_index_) {
        error_index_ = index;
        error_ = std::current_exception();
      }
    }
  }
}

void ThreadPool::worker_loop() {
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Comparing against the last generation seen stops a worker from rerunning a finished job or
      // sleeping through a new one.
      work_ready_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
    }
    work_on_current_job();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The last worker to finish wakes the caller.
      if (--workers_pending_ == 0) work_done_.notify_one();
    }
  }
}

void ThreadPool::run_erased(size_t num_tasks, TaskCall call, void* context) {
  if (num_tasks == 0) return;
  std::lock_guard<std::mutex> call_lock(call_mutex_);
  // With no workers or a single task, the job runs directly without waking anyone.
  if (workers_.empty() || num_tasks == 1) {
    // On the caller, in index order; the same exception rule as below.
    std::exception_ptr first_error;
    for (size_t i = 0; i < num_tasks; ++i) {
      try {
        call(context, i);
      } catch (...) {
        if (!first_error) first_error = std::current_exception();
      }
    }
    if (first_error) std::rethrow_exception(first_error);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    call_ = call;
    context_ = context;
    num_tasks_ = num_tasks;
    next_task_.store(0, std::memory_order_relaxed);
    error_index_ = SIZE_MAX;
    error_ = nullptr;
    // Every worker must report back, even one that finds no index left.
    workers_pending_ = workers_.size();
    ++generation_;
  }
  work_ready_.notify_all();
  // The caller takes indices too, as the n-th worker.
  work_on_current_job();
  std::exception_ptr error;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    work_done_.wait(lock, [&] { return workers_pending_ == 0; });
    error = std::exchange(error_, nullptr);
    call_ = nullptr;
    context_ = nullptr;
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace korrin
