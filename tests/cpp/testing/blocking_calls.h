// Test-only helpers for calls that can wait on a file without end: a FIFO
// whose other end nobody opens, a pipe nobody feeds or drains.
//
// CountingInterrupt is an Interrupt that counts how often it is asked and
// answers true from a chosen ask on.  finishes_within runs a call on its own
// thread and gives it a deadline: a call still running then is released by
// a rescue action (opening the FIFO's other end), and the test fails instead
// of hanging.  Header-only.
#ifndef KORRIN_TESTS_CPP_TESTING_BLOCKING_CALLS_H_
#define KORRIN_TESTS_CPP_TESTING_BLOCKING_CALLS_H_

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/interrupt.h"

namespace korrin {

// Not copyable: the Interrupt it hands out points at it.
class CountingInterrupt {
 public:
  // Answers true from the `answer_true_from`-th ask on (1 = the first);
  // the default never answers true.
  explicit CountingInterrupt(int answer_true_from = INT_MAX)
      : answer_true_from_(answer_true_from) {}
  CountingInterrupt(const CountingInterrupt&) = delete;
  CountingInterrupt& operator=(const CountingInterrupt&) = delete;

  Interrupt get() { return Interrupt{&CountingInterrupt::ask, this}; }
  int calls() const { return calls_.load(); }

 private:
  static bool ask(void* self) {
    auto* me = static_cast<CountingInterrupt*>(self);
    return me->calls_.fetch_add(1) + 1 >= me->answer_true_from_;
  }

  std::atomic<int> calls_{0};
  const int answer_true_from_;
};

// Runs `call` on its own thread and waits up to `deadline` for it.  If it
// has not returned by then, runs `rescue` (which must make it return), waits
// for it, and records a test failure.  Returns whether it finished in time.
inline bool finishes_within(std::chrono::milliseconds deadline, std::function<void()> call,
                            std::function<void()> rescue) {
  std::packaged_task<void()> task(std::move(call));
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  const bool in_time = done.wait_for(deadline) == std::future_status::ready;
  if (!in_time) {
    ADD_FAILURE() << "the call was still waiting after " << deadline.count() << " ms";
    rescue();
  }
  runner.join();
  return in_time;
}

// Rescue for a call waiting to read a FIFO: a writer opens it and goes away,
// which ends the wait with an empty read.
inline void open_and_close_writer(const std::string& fifo) {
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

// Rescue for a call waiting to write a FIFO: a reader opens it and drains it
// until the writer closes it (or nothing has come for five seconds).
inline void drain_as_reader(const std::string& fifo) {
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  char buf[65536];
  struct pollfd p = {fd, POLLIN, 0};
  while (::poll(&p, 1, 5000) > 0 && ::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
}

}  // namespace korrin

#endif  // KORRIN_TESTS_CPP_TESTING_BLOCKING_CALLS_H_
