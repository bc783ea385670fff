// Unicode White_Space on UTF-8 byte strings: the test for one character,
// trimming, and finding the first space.
//
// Small, allocation-free helpers for the file loaders, which trim lines and
// fields and split a name from its text.  Bytes that are not well-formed
// UTF-8 (corpus/utf8.h) are never white space.
#ifndef KORRIN_CORPUS_UNICODE_TEXT_H_
#define KORRIN_CORPUS_UNICODE_TEXT_H_

#include <cstddef>
#include <string_view>

namespace korrin {

// Whether c has the Unicode White_Space property: U+0009 to U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000.  (U+FEFF is not white space.)
bool is_white_space(char32_t c);

// text without its leading and trailing White_Space characters.  Bytes that
// are not well-formed UTF-8 count as non-space.
std::string_view trim_white_space(std::string_view text);

// The byte offset of the first White_Space character of text, or npos.
size_t find_white_space(std::string_view text);

}  // namespace korrin

#endif  // KORRIN_CORPUS_UNICODE_TEXT_H_
