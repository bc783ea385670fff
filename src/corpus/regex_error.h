// The messages for token patterns the tokeniser refuses.
//
// A syntax error is shown as
//   regex parse error:
//       <the pattern>
//       <carets under the offending part>
//   error: <the reason, in our own words>
// with invalid UTF-8 in the pattern shown as U+FFFD (so the message itself
// is valid UTF-8) and, for a pattern of several lines, each line numbered
// from 1.  The offending part comes from RE2's error argument; for an
// unbalanced parenthesis, whose argument is the whole pattern, it is the
// parenthesis at fault.  A pattern whose compiled program is too large gets
// "Compiled regex exceeds size limit of {} bytes.".
//
// COST: linear in the pattern; only called on failure.
#ifndef KORRIN_CORPUS_REGEX_ERROR_H_
#define KORRIN_CORPUS_REGEX_ERROR_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace korrin {

// The kInvalidInput error for a pattern RE2 did not compile.
// `max_program_bytes` is the program-size budget the pattern was compiled
// with, named by the size-limit message.
// REQUIRES: !re.ok(), and re was compiled from `pattern`.
Error rejected_pattern_error(const re2::RE2& re, std::string_view pattern,
                             int64_t max_program_bytes);

// The offset of the first any-byte escape \C outside \Q...\E, or npos.
// REQUIRES: RE2 accepted the pattern (so \C cannot stand inside a class).
size_t find_any_byte_escape(std::string_view pattern);

// The kInvalidInput error refusing the \C at `offset`: it could split a
// character, and every token must be whole characters.
Error any_byte_escape_error(std::string_view pattern, size_t offset);

}  // namespace korrin

#endif  // KORRIN_CORPUS_REGEX_ERROR_H_
