// Fuzz target for the tokeniser (Tokenizer::compile, tokenize,
// for_each_token) and to_lower, with fuzzed patterns and texts.
//
// The first byte chooses the default pattern or a fuzzed one; the pattern
// comes next (up to 64 bytes), and the rest is the text.  Inputs over 4 KiB
// are dropped, and a pattern whose program is too large to match kilobytes of
// text quickly is compiled but not run.  Checks:
//  - a refused pattern fails with kInvalidInput and one of the two documented
//    message forms;
//  - tokenize and for_each_token give the same tokens;
//  - matches never overlap and an empty match is never repeated in place, so
//    there are at most text.size() + 1 tokens (text.size() / 2 for the
//    default pattern, whose tokens have at least two characters);
//  - with the default pattern on ASCII text, the tokens equal those of a
//    reference scanner written from the token rule;
//  - to_lower of ASCII text is the byte-wise lower-casing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "checks.h"
#include "corpus/corpus.h"
#include "corpus/lower_case.h"
#include "corpus/tokenizer.h"
#include "data_provider.h"

namespace korrin::fuzz {
namespace {

constexpr size_t kMaxInput = 4096;
constexpr int kMaxProgram = 5000;

bool ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool joiner(char c) { return c == '-' || c == '\'' || c == '.'; }

// The default token rule on ASCII text: from each letter, the longest run of
// letters and joiners that ends in a letter, if it has two characters or more.
std::vector<std::string> reference_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  size_t i = 0;
  while (i < text.size()) {
    if (!letter(text[i])) {
      ++i;
      continue;
    }
    size_t last_letter = i;
    for (size_t j = i + 1; j < text.size() && (letter(text[j]) || joiner(text[j])); ++j) {
      if (letter(text[j])) last_letter = j;
    }
    if (last_letter == i) {
      ++i;
      continue;
    }
    std::string token;
    for (size_t j = i; j <= last_letter; ++j) token += lower_ascii(text[j]);
    tokens.push_back(std::move(token));
    i = last_letter + 1;
  }
  return tokens;
}

void run(DataProvider& fdp) {
  const bool use_default = fdp.boolean();
  const std::string pattern =
      use_default ? std::string(kDefaultTokenRegex) : fdp.random_length_string(64);
  const std::string text = fdp.remaining_as_string();

  if (ascii(text)) {
    std::string expected = text;
    for (char& c : expected) c = lower_ascii(c);
    FUZZ_CHECK(to_lower(text) == expected, "ASCII lower-casing differs from the byte rule");
  } else {
    (void)to_lower(text);  // any bytes, valid or not, must be handled
  }

  // The default pattern is compiled once; its compilation never varies.
  static const Result<Tokenizer> default_tokenizer = Tokenizer::compile(kDefaultTokenRegex);
  if (!use_default && costly_pattern(pattern, kMaxProgram)) return;
  Result<Tokenizer> custom = use_default ? Result<Tokenizer>(Error{}) : Tokenizer::compile(pattern);
  const Result<Tokenizer>& tokenizer = use_default ? default_tokenizer : custom;
  if (!tokenizer.ok()) {
    check_error(tokenizer.error(), ErrorKind::kInvalidInput,
                {"regex parse error:\n", "Compiled regex exceeds size limit of 8388608 bytes."});
    return;
  }
  std::vector<std::string> tokens;
  tokenizer->tokenize(text, tokens);
  std::vector<std::string> emitted;
  tokenizer->for_each_token(text, [&](std::string_view t) { emitted.emplace_back(t); });
  FUZZ_CHECK(tokens == emitted, "tokenize and for_each_token disagree");
  FUZZ_CHECK(tokens.size() <= text.size() + 1, "more tokens than positions");
  if (use_default) {
    FUZZ_CHECK(tokens.size() <= text.size() / 2, "default tokens shorter than two characters");
    for (const std::string& t : tokens) FUZZ_CHECK(!t.empty(), "an empty default token");
    if (ascii(text)) {
      FUZZ_CHECK(tokens == reference_tokens(text), "default tokens differ from the token rule");
    }
  }
}

}  // namespace
}  // namespace korrin::fuzz

KORRIN_FUZZ_DATA_PROVIDER_TARGET()
