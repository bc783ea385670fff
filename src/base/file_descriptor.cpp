// Covered by tests/cpp/corpus_file_test.cpp, tests/cpp/text_file_test.cpp and
// tests/cpp/stoplist_test.cpp (through the readers and writers that use it).
#include "base/file_descriptor.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace korrin {

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int FileDescriptor::release() { return std::exchange(fd_, -1); }

Result<void> FileDescriptor::close() {
  const int fd = std::exchange(fd_, -1);
  // On Linux the descriptor is gone even when close reports EINTR, so a
  // retry could close a descriptor another thread has just been given.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return os_error(errno);
  return {};
}

void FileDescriptor::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int open_retrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Error nul_in_path_error() {
  return Error{ErrorKind::kInvalidInput, "file name contained an unexpected NUL byte"};
}

}  // namespace korrin
