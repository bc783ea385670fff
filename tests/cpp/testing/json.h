// Test-only helper: a minimal JSON reader for the reference vector files in
// tests/cpp/data/vectors/.
//
// It reads objects, arrays, strings without escapes, and numbers, which it
// keeps as their text so that a test can convert each to the exact type it
// checks (a 64-bit integer, a hexadecimal bit pattern, a double) without a
// detour through double.  true, false and null are not needed and not read.
// Malformed input throws std::runtime_error naming the byte offset: a broken
// vector file is a broken test, not a case to handle.
#ifndef KORRIN_TESTS_CPP_TESTING_JSON_H_
#define KORRIN_TESTS_CPP_TESTING_JSON_H_

#include <map>
#include <string>
#include <vector>

namespace korrin::testing {

struct Json {
  enum Kind { kObject, kArray, kString, kNumber } kind = kString;
  std::string text;                     // string contents or number text
  std::vector<Json> items;              // array elements
  std::map<std::string, Json> members;  // object members

  // The member named key.  Throws std::out_of_range when there is none.
  const Json& operator[](const std::string& key) const { return members.at(key); }
};

// Parses a whole JSON document.  Throws std::runtime_error when text is not
// one value (surrounded by white space only) of the subset above.
Json parse_json(const std::string& text);

// Reads and parses the file at path.  Throws std::runtime_error when it
// cannot be read or parsed.
Json read_json_file(const std::string& path);

}  // namespace korrin::testing

#endif  // KORRIN_TESTS_CPP_TESTING_JSON_H_
