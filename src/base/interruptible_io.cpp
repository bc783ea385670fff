// Covered by tests/cpp/interruptible_io_test.cpp, and through the loaders by
// tests/cpp/text_file_test.cpp, tests/cpp/stoplist_test.cpp and
// tests/cpp/corpus_file_test.cpp.
#include "base/interruptible_io.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace korrin {
namespace {

// A regular file or directory never blocks, so its descriptor goes back to
// ordinary blocking mode.  Anything else keeps O_NONBLOCK, and its reads and
// writes wait through InterruptibleIo::wait instead of in the kernel.
Result<void> settle_blocking_mode(int fd, struct stat* st) {
  if (::fstat(fd, st) != 0) return os_error(errno);
  if (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) return {};
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return os_error(errno);
  return {};
}

// Sleeps one wait step, unless the interrupt asks to stop first.
Result<void> pause_one_step(const Interrupt& interrupt) {
  if (interrupt.requested()) return interrupted_error();
  ::poll(nullptr, 0, kWaitStepMilliseconds);  // an early wake-up (EINTR) is fine
  return {};
}

bool is_fifo(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

}  // namespace

Result<FileDescriptor> open_for_reading(std::string_view path, Interrupt interrupt) {
  if (path.find('\0') != std::string_view::npos) return nul_in_path_error();
  const std::string c_path(path);
  FileDescriptor fd;
  while (true) {
    fd = FileDescriptor(::open(c_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() >= 0) break;
    if (errno != EINTR) return os_error(errno);
    if (interrupt.requested()) return interrupted_error();
  }
  struct stat st;
  KORRIN_RETURN_IF_ERROR(settle_blocking_mode(fd.get(), &st));
  if (S_ISFIFO(st.st_mode)) {
    // Opened before any writer, a FIFO reads as empty, where a blocking open
    // would have waited.  poll reports nothing until a writer has written or
    // closed again (the kernel ignores the time before this open), so wait
    // for that.
    KORRIN_RETURN_IF_ERROR(wait_until_ready(fd.get(), POLLIN, interrupt));
  }
  return fd;
}

Result<FileDescriptor> open_for_writing(const std::string& path, int flags, mode_t mode,
                                        Interrupt interrupt) {
  FileDescriptor fd;
  while (true) {
    fd = FileDescriptor(
        ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC | O_NONBLOCK, mode));
    if (fd.get() >= 0) break;
    const int err = errno;
    if (err == EINTR) {
      if (interrupt.requested()) return interrupted_error();
      continue;
    }
    // ENXIO from a FIFO means no reader yet; from anything else (a device
    // without its driver, a socket) it is final.
    if (err != ENXIO || !is_fifo(path)) return os_error(err);
    KORRIN_RETURN_IF_ERROR(pause_one_step(interrupt));
  }
  struct stat st;
  KORRIN_RETURN_IF_ERROR(settle_blocking_mode(fd.get(), &st));
  return fd;
}

Result<size_t> InterruptibleIo::read(int fd, void* dst, size_t n) {
  while (true) {
    const ssize_t r = ::read(fd, dst, std::min(n, kInterruptCheckBytes));
    if (r >= 0) {
      KORRIN_RETURN_IF_ERROR(count(static_cast<size_t>(r)));
      return static_cast<size_t>(r);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      KORRIN_RETURN_IF_ERROR(wait_until_ready(fd, POLLIN, interrupt_));
    } else if (errno == EINTR) {
      if (interrupt_.requested()) return interrupted_error();
    } else {
      return os_error(errno);
    }
  }
}

Result<size_t> InterruptibleIo::write(int fd, const void* src, size_t n) {
  while (true) {
    const ssize_t r = ::write(fd, src, std::min(n, kInterruptCheckBytes));
    if (r >= 0) {
      KORRIN_RETURN_IF_ERROR(count(static_cast<size_t>(r)));
      return static_cast<size_t>(r);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      KORRIN_RETURN_IF_ERROR(wait_until_ready(fd, POLLOUT, interrupt_));
    } else if (errno == EINTR) {
      if (interrupt_.requested()) return interrupted_error();
    } else {
      return os_error(errno);
    }
  }
}

Result<void> wait_until_ready(int fd, short events, const Interrupt& interrupt) {
  while (true) {
    // Asked before every step, not only when a step times out: a trickle of
    // data could otherwise keep every poll short and the check away.
    if (interrupt.requested()) return interrupted_error();
    struct pollfd p = {fd, events, 0};
    const int r = ::poll(&p, 1, kWaitStepMilliseconds);
    if (r > 0) return {};  // ready, or an error the next call will report
    if (r < 0 && errno != EINTR) return os_error(errno);
  }
}

Result<void> InterruptibleIo::count(size_t bytes) {
  since_check_ += bytes;
  if (since_check_ < kInterruptCheckBytes) return {};
  // One call moves at most the interval, so this brings the count below it
  // again, and the asks come exactly once per kInterruptCheckBytes.
  since_check_ -= kInterruptCheckBytes;
  if (interrupt_.requested()) return interrupted_error();
  return {};
}

}  // namespace korrin
