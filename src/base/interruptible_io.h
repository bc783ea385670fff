// Opening, reading and writing files in steps that a caller can interrupt.
//
// DESCRIPTION
//   Some files never end or never open: a FIFO blocks open(2) until its other
//   end is opened, a pipe may never deliver another byte, a device such as
//   /dev/zero never reaches its end, and a large file simply takes long.  A
//   blocking system call would wait through all of that and ignore the
//   caller's Ctrl-C (a signal only interrupts the thread it is delivered to,
//   and the call would just be retried).  So:
//
//   - Files are opened with O_NONBLOCK, which never waits for the other end
//     of a FIFO.  A FIFO opened for reading is then waited for with poll(2)
//     until a writer has written or has come and gone; a FIFO opened for
//     writing without a reader fails with ENXIO and is retried.
//   - Any file that is not a regular file or a directory (a FIFO, a
//     terminal, another device) keeps O_NONBLOCK: a read or write that
//     would block is waited for with poll(2) instead.
//   - Every wait goes in steps of kWaitStepMilliseconds and asks the
//     Interrupt before each step; a system call that a signal interrupts
//     (EINTR) asks it too before being retried; and reads and writes ask it
//     after every kInterruptCheckBytes moved.  When it answers true the call
//     fails with interrupted_error().
//
// COST
//   One extra fstat(2) and fcntl(2) per open.  On regular files nothing else
//   changes: each read or write is one system call, and the interrupt is
//   asked once per 4 MiB.  Each call moves at most kInterruptCheckBytes.
//
// ASSUMPTIONS
//   The descriptors are used by one thread at a time.  O_NONBLOCK belongs to
//   the open file description, which is private to the descriptor opened
//   here (not shared with other processes).
#ifndef KORRIN_BASE_INTERRUPTIBLE_IO_H_
#define KORRIN_BASE_INTERRUPTIBLE_IO_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file_descriptor.h"
#include "base/interrupt.h"

namespace korrin {

// Reads and writes ask the interrupt after this many bytes; it is also the
// most one read or write call moves.
inline constexpr size_t kInterruptCheckBytes = size_t{4} << 20;

// The longest a wait goes without asking the interrupt.
inline constexpr int kWaitStepMilliseconds = 50;

// Opens path read-only (O_CLOEXEC).  For a FIFO, also waits until a writer
// has written to it or has opened and closed it, as a blocking open and
// first read would.  Fails with nul_in_path_error() when path contains a NUL
// (nothing is opened), with the "{} (os error {})" of open(2), or with
// interrupted_error() when the interrupt asks during the wait.
Result<FileDescriptor> open_for_reading(std::string_view path, Interrupt interrupt = {});

// Opens path for writing: open(2) with flags | O_WRONLY | O_CLOEXEC and
// mode.  A FIFO without a reader is retried until a reader opens it.  Fails
// with the "{} (os error {})" of open(2), or with interrupted_error() when
// the interrupt asks while waiting for a reader.
// REQUIRES: path contains no NUL.
Result<FileDescriptor> open_for_writing(const std::string& path, int flags, mode_t mode,
                                        Interrupt interrupt = {});

// Waits until poll(2) reports any of `events` (POLLIN, POLLOUT), an error or
// a hang-up on fd, asking the interrupt before each step of at most
// kWaitStepMilliseconds.  Fails with the os error of poll(2) or with
// interrupted_error().
Result<void> wait_until_ready(int fd, short events, const Interrupt& interrupt);

// Reads and writes on descriptors opened above, waiting when the descriptor
// is not ready and asking the interrupt as described at the top.  Holds the
// interrupt and the count of bytes moved since it was last asked; copyable.
class InterruptibleIo {
 public:
  explicit InterruptibleIo(Interrupt interrupt = {}) : interrupt_(interrupt) {}

  // Reads at most min(n, kInterruptCheckBytes) bytes into dst, waiting until
  // at least one byte or the end of the file arrives.  Returns the number
  // read, 0 at the end of the file.  Fails with the os error of read(2) or
  // with interrupted_error().
  // REQUIRES: n > 0.
  Result<size_t> read(int fd, void* dst, size_t n);

  // Writes at most min(n, kInterruptCheckBytes) bytes of src, waiting until
  // the descriptor accepts some.  Returns the number written; 0 means the
  // system accepted none.  Fails with the os error of write(2) or with
  // interrupted_error().
  // REQUIRES: n > 0.
  Result<size_t> write(int fd, const void* src, size_t n);

  const Interrupt& interrupt() const { return interrupt_; }

 private:
  // Counts `bytes` moved; asks the interrupt when kInterruptCheckBytes have
  // accumulated.
  Result<void> count(size_t bytes);

  Interrupt interrupt_;
  uint64_t since_check_ = 0;
};

}  // namespace korrin

#endif  // KORRIN_BASE_INTERRUPTIBLE_IO_H_
