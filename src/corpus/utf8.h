// UTF-8 well-formedness of byte strings.
//
// Well-formed means the Unicode definition: no overlong forms, no surrogates,
// nothing above U+10FFFF.  Three views of the same rule: the length of the
// sequence at one position (for stepping over characters), a yes/no answer
// for a whole string (for validating lines), and where and how a string
// first goes wrong (for messages that point at the bad bytes).
//
// COST: linear, allocation-free.  is_valid_utf8 skips ASCII eight bytes at a
// time; the others look at each byte once.
#ifndef KORRIN_CORPUS_UTF8_H_
#define KORRIN_CORPUS_UTF8_H_

#include <cstddef>
#include <string_view>

namespace korrin {

// The length (1 to 4) of the well-formed UTF-8 sequence that starts at
// text[pos], or 0 when the bytes there do not form one.
// REQUIRES: pos < text.size().
size_t utf8_sequence_length(std::string_view text, size_t pos);

// Whether text is entirely well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// Where a byte string first stops being UTF-8.
struct Utf8Check {
  // Length of the longest well-formed prefix: the index of the first bad
  // sequence, or the whole length when the text is valid.
  size_t valid_up_to;
  // 0 for valid text; -1 when the text ends inside a sequence that was
  // well-formed so far; otherwise the length (1 to 3) of the invalid
  // sequence at valid_up_to, that is the longest prefix of it that could
  // start a well-formed character.
  int error_len;
};

// Checks text and reports its first bad sequence.
Utf8Check check_utf8(std::string_view text);

}  // namespace korrin

#endif  // KORRIN_CORPUS_UTF8_H_
