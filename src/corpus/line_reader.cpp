// Covered by tests/cpp/text_file_test.cpp and tests/cpp/stoplist_test.cpp.
#include "corpus/line_reader.h"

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

}  // namespace

Result<LineReader> LineReader::open(std::string_view path) {
  KORRIN_ASSIGN_OR_RETURN(BufferedReader file, BufferedReader::open(path));
  return LineReader(std::move(file));
}

void LineReader::close() {
  file_.close();
  open_ = false;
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
      if (newline != nullptr) {
        const size_t length = static_cast<size_t>(static_cast<const char*>(newline) -
                                                  available.data());
        std::string_view line = available.substr(0, length);
        if (gathering) {
          long_line_.append(line);
          line = long_line_;
        }
        file_.consume(length + 1);  // the view stays valid until the next read
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!is_valid_utf8(line)) return not_utf8_error();
        return std::optional<std::string_view>(line);
      }
      long_line_.append(available);
      gathering = true;
      file_.consume(available.size());
    }
    if (at_eof_) {
      if (!gathering) return std::optional<std::string_view>();
      // The last line, without a line feed.
      if (!is_valid_utf8(long_line_)) return not_utf8_error();
      return std::optional<std::string_view>(long_line_);
    }
    KORRIN_ASSIGN_OR_RETURN(const bool filled, file_.refill());
    if (!filled) at_eof_ = true;
  }
}

}  // namespace korrin
