// Fuzz target for the stopword loader (load_stoplist).
//
// The input is the file.  A file that is not strict UTF-8 must fail with
// "stream did not contain valid UTF-8" and nothing else may fail.  A loaded
// set must equal the set a plain reading of the rules gives: lines split at
// LF, each trimmed of White_Space, lower-cased, empty lines and lines that
// start with "#" skipped.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_set.h"
#include "checks.h"
#include "corpus/lower_case.h"
#include "corpus/stoplist.h"

namespace korrin::fuzz {
namespace {

constexpr size_t kMaxInput = 1 << 14;

void run(std::string_view bytes) {
  MemFile file(bytes);
  Result<absl::flat_hash_set<std::string>> loaded = load_stoplist(file.path());
  if (!valid_utf8(bytes)) {
    FUZZ_CHECK(!loaded.ok(), "invalid UTF-8 was accepted");
    FUZZ_CHECK(loaded.error().kind == ErrorKind::kInvalidData &&
                   loaded.error().message == "stream did not contain valid UTF-8",
               "wrong error for invalid UTF-8: " + loaded.error().message);
    return;
  }
  FUZZ_CHECK(loaded.ok(), "a valid file failed: " + loaded.error().message);

  absl::flat_hash_set<std::string> expected;
  for (size_t start = 0; start < bytes.size();) {
    size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    const std::string entry = to_lower(trim(bytes.substr(start, end - start)));
    if (!entry.empty() && entry[0] != '#') expected.insert(entry);
    start = end + 1;
  }
  FUZZ_CHECK(*loaded == expected, "the set differs from the plain reading of the file");
  for (const std::string& entry : *loaded) {
    FUZZ_CHECK(entry.find('\n') == std::string::npos, "an entry holds a line feed");
  }
}

}  // namespace
}  // namespace korrin::fuzz

KORRIN_FUZZ_BYTES_TARGET()
