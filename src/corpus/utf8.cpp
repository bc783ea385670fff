// Covered by tests/cpp/corpus_file_test.cpp (check_utf8, through read_str),
// tests/cpp/text_file_test.cpp and tests/cpp/stoplist_test.cpp (validation
// of lines) and tests/cpp/tokenizer_test.cpp (stepping over characters).
#include "corpus/utf8.h"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace korrin {
namespace {

inline unsigned char byte_at(std::string_view text, size_t i) {
  return static_cast<unsigned char>(text[i]);
}

inline bool is_continuation(int byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

size_t utf8_sequence_length(std::string_view text, size_t pos) {
  const size_t avail = text.size() - pos;
  const unsigned char b0 = byte_at(text, pos);
  if (b0 < 0x80) return 1;
  // The admissible range of the second byte depends on the first (this is
  // what excludes overlong forms, surrogates and values above U+10FFFF).
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (avail < len) return 0;
  const unsigned char b1 = byte_at(text, pos + 1);
  if (b1 < lo || b1 > hi) return 0;
  for (size_t i = 2; i < len; ++i) {
    if (!is_continuation(byte_at(text, pos + i))) return 0;
  }
  return len;
}

bool is_valid_utf8(std::string_view text) {
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    // Skip ASCII eight bytes at a time: most text is mostly ASCII.
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const size_t len = utf8_sequence_length(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

Utf8Check check_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char lead = p[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    const size_t start = i;
    auto byte_at = [&](size_t k) -> int {
      return start + k < n ? p[start + k] : -1;
    };
    int width = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
    }
    if (width == 0) return {start, 1};
    const int b1 = byte_at(1);
    if (b1 < 0) return {start, -1};
    // The second byte's range excludes overlong forms (E0, F0), surrogates
    // (ED) and code points above U+10FFFF (F4).
    bool second_ok;
    if (lead == 0xE0) {
      second_ok = b1 >= 0xA0 && b1 <= 0xBF;
    } else if (lead == 0xED) {
      second_ok = b1 >= 0x80 && b1 <= 0x9F;
    } else if (lead == 0xF0) {
      second_ok = b1 >= 0x90 && b1 <= 0xBF;
    } else if (lead == 0xF4) {
      second_ok = b1 >= 0x80 && b1 <= 0x8F;
    } else {
      second_ok = is_continuation(b1);
    }
    if (!second_ok) return {start, 1};
    if (width > 2) {
      const int b2 = byte_at(2);
      if (b2 < 0) return {start, -1};
      if (!is_continuation(b2)) return {start, 2};
    }
    if (width > 3) {
      const int b3 = byte_at(3);
      if (b3 < 0) return {start, -1};
      if (!is_continuation(b3)) return {start, 3};
    }
    i = start + width;
  }
  return {n, 0};
}

}  // namespace korrin
