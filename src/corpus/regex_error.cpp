// Covered by tests/cpp/tokenizer_test.cpp (the messages for rejected
// patterns).
#include "corpus/regex_error.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "re2/re2.h"
#include "corpus/utf8.h"

namespace korrin {
namespace {

// The reason line for each RE2 parse error, in our own words.
std::string_view reason_for(RE2::ErrorCode code, std::string_view arg) {
  switch (code) {
    case RE2::ErrorBadEscape:
      return "unrecognized escape sequence";
    case RE2::ErrorBadCharClass:
      return "invalid character class";
    case RE2::ErrorBadCharRange:
      // RE2 reports unknown class names under the same code as reversed
      // ranges; the argument tells them apart.
      if (arg.substr(0, 2) == "\\p" || arg.substr(0, 2) == "\\P") {
        return "unknown Unicode class name";
      }
      if (arg.substr(0, 2) == "[:") return "unknown POSIX class name";
      return "invalid character class range";
    case RE2::ErrorMissingBracket:
      return "unclosed character class";
    case RE2::ErrorMissingParen:
      return "unclosed group";
    case RE2::ErrorUnexpectedParen:
      return "unopened group";
    case RE2::ErrorTrailingBackslash:
      return "incomplete escape sequence, reached end of pattern prematurely";
    case RE2::ErrorRepeatArgument:
      return "repetition operator missing expression";
    case RE2::ErrorRepeatSize:
      return "invalid repetition count (at most 1000, minimum not above maximum)";
    case RE2::ErrorRepeatOp:
      return "invalid repetition operator (a repetition cannot be repeated directly)";
    case RE2::ErrorBadPerlOp:
      return "unrecognized flag or group syntax";
    case RE2::ErrorBadUTF8:
      return "pattern is not valid UTF-8";
    case RE2::ErrorBadNamedCapture:
      return "invalid capture group name";
    default:
      return "unexpected error in pattern";
  }
}

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kIndent = "    ";

// The lines of a "regex parse error:" message: the pattern (invalid UTF-8
// shown as U+FFFD so the message itself is valid UTF-8), with a line of
// carets under the characters of [span_begin, span_end) on every pattern line
// the span touches.  An empty span gets one caret at its position.  A
// multi-line pattern is shown with 1-based line numbers.
std::string parse_error_message(std::string_view pattern, size_t span_begin,
                                size_t span_end, std::string_view reason) {
  const bool numbered = pattern.find('\n') != std::string_view::npos;
  const bool empty_span = span_begin == span_end;
  std::string out = "regex parse error:\n";
  size_t line_begin = 0;
  int line_number = 1;
  while (true) {
    size_t line_end = pattern.find('\n', line_begin);
    const bool last = line_end == std::string_view::npos;
    if (last) line_end = pattern.size();

    std::string prefix(kIndent);
    if (numbered) prefix += std::to_string(line_number) + ": ";
    std::string shown = prefix;
    std::string carets(prefix.size(), ' ');
    bool marked = false;
    size_t i = line_begin;
    while (i < line_end) {
      size_t len = utf8_sequence_length(pattern, i);
      const bool valid = len != 0;
      if (!valid) len = 1;
      const bool in_span = empty_span ? i == span_begin
                                      : i < span_end && i + len > span_begin;
      if (valid) {
        shown.append(pattern.substr(i, len));
      } else {
        shown.append(kReplacementChar);
      }
      if (in_span) {
        carets.push_back('^');
        marked = true;
      } else if (!marked) {
        carets.push_back(pattern[i] == '\t' ? '\t' : ' ');
      }
      i += len;
    }
    // An empty span at the end of this line points just past its last
    // character (so does an empty span at the end of the pattern).
    if (empty_span && span_begin == line_end) {
      carets.push_back('^');
      marked = true;
    }
    out += shown;
    out += '\n';
    if (marked) {
      out += carets;
      out += '\n';
    }
    if (last) break;
    line_begin = line_end + 1;
    ++line_number;
  }
  out += "error: ";
  out += reason;
  return out;
}

// For an unbalanced group RE2's error argument is the whole pattern; this
// finds the parenthesis at fault instead: the innermost "(" left open
// (want_open) or the first ")" without a partner.  It skips escapes, \Q...\E
// and bracketed classes (with "[:name:]" inside them and a "]" right after
// "[" or "[^" taken literally).  Returns npos when it finds none.
size_t find_unbalanced_paren(std::string_view pattern, bool want_open) {
  std::vector<size_t> open;
  size_t i = 0;
  const size_t n = pattern.size();
  while (i < n) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < n && pattern[i + 1] == 'Q') {
        const size_t close = pattern.find("\\E", i + 2);
        if (close == std::string_view::npos) break;
        i = close + 2;
      } else {
        i += 2;
      }
    } else if (c == '[') {
      ++i;
      if (i < n && pattern[i] == '^') ++i;
      if (i < n && pattern[i] == ']') ++i;
      while (i < n && pattern[i] != ']') {
        if (pattern[i] == '\\') {
          i += 2;
        } else if (pattern.compare(i, 2, "[:") == 0 &&
                   pattern.find(":]", i + 2) != std::string_view::npos) {
          i = pattern.find(":]", i + 2) + 2;
        } else {
          ++i;
        }
      }
      ++i;
    } else if (c == '(') {
      open.push_back(i++);
    } else if (c == ')') {
      if (open.empty()) return want_open ? std::string_view::npos : i;
      open.pop_back();
      ++i;
    } else {
      ++i;
    }
  }
  if (want_open && !open.empty()) return open.back();
  return std::string_view::npos;
}

