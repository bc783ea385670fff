// Test-only code, linked into korrin_testing.  Covered by
// tests/cpp/random_test.cpp, which reads its reference vectors with it.
#include "testing/json.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace korrin::testing {
namespace {

// Recursive-descent reader over the subset described in json.h. pos_ is the one cursor that every
// helper advances, and each helper reaches its next byte through peek, which skips white space
// first.
class JsonReader {
 public:
  explicit JsonReader(const std::string& text) : text_(text) {}

  // Once a value has been read, only white space may follow it. For example, "1 2" throws
  // "trailing bytes" at the offset of the 2.
  Json parse() {
    Json value = value_();
    skip_space();
    if (pos_ != text_.size()) fail("trailing bytes");
    return value;
  }

 private:
  [[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("bad JSON at byte ") + std::to_string(pos_) + ": " +
                             what);
  }
  void skip_space() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }
  // White space is skipped before the check, so callers compare against the next significant byte.
  // At end of input it throws instead of returning a sentinel.
  char peek() {
    skip_space();
    if (pos_ >= text_.size()) fail("unexpected end");
    return text_[pos_];
  }
  void expect(char c) {
    if (peek() != c) fail("unexpected character");
    ++pos_;
  }
  std::string string_() {
    expect('"');
    // The first quote after the opening one ends the string. A backslash anywhere in the contents
    // throws instead of being decoded.
    const size_t end = text_.find('"', pos_);
    if (end == std::string::npos) fail("unterminated string");
    std::string s = text_.substr(pos_, end - pos_);
    if (s.find('\\') != std::string::npos) fail("escapes are not supported");
    pos_ = end + 1;
    return s;
  }
  Json value_() {
    Json v;
    const char c = peek();
    if (c == '{') {
      v.kind = Json::kObject;
      ++pos_;
      if (peek() == '}') {
        ++pos_;
        return v;
      }
      for (;;) {
        std::string key = string_();
        expect(':');
        // If a key repeats, the last value wins, because map assignment overwrites the earlier
        // one.
        v.members[key] = value_();
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        expect('}');
        return v;
      }
    }
    if (c == '[') {
      v.kind = Json::kArray;
      ++pos_;
      if (peek() == ']') {
        ++pos_;
        return v;
      }
      for (;;) {
        v.items.push_back(value_());
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        expect(']');
        return v;
      }
    }
    if (c == '"') {
      v.kind = Json::kString;
      v.text = string_();
      return v;
    }
    // Any other byte starts a number: the longest run of sign, digit, dot and exponent characters,
    // kept as text. So true, false and null throw "expected a value" here.
    v.kind = Json::kNumber;
    const size_t start = pos_;
    while (pos_ < text_.size() && std::strchr("+-0123456789.eE", text_[pos_]) != nullptr) ++pos_;
    if (pos_ == start) fail("expected a value");
    v.text = text_.substr(start, pos_ - start);
    return v;
  }

  // This is a reference, so the text must outlive the reader. parse_json builds and uses the
  // reader within one expression.
  const std::string& text_;
  size_t pos_ = 0;
};

}  // namespace

Json parse_json(const std::string& text) { return JsonReader(text).parse(); }

Json read_json_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return parse_json(buffer.str());
}

}  // namespace korrin::testing
