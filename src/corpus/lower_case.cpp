// Covered by tests/cpp/tokenizer_test.cpp (the ASCII path against ICU,
// Final_Sigma, invalid bytes) and tests/cpp/stoplist_test.cpp.
#include "corpus/lower_case.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "unicode/ucasemap.h"
#include "unicode/utypes.h"
#include "base/error.h"

namespace korrin {
namespace {

const UCaseMap* root_case_map() {
  // Root locale (""): no Turkish, Lithuanian or other locale rules.  Never
  // closed, so it stays valid for callers running during static destruction.
  static const UCaseMap* const map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
    KORRIN_CHECK(U_SUCCESS(status) && m != nullptr);
    return m;
  }();
  return map;
}

// ICU takes int32_t lengths.  Longer input is mapped in pieces cut at
// character boundaries; each piece is at most 1 GiB, and lower-casing at
// most multiplies UTF-8 length by 1.5, so every output fits too.  Only a
// capital sigma right at a cut could see less context for Final_Sigma; no
// real token is a gigabyte long, but such input must still not crash.
constexpr size_t kIcuPieceBytes = size_t{1} << 30;

void icu_lower_append(std::string_view piece, std::string& out) {
  const size_t base = out.size();
  int32_t capacity = static_cast<int32_t>(piece.size());
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.resize(base + static_cast<size_t>(capacity));
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = ucasemap_utf8ToLower(
        root_case_map(), out.data() + base, capacity, piece.data(),
        static_cast<int32_t>(piece.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      capacity = length;
      continue;
    }
    KORRIN_CHECK(U_SUCCESS(status));
    out.resize(base + static_cast<size_t>(length));
    return;
  }
  KORRIN_CHECK(false);
}

}  // namespace

void to_lower(std::string_view utf8, std::string& out) {
  out.resize(utf8.size());
  // ASCII fast path: lower byte by byte until the first non-ASCII byte.
  // For ASCII the full mapping is exactly A-Z to a-z.
  for (size_t i = 0; i < utf8.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c >= 0x80) {
      // Final_Sigma looks at the whole string, so hand all of it to ICU.
      out.clear();
      size_t pos = 0;
      while (pos < utf8.size()) {
        size_t len = std::min(kIcuPieceBytes, utf8.size() - pos);
        // Never cut inside a character: back up over continuation bytes.
        while (pos + len < utf8.size() && len > 1 &&
               (static_cast<unsigned char>(utf8[pos + len]) & 0xC0) == 0x80) {
          --len;
        }
        icu_lower_append(utf8.substr(pos, len), out);
        pos += len;
      }
      return;
    }
    out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A'))
                                    : static_cast<char>(c);
  }
}

std::string to_lower(std::string_view utf8) {
  std::string out;
  to_lower(utf8, out);
  return out;
}

}  // namespace korrin
