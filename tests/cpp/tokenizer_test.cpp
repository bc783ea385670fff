// Tokenizer and to_lower: the default pattern, the match-iteration rules,
// lower-casing, and the messages for rejected patterns.
#include "corpus/tokenizer.h"

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "unicode/ucasemap.h"
#include "corpus/corpus.h"
#include "corpus/lower_case.h"
#include "corpus/utf8.h"

namespace korrin {
namespace {

using Tokens = std::vector<std::string>;

Tokens tokens_of(std::string_view pattern, std::string_view text) {
  Result<Tokenizer> tokenizer = Tokenizer::compile(pattern);
  EXPECT_TRUE(tokenizer.ok()) << pattern;
  if (!tokenizer.ok()) return {};
  Tokens out = {"stale"};  // tokenize must replace, not append
  tokenizer->tokenize(text, out);
  return out;
}

TEST(TokenizerTest, DefaultPatternTable) {
  struct Case {
    std::string_view text;
    Tokens tokens;
  };
  const Case cases[] = {
      {"well-", {"well"}},
      {"U.S.A.", {"u.s.a"}},
      {"rock--n--roll", {"rock--n--roll"}},
      {"don't", {"don't"}},
      {"l\u2019homme", {"l\u2019homme"}},
      {"e-mail", {"e-mail"}},
      {"abc123def", {"abc", "def"}},
      {"3rd", {"rd"}},
      {"I saw a cat", {"saw", "cat"}},
      {"cafe\u0301", {"cafe"}},  // a combining mark ends the token
      {"\u039F\u0394\u039F\u03A3", {"\u03BF\u03B4\u03BF\u03C2"}},  // final sigma
      {"a\u00B7b x\u00B7", {"a\u00B7b"}},
      {"snake_case", {"snake", "case"}},
      {"", {}},
      {"\u0130stanbul", {"i\u0307stanbul"}},  // one char becomes two
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tokens_of(kDefaultTokenRegex, c.text), c.tokens) << c.text;
  }
}

TEST(TokenizerTest, MatchIterationTable) {
  struct Case {
    std::string_view pattern;
    std::string_view text;
    Tokens tokens;
  };
  const Case cases[] = {
      // Matching precedes lower-casing.
      {"[a-z]+", "Hello World", {"ello", "orld"}},
      // Empty matches: reported at 0, 1, 2, never twice at one position.
      {"", "ab", {"", "", ""}},
      // One character is one code point, not one byte: 2 positions, not 3.
      {"", "\u00E9", {"", ""}},
      // No empty match right after a non-empty one, but one at the end.
      {"a*", "aab", {"aa", ""}},
      {"a*", "baa", {"", "aa"}},
      // Leftmost-first, not leftmost-longest.
      {"a|ab", "ab", {"a"}},
      // Each search sees the whole text: ^ anchors at its start only.
      {"^\\p{L}+", "ab cd", {"ab"}},
      {"\\b\\p{L}", "ab cd", {"a", "c"}},
      // The whole match is lower-cased as one string (Final_Sigma inside).
      {"[\\p{L} ]+", "\u03A3\u0391\u03A3 \u03A3\u0391\u03A3",
       {"\u03C3\u03B1\u03C2 \u03C3\u03B1\u03C2"}},
      // Capture groups play no part.
      {"(a)(b)", "xABab", {"ab"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tokens_of(c.pattern, c.text), c.tokens) << c.pattern << " on " << c.text;
  }
}

TEST(TokenizerTest, RejectedPatternMessages) {
  struct Case {
    std::string_view pattern;
    std::string message;
  };
  const Case cases[] = {
      {"(", "regex parse error:\n    (\n    ^\nerror: unclosed group"},
      // Unbalanced groups point at the parenthesis at fault; escaped ones and
      // ones inside a class do not count.
      {"(a)(b", "regex parse error:\n    (a)(b\n       ^\nerror: unclosed group"},
      {"\\((x", "regex parse error:\n    \\((x\n      ^\nerror: unclosed group"},
      {"[(]a)", "regex parse error:\n    [(]a)\n        ^\nerror: unopened group"},
      {"[]()]x)y", "regex parse error:\n    []()]x)y\n          ^\nerror: unopened group"},
      {"a\\q", "regex parse error:\n    a\\q\n     ^^\nerror: unrecognized escape sequence"},
      {"ab\\", "regex parse error:\n    ab\\\n      ^\nerror: incomplete escape sequence, "
               "reached end of pattern prematurely"},
      {"[z-a]", "regex parse error:\n    [z-a]\n     ^^^\nerror: invalid character class range"},
      {"\\p{Foo}x", "regex parse error:\n    \\p{Foo}x\n    ^^^^^^^\nerror: unknown Unicode "
                    "class name"},
      {"x**", "regex parse error:\n    x**\n     ^^\nerror: invalid repetition operator (a "
              "repetition cannot be repeated directly)"},
      // Columns count characters, not bytes.
      {"\u00E9\u00E9{2,1}", "regex parse error:\n    \u00E9\u00E9{2,1}\n      ^^^^^\nerror: "
                            "invalid repetition count (at most 1000, minimum not above "
                            "maximum)"},
      // A multi-line pattern is numbered; carets only under the line at fault.
      {"ab\n\\q", "regex parse error:\n    1: ab\n    2: \\q\n       ^^\nerror: "
                  "unrecognized escape sequence"},
      // Invalid UTF-8 is shown as U+FFFD, so the message stays valid UTF-8.
      {"a\xFF", "regex parse error:\n    a\uFFFD\n     ^\nerror: pattern is not valid UTF-8"},
      // The any-byte escape could split a character.
      {"a\\C", "regex parse error:\n    a\\C\n     ^^\nerror: \\C (any single byte) is not "
               "supported: tokens are made of whole characters"},
      {"\\p{L}{1000}\\p{L}{1000}\\p{L}{1000}",
       "Compiled regex exceeds size limit of 8388608 bytes."},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    Result<Tokenizer> tokenizer = Tokenizer::compile(c.pattern);
    const std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(tokenizer.ok()) << c.pattern;
    EXPECT_EQ(tokenizer.error().kind, ErrorKind::kInvalidInput);
    EXPECT_EQ(tokenizer.error().message, c.message) << c.pattern;
    EXPECT_TRUE(is_valid_utf8(tokenizer.error().message));
    EXPECT_EQ(logged, "") << "RE2 must not log for " << c.pattern;
  }
  // Escaped or quoted, a C is an ordinary character.
  EXPECT_EQ(tokens_of("\\\\C", "a\\Cb"), Tokens{"\\c"});
  EXPECT_EQ(tokens_of("\\Qa\\C\\E", "xa\\Cy"), Tokens{"a\\c"});
}

// Invalid UTF-8 bytes match nothing in the default pattern, so they split
// tokens exactly as a space would; tokens stay valid UTF-8.
TEST(TokenizerTest, InvalidUtf8ActsAsSeparator) {
  const std::string_view pieces[] = {"a", "B", "\xC3\xA9", "\xCE\xA3", "-", "'", " ",
                                     "\xFF", "\x80", "\xC3", "\xE2\x82", "\xED\xA0\x80",
                                     "\xF4\x90\x80\x80", "\xC0\xAF", "1"};
  Result<Tokenizer> tokenizer = Tokenizer::compile(kDefaultTokenRegex);
  ASSERT_TRUE(tokenizer.ok());
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  Tokens raw, cleaned;
  for (int round = 0; round < 500; ++round) {
    std::string text;
    for (int i = 0; i < 12; ++i) text += pieces[pick(rng)];
    std::string spaced;
    for (size_t i = 0; i < text.size();) {
      const size_t len = utf8_sequence_length(text, i);
      if (len == 0) {
        spaced += ' ';
        ++i;
      } else {
        spaced.append(text, i, len);
        i += len;
      }
    }
    tokenizer->tokenize(text, raw);
    tokenizer->tokenize(spaced, cleaned);
    ASSERT_EQ(raw, cleaned) << testing::PrintToString(text);
    for (const std::string& token : raw) ASSERT_TRUE(is_valid_utf8(token));
  }
}

std::string icu_lower(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
  std::string out(s.size() * 3 + 1, '\0');
  const int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()),
                                         s.data(), static_cast<int32_t>(s.size()), &status);
  ucasemap_close(map);
  EXPECT_TRUE(U_SUCCESS(status));
  out.resize(static_cast<size_t>(n));
  return out;
}

