// Covered by tests/cpp/text_file_test.cpp and tests/cpp/stoplist_test.cpp.
#include "corpus/line_reader.h"

#include <errno.h>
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
  Result<FileDescriptor> fd = open_for_reading(path);
  if (!fd.ok()) return std::move(fd).error();
  return LineReader(std::move(*fd));
}

LineReader::LineReader(FileDescriptor fd)
    : fd_(std::move(fd)), buffer_(std::make_unique<char[]>(kBufferBytes)) {}

// Nothing was written, so a failing close loses no data; and the descriptor
// is released even when close reports EINTR.
void LineReader::close() { fd_.reset(); }

Result<std::optional<std::string_view>> LineReader::next() {
  KORRIN_CHECK(fd_.get() >= 0);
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
      got = ::read(fd_.get(), buffer_.get(), kBufferBytes);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return os_error(errno);
    begin_ = 0;
    end_ = static_cast<size_t>(got);
    if (got == 0) at_eof_ = true;
  }
}

}  // namespace korrin
