// Covered by tests/cpp/corpus_file_test.cpp, tests/cpp/text_file_test.cpp and
// tests/cpp/stoplist_test.cpp (through the readers and writers that use it).
#include "base/file_descriptor.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>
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

Result<FileDescriptor> open_for_reading(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return nul_in_path_error();
  const std::string c_path(path);
  FileDescriptor fd(open_retrying(c_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return os_error(errno);
  return fd;
}

}  // namespace korrin