TEST(ToLowerTest, AsciiFastPathEqualsIcu) {
  std::string all_ascii;
  for (int c = 0; c < 128; ++c) all_ascii += static_cast<char>(c);
  const std::string cases[] = {all_ascii, "", "HELLO", "MiXeD-Case'S", "Z@[`{", "IJ"};
  for (const std::string& s : cases) EXPECT_EQ(to_lower(s), icu_lower(s)) << s;
}

TEST(ToLowerTest, FullMappingTable) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},
      // Final_Sigma sees the ASCII prefix: the string is mapped as a whole.
      {"AB\u03A3", "ab\u03C2"},
      {"\u03A3", "\u03C3"},  // no preceding cased letter: not final
      {"\u03A3\u03A3 \u03A3A", "\u03C3\u03C2 \u03C3a"},
      {"\u0130I", "i\u0307i"},  // root locale: no Turkish dotless i
      {"Stra\u00DFE", "stra\u00DFe"},
      {"\u01C5", "\u01C6"},  // titlecase digraph
      {"AB\xFF" "CD\xC3", "ab\xFF" "cd\xC3"},  // invalid bytes pass through
  };
  std::string reused = "previous contents";
  for (const Case& c : cases) {
    EXPECT_EQ(to_lower(c.in), c.out) << c.in;
    to_lower(c.in, reused);
    EXPECT_EQ(reused, c.out) << c.in;
  }
}

}  // namespace
}  // namespace korrin
