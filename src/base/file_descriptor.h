// Ownership of one POSIX file descriptor, and the open(2) retry and path
// error every reader and writer of the core shares.
//
// A FileDescriptor closes what it holds when it is destroyed, so a reader or
// writer that keeps one needs no hand-written move or close logic.  Every
// descriptor is opened with O_CLOEXEC so that no child process inherits it.
// Files that may block (FIFOs, devices) are opened through
// base/interruptible_io.h instead of open_retrying.
#ifndef KORRIN_BASE_FILE_DESCRIPTOR_H_
#define KORRIN_BASE_FILE_DESCRIPTOR_H_

#include <sys/types.h>


#include "base/error.h"

namespace korrin {

// Owns one file descriptor (or none, as -1).  Move-only: a copy would close
// the same descriptor twice; a moved-from FileDescriptor holds none.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  // Takes ownership of fd; -1 means none.
  explicit FileDescriptor(int fd) : fd_(fd) {}

  FileDescriptor(FileDescriptor&& other) noexcept;
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  // The descriptor, or -1 when none is held.
  int get() const { return fd_; }

  // Gives up ownership without closing; returns the descriptor (or -1).
  int release();

  // Closes the descriptor now and reports a failure of close(2), which is
  // where some file systems report a failed write.  EINTR counts as success:
  // the descriptor is released even then.  Holding none is success.
  Result<void> close();

  // Closes the descriptor now, ignoring what close(2) reports: for files
  // only read from, where a failing close loses no data.
  void reset();

 private:
  int fd_ = -1;
};

// open(2) of path with flags and mode, retried while it fails with EINTR.
// Returns the new descriptor, or -1 with errno set.
// REQUIRES: path is NUL-terminated; flags include O_CLOEXEC (callers' duty).
int open_retrying(const char* path, int flags, mode_t mode = 0);

// The error for a path that contains a NUL byte (kInvalidInput, "file name
// contained an unexpected NUL byte"); such a path cannot reach open(2).
Error nul_in_path_error();

}  // namespace korrin

#endif  // KORRIN_BASE_FILE_DESCRIPTOR_H_
