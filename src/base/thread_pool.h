// A small fixed pool of worker threads for data-parallel loops.
//
// DESCRIPTION
//   ThreadPool(n) starts n - 1 worker threads once; the calling thread is the
//   n-th worker of every call.  run(num_tasks, task) calls task(i) exactly
//   once for each i in [0, num_tasks) and returns when all calls have
//   returned.  parallel_for(n, body) does the same for body(i) over
//   [0, n), handing out the indices in contiguous chunks so that a cheap body
//   does not pay one hand-out per index.
//
// GUARANTEES
//   * Results never depend on the number of threads, provided the caller
//     keeps to the rule this pool is built for: task i reads only shared
//     state that no task writes, and writes only outputs that belong to
//     index i (or to its chunk's indices).  Which thread runs which index,
//     and in which order, is not defined; nothing the pool does feeds into
//     a result.  The atomic counter inside only hands out indices.
//   * Everything a task wrote happens-before run() returns (the completion
//     handshake goes through a mutex), so the caller may read it directly.
//   * Exceptions thrown by tasks are carried back: every index is still run,
//     and run() then rethrows the exception of the lowest index that threw,
//     so the exception the caller sees does not depend on the thread count
//     either.  The pool stays usable afterwards.
//   * ThreadPool(0) and ThreadPool(1) start no thread: tasks run on the
//     caller in index order.
//
// COST
//   Construction starts n - 1 threads (a few tens of microseconds each);
//   the destructor joins them.  Each run() wakes every worker once through a
//   condition variable and waits for all of them to report back: some
//   microseconds per call, so a call should carry at least tens of
//   microseconds of work (a whole sweep, a block of documents).  Idle
//   workers sleep; they never spin.  No allocation per call.
//
// INTERRUPTS
//   A call cannot be cancelled from outside: it runs to completion.  Long
//   operations split their work into calls (one sweep per call) and check
//   their Interrupt between calls; tasks must never call into Python.
//
// REQUIRES: tasks must not call run() or parallel_for() on the same pool.
// Calls from several threads are serialised (one call at a time).
//
// Not copyable or movable: worker threads hold a pointer to the pool.
#ifndef KORRIN_BASE_THREAD_POOL_H_
#define KORRIN_BASE_THREAD_POOL_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace korrin {

class ThreadPool {
 public:
  // Starts max(num_threads, 1) - 1 worker threads.  May throw
  // std::system_error if the system refuses a thread (the threads already
  // started are joined first).
  explicit ThreadPool(size_t num_threads);
  ~ThreadPool();

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Threads taking part in each call, the caller included (at least 1).
  size_t num_threads() const { return workers_.size() + 1; }

  // Calls task(i) once for every i in [0, num_tasks); blocks until done.
  // Rethrows the exception of the lowest index that threw, after every
  // index has run.
  template <typename F>
  void run(size_t num_tasks, F&& task) {
    auto call = [](void* context, size_t index) { (*static_cast<F*>(context))(index); };
    run_erased(num_tasks, call, const_cast<void*>(static_cast<const void*>(&task)));
  }

  // Calls body(i) once for every i in [0, n); blocks until done.  Indices are
  // handed out in chunks of `grain` (0: a chunk size chosen from n and the
  // thread count).  Chunking changes only which thread runs an index.
  // Exceptions as for run(), by the lowest chunk that threw.
  template <typename F>
  void parallel_for(size_t n, F&& body, size_t grain = 0) {
    if (n == 0) return;
    const size_t chunk = grain != 0 ? grain : default_grain(n);
    const size_t num_chunks = (n - 1) / chunk + 1;
    run(num_chunks, [&](size_t c) {
      const size_t begin = c * chunk;
      const size_t end = n - begin < chunk ? n : begin + chunk;
      for (size_t i = begin; i < end; ++i) body(i);
    });
  }

 private:
  using TaskCall = void (*)(void* context, size_t index);

  void run_erased(size_t num_tasks, TaskCall call, void* context);
  // Takes indices from next_task_ until none is left; records the
  // lowest-index exception.
  void work_on_current_job();
  void worker_loop();
  size_t default_grain(size_t n) const;

  std::vector<std::thread> workers_;

  std::mutex call_mutex_;  // one run() at a time

  std::mutex mutex_;  // guards everything below except next_task_
  std::condition_variable work_ready_;
  std::condition_variable work_done_;
  uint64_t generation_ = 0;   // bumped once per run(); workers wait for a change
  size_t workers_pending_ = 0;  // workers not yet finished with this generation
  bool stopping_ = false;

  // The current job; written before generation_ is bumped, read by workers
  // after they see the new generation (both under mutex_).
  TaskCall call_ = nullptr;
  void* context_ = nullptr;
  size_t num_tasks_ = 0;
  std::atomic<size_t> next_task_{0};  // hands out indices only

  size_t error_index_ = SIZE_MAX;  // lowest index that threw in this job
  std::exception_ptr error_;
};

}  // namespace korrin

#endif  // KORRIN_BASE_THREAD_POOL_H_
