// Covered by tests/cpp/corpus_file_test.cpp (the format error and the word-id
// error quote what they found).
#include "corpus/quote.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "unicode/uchar.h"
#include "unicode/utf8.h"

namespace korrin {
namespace {

// ASCII takes a fast path: 0x20 to 0x7E prints, so C0 controls and DEL (0x7F) do not; any other
// code point is judged by its ICU general category, where C1 controls count as U_CONTROL_CHAR.
bool is_printable(UChar32 c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_code_point_escape(std::string& out, UChar32 c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u{";
  bool started = false;
  for (int shift = 20; shift >= 0; shift -= 4) {
    const int digit = (c >> shift) & 0xF;
    if (digit != 0 || started || shift == 0) {
      out += kHex[digit];
      started = true;
    }
  }
  out += '}';
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past one sequence and sets c negative on ill-formed bytes; start keeps the
    // sequence's first byte so a printable character can be copied unchanged.
    U8_NEXT(p, i, n, c);
    switch (c) {
      case '\0': out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (c < 0 || u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) ||
        !is_printable(c)) {
      append_code_point_escape(out, c < 0 ? 0xFFFD : c);
    } else {
      // Copies the original UTF-8 bytes of the character rather than re-encoding c.
      out.append(text.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

}  // namespace korrin
