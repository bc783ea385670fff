// UTF-8 well-formedness and Unicode White_Space, on byte strings.
//
// Small, allocation-free helpers shared by the tokeniser (stepping one
// character), the line reader (validating each line) and the file loaders
// (trimming).  Well-formed means the Unicode definition: no overlong forms,
// no surrogates, nothing above U+10FFFF.
#ifndef KORRIN_CORPUS_UNICODE_TEXT_H_
#define KORRIN_CORPUS_UNICODE_TEXT_H_

#include <cstddef>
#include <string_view>

namespace korrin {

// The length (1 to 4) of the well-formed UTF-8 sequence that starts at
// text[pos], or 0 when the bytes there do not form one.
// REQUIRES: pos < text.size().
size_t utf8_sequence_length(std::string_view text, size_t pos);

// Whether text is entirely well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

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
