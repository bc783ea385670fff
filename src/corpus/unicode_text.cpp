// Covered by tests/cpp/text_file_test.cpp and tests/cpp/stoplist_test.cpp
// (trimming and splitting through the loaders).
#include "corpus/unicode_text.h"

#include <string_view>

#include "corpus/utf8.h"

namespace korrin {
namespace {

inline unsigned char byte_at(std::string_view text, size_t i) {
  return static_cast<unsigned char>(text[i]);
}

inline bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes the sequence of length len at pos.  REQUIRES: it is well-formed.
char32_t decode(std::string_view text, size_t pos, size_t len) {
  const unsigned char b0 = byte_at(text, pos);
  switch (len) {
    case 1:
      return b0;
    case 2:
      return (char32_t{b0 & 0x1Fu} << 6) | (byte_at(text, pos + 1) & 0x3Fu);
    case 3:
      return (char32_t{b0 & 0x0Fu} << 12) |
             (char32_t{byte_at(text, pos + 1) & 0x3Fu} << 6) |
             (byte_at(text, pos + 2) & 0x3Fu);
    default:
      return (char32_t{b0 & 0x07u} << 18) |
             (char32_t{byte_at(text, pos + 1) & 0x3Fu} << 12) |
             (char32_t{byte_at(text, pos + 2) & 0x3Fu} << 6) |
             (byte_at(text, pos + 3) & 0x3Fu);
  }
}

}  // namespace

bool is_white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t len = utf8_sequence_length(text, begin);
    if (len == 0 || !is_white_space(decode(text, begin, len))) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the first byte of the last character (at most three
    // continuation bytes), then check that it really is one character.
    size_t start = end - 1;
    while (start > begin && end - start < 4 && is_continuation(byte_at(text, start))) {
      --start;
    }
    const size_t len = utf8_sequence_length(text, start);
    if (len != end - start || !is_white_space(decode(text, start, len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

size_t find_white_space(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const size_t len = utf8_sequence_length(text, i);
    if (len == 0) {
      ++i;
      continue;
    }
    if (is_white_space(decode(text, i, len))) return i;
    i += len;
  }
  return std::string_view::npos;
}

}  // namespace korrin
