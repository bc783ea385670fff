// Covered by tests/cpp/text_file_test.cpp and tests/cpp/stoplist_test.cpp.
#include "corpus/line_reader.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corpus/utf8.h"

namespace korrin {
namespace {

// After a line this long, the gathering string gives its memory back rather
// than keeping it for the rest of the file.
constexpr size_t kKeepLongLineCapacity = size_t{1} << 20;

Error not_utf8_error() {
  return Error{ErrorKind::kInvalidData, "stream did not contain valid UTF-8"};
}

// Appends piece to line, growing the capacity by doubling but never beyond
// limit, so that a line just under the limit does not claim twice its size.
// REQUIRES: line.size() + piece.size() <= limit.
void append_within(std::string& line, std::string_view piece, uint64_t limit) {
  const size_t need = line.size() + piece.size();
  if (need > line.capacity()) {
    line.reserve(static_cast<size_t>(
        std::min<uint64_t>(std::max(need, 2 * line.capacity()), limit)));
  }
  line.append(piece);
}

}  // namespace

Result<LineReader> LineReader::open(std::string_view path, Interrupt interrupt,
                                    uint64_t max_line_bytes) {
  KORRIN_ASSIGN_OR_RETURN(BufferedReader file, BufferedReader::open(path, interrupt));
  return LineReader(std::move(file), path, max_line_bytes);
}

void LineReader::close() {
  file_.close();
  open_ = false;
}

Error LineReader::line_too_long() const {
  return Error{ErrorKind::kInvalidData,
               path_ + ": line " + std::to_string(lines_read_ + 1) + " is longer than " +
                   std::to_string(max_line_bytes_) + " bytes, the memory limit"};
}

Result<std::optional<std::string_view>> LineReader::next() {
  KORRIN_CHECK(open_);
  if (long_line_.capacity() > kKeepLongLineCapacity) {
    std::string().swap(long_line_);
  } else {
    long_line_.clear();
  }
  bool gathering = false;  // the line so far is in long_line_
  while (true) {
    const std::string_view available = file_.buffered();
    if (!available.empty()) {
      const void* newline = std::memchr(available.data(), '\n', available.size());
      const size_t length =
          newline == nullptr ? available.size()
                             : static_cast<size_t>(static_cast<const char*>(newline) -
                                                   available.data());
      if (long_line_.size() + length > max_line_bytes_) return line_too_long();
      if (newline != nullptr) {
        std::string_view line = available.substr(0, length);
        if (gathering) {
          append_within(long_line_, line, max_line_bytes_);
          line = long_line_;
        }
        file_.consume(length + 1);  // the view stays valid until the next read
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!is_valid_utf8(line)) return not_utf8_error();
        ++lines_read_;
        return std::optional<std::string_view>(line);
      }
      append_within(long_line_, available, max_line_bytes_);
      gathering = true;
      file_.consume(available.size());
    }
    if (at_eof_) {
      if (!gathering) return std::optional<std::string_view>();
      // The last line, without a line feed.
      if (!is_valid_utf8(long_line_)) return not_utf8_error();
      ++lines_read_;
      return std::optional<std::string_view>(long_line_);
    }
    KORRIN_ASSIGN_OR_RETURN(const bool filled, file_.refill());
    if (!filled) at_eof_ = true;
  }
}

}  // namespace korrin