// The span of the pattern to underline: [begin, end) in bytes.
struct Span {
  size_t begin;
  size_t end;
};

// Where the pattern went wrong, from RE2's error code and argument.  Falls
// back to the whole pattern when there is nothing more precise.
Span offending_span(const RE2& re, std::string_view pattern) {
  constexpr size_t npos = std::string_view::npos;
  const RE2::ErrorCode code = re.error_code();
  const std::string& arg = re.error_arg();
  if (code == RE2::ErrorMissingParen || code == RE2::ErrorUnexpectedParen) {
    const size_t at = find_unbalanced_paren(pattern, code == RE2::ErrorMissingParen);
    if (at != npos) return {at, at + 1};
  }
  if (!arg.empty()) {
    const size_t at = pattern.find(arg);
    if (at != npos) return {at, at + arg.size()};
  }
  if (code == RE2::ErrorTrailingBackslash && !pattern.empty()) {
    return {pattern.size() - 1, pattern.size()};
  }
  if (code == RE2::ErrorBadUTF8) {
    size_t i = 0;
    while (i < pattern.size()) {
      const size_t len = utf8_sequence_length(pattern, i);
      if (len == 0) return {i, i + 1};
      i += len;
    }
  }
  return {0, pattern.size()};
}

}  // namespace

Error rejected_pattern_error(const RE2& re, std::string_view pattern,
                             int64_t max_program_bytes) {
  if (re.error_code() == RE2::ErrorPatternTooLarge) {
    return Error{ErrorKind::kInvalidInput,
                 "Compiled regex exceeds size limit of " +
                     std::to_string(max_program_bytes) + " bytes."};
  }
  const Span span = offending_span(re, pattern);
  return Error{ErrorKind::kInvalidInput,
               parse_error_message(pattern, span.begin, span.end,
                                   reason_for(re.error_code(), re.error_arg()))};
}

size_t find_any_byte_escape(std::string_view pattern) {
  size_t i = 0;
  while (i + 1 < pattern.size()) {
    if (pattern[i] != '\\') {
      ++i;
      continue;
    }
    const char next = pattern[i + 1];
    if (next == 'C') return i;
    if (next == 'Q') {
      const size_t close = pattern.find("\\E", i + 2);
      if (close == std::string_view::npos) return std::string_view::npos;
      i = close + 2;
      continue;
    }
    i += 2;
  }
  return std::string_view::npos;
}

Error any_byte_escape_error(std::string_view pattern, size_t offset) {
  return Error{ErrorKind::kInvalidInput,
               parse_error_message(pattern, offset, offset + 2,
                                   "\\C (any single byte) is not supported: "
                                   "tokens are made of whole characters")};
}

}  // namespace korrin
