// Covered by tests/cpp/text_file_test.cpp and tests/cpp/stoplist_test.cpp.
#include "corpus/line_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corpus/unicode_text.h"

namespace korrin {
namespace {

// After a line this long, the gathering string gives its memory back rather
// than keeping it for the rest of the file.
constexpr size_t kKeepLongLineCapacity = size_t{1} << 20;

}  // namespace

Result<LineReader> LineReader::open(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return Error{ErrorKind::kInvalidInput, "file name contained an unexpected NUL byte"};
  }
  const std::string c_path(path);
  int fd;
  do {
    fd = ::open(c_path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  return LineReader(fd);
}

LineReader::LineReader(int fd)
    : fd_(fd), buffer_(std::make_unique<char[]>(kBufferBytes)) {}

LineReader::LineReader(LineReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      begin_(other.begin_),
      end_(other.end_),
      at_eof_(other.at_eof_),
      long_line_(std::move(other.long_line_)) {}

LineReader& LineReader::operator=(LineReader&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    begin_ = other.begin_;
    end_ = other.end_;
    at_eof_ = other.at_eof_;
    long_line_ = std::move(other.long_line_);
  }
  return *this;
}

LineReader::~LineReader() { close(); }

void LineReader::close() {
  if (fd_ >= 0) {
    // Nothing was written, so a failing close loses no data; and the
    // descriptor is released even when close reports EINTR.
    ::close(fd_);
    fd_ = -1;
  }
}

Result<std::optional<std::string_view>> LineReader::next() {
  KORRIN_CHECK(fd_ >= 0);
  if (long_line_.capacity() > kKeepLongLineCapacity) {
    std::string().swap(long_line_);
  } else {
    long_line_.clear();
  }
  bool gathering = false;  // the line so far is in long_line_
  while (true) {
    if (begin_ < end_) {
      char* const start = buffer_.get() + begin_;
      const size_t available = end_ - begin_;
      const void* newline = std::memchr(start, '\n', available);
      if (newline != nullptr) {
        const size_t length = static_cast<size_t>(static_cast<const char*>(newline) - start);
        begin_ += length + 1;
        std::string_view line(start, length);
        if (gathering) {
          long_line_.append(line);
          line = long_line_;
        }
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!is_valid_utf8(line)) {
          return Error{ErrorKind::kInvalidData, "stream did not contain valid UTF-8"};
        }
        return std::optional<std::string_view>(line);
      }
      long_line_.append(start, available);
      gathering = true;
      begin_ = end_;
    }
    if (at_eof_) {
      if (!gathering) return std::optional<std::string_view>();
      // The last line, without a line feed.
      if (!is_valid_utf8(long_line_)) {
        return Error{ErrorKind::kInvalidData, "stream did not contain valid UTF-8"};
      }
      return std::optional<std::string_view>(long_line_);
    }
    ssize_t got;
    do {
      got = ::read(fd_, buffer_.get(), kBufferBytes);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return os_error(errno);
    begin_ = 0;
    end_ = static_cast<size_t>(got);
    if (got == 0) at_eof_ = true;
  }
}

}  // namespace korrin
