// Lower-casing UTF-8 text: the Unicode default full lower-case mapping, with
// the Final_Sigma condition applied to the string as one unit and no locale
// rules (no Turkish dotless i, no Lithuanian dots).
//
// COST: pure-ASCII input takes a byte-by-byte path with the same result as
// the full mapping; anything else goes through ICU's case map once per
// string (in pieces of at most 1 GiB, cut at character boundaries, because
// ICU counts in int32_t).  Lower-casing can lengthen UTF-8 text by at most
// half.
//
// ASSUMES: nothing about the bytes: invalid UTF-8 is copied through
// unchanged.
#ifndef KORRIN_CORPUS_LOWER_CASE_H_
#define KORRIN_CORPUS_LOWER_CASE_H_

#include <string>
#include <string_view>

namespace korrin {

// The lower-cased text.
std::string to_lower(std::string_view utf8);

// As above, replacing the contents of out (its capacity is reused).
void to_lower(std::string_view utf8, std::string& out);

}  // namespace korrin

#endif  // KORRIN_CORPUS_LOWER_CASE_H_
