// Covered by tests/cpp/tokenizer_test.cpp.
#include "corpus/tokenizer.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "re2/re2.h"
#include "corpus/lower_case.h"
#include "corpus/regex_error.h"
#include "corpus/utf8.h"

namespace korrin {

Tokenizer::Tokenizer(std::unique_ptr<RE2> re) : re_(std::move(re)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Result<Tokenizer> Tokenizer::compile(std::string_view pattern) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_log_errors(false);  // a bad pattern is the caller's error value
  options.set_max_mem(kMaxProgramBytes);
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()),
                                  options);
  if (!re->ok()) return rejected_pattern_error(*re, pattern, kMaxProgramBytes);
  const size_t any_byte = find_any_byte_escape(pattern);
  if (any_byte != std::string_view::npos) return any_byte_escape_error(pattern, any_byte);
  return Tokenizer(std::move(re));
}

void Tokenizer::for_each_token(std::string_view text,
                               absl::FunctionRef<void(std::string_view)> emit) const {
  if (text.data() == nullptr) text = std::string_view("", 0);
  const re2::StringPiece subject(text.data(), text.size());
  const size_t n = text.size();
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t pos = 0;                 // where the next search starts
  size_t last_match_end = kNone;  // end of the last reported match
  std::string lowered;
  re2::StringPiece match;
  while (pos <= n) {
    if (!re_->Match(subject, pos, n, RE2::UNANCHORED, &match, 1)) break;
    const size_t begin = static_cast<size_t>(match.data() - text.data());
    const size_t end = begin + match.size();
    if (begin == end) {
      // The next search starts one character on; an empty match where the
      // previous match ended is not reported.  Off a character boundary or
      // in invalid UTF-8, "one character" is one byte.
      size_t step = 1;
      if (end < n) {
        const size_t len = utf8_sequence_length(text, end);
        if (len != 0) step = len;
      }
      pos = end + step;
      if (end == last_match_end) continue;
    } else {
      pos = end;
    }
    last_match_end = end;
    to_lower(text.substr(begin, end - begin), lowered);
    emit(lowered);
  }
}

void Tokenizer::tokenize(std::string_view text, std::vector<std::string>& out) const {
  out.clear();
  for_each_token(text, [&out](std::string_view token) { out.emplace_back(token); });
}

}  // namespace korrin
