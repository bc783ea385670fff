// Tokenising: a compiled token pattern applied to UTF-8 text.
//
// Matches are taken left to right, leftmost-first, never overlapping; an
// empty match located exactly where the previous match ended is not reported
// (the search resumes one character further on).  Each whole match is
// lower-cased with the Unicode default full lower-case mapping, Final_Sigma
// included, with no locale rules.  Matching precedes lower-casing.
//
// COST: matching is RE2, linear in the text for any pattern; one RE2 search
// per token.  Lower-casing (corpus/lower_case.h) of a pure-ASCII token is a
// byte loop; other tokens go through ICU.  for_each_token allocates nothing
// per token once its scratch buffer has grown to the longest token.
//
// ASSUMES: text is UTF-8.  Invalid UTF-8 never crashes the tokeniser: the
// pattern simply does not match the invalid bytes (its classes match whole
// characters), and lower-casing copies them through unchanged.
#ifndef KORRIN_CORPUS_TOKENIZER_H_
#define KORRIN_CORPUS_TOKENIZER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/function_ref.h"
#include "base/error.h"
// Tokens are lower-cased with to_lower, and so must be everything compared
// with them (stopwords, vocabularies): it comes with the tokeniser.
#include "corpus/lower_case.h"

namespace re2 {
class RE2;
}

namespace korrin {

class Tokenizer {
 public:
  // The program-size budget handed to RE2; a pattern whose compiled form
  // does not fit is refused with the size-limit message.
  static constexpr int64_t kMaxProgramBytes = int64_t{8} << 20;

  // Compiles pattern (RE2 syntax, UTF-8).  Fails with kInvalidInput whose
  // message is "regex parse error:\n..." for a syntax error (the pattern, a
  // line of carets under the offending part, then "error: " and the reason),
  // or "Compiled regex exceeds size limit of {} bytes." for a program too
  // large.  The any-byte escape \C is refused as a syntax error: it could
  // split a character, and every token must be whole characters.
  static Result<Tokenizer> compile(std::string_view pattern);

  // Move-only: owns the compiled RE2 program, which is neither copyable nor
  // cheap to rebuild.
  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;
  ~Tokenizer();

  // Calls emit once per token of text, in order, with the lower-cased token.
  // The view is valid only during that call of emit.
  void for_each_token(std::string_view text,
                      absl::FunctionRef<void(std::string_view)> emit) const;

  // Replaces the contents of out with the lower-cased tokens of text, in
  // order.  Reuses out's capacity.
  void tokenize(std::string_view text, std::vector<std::string>& out) const;

 private:
  explicit Tokenizer(std::unique_ptr<re2::RE2> re);
  std::unique_ptr<re2::RE2> re_;
};

}  // namespace korrin

#endif  // KORRIN_CORPUS_TOKENIZER_H_
