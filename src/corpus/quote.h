// Quoting text inside error messages, so that what the user reads shows the
// exact characters, however odd: control characters, combining marks, a
// stray quote.
//
// The text goes between double quotes with these escapes: \\ \" \0 \t \r \n;
// \u{hex} (lower-case hexadecimal, no leading zeros) for any other character
// that is not printable or that would attach itself to the character before
// it (a Grapheme_Extend mark such as U+0301); every other character as
// itself.  Not printable: C0 and C1 controls, DEL, format characters,
// surrogates, private use, unassigned code points, and the line, paragraph
// and space separators other than U+0020.
//
// COST: one pass; one ICU property look-up per non-ASCII character.
#ifndef KORRIN_CORPUS_QUOTE_H_
#define KORRIN_CORPUS_QUOTE_H_

#include <string>
#include <string_view>

namespace korrin {

// text between double quotes, escaped as above.
// REQUIRES: text is well-formed UTF-8 (check_utf8(text).error_len == 0).
std::string quote(std::string_view text);

}  // namespace korrin

#endif  // KORRIN_CORPUS_QUOTE_H_
