// Covered by tests/cpp/stoplist_test.cpp.
#include "corpus/stoplist.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corpus/line_reader.h"
#include "corpus/lower_case.h"
#include "corpus/unicode_text.h"

namespace korrin {

Result<absl::flat_hash_set<std::string>> load_stoplist(std::string_view path,
                                                       Interrupt interrupt,
                                                       uint64_t max_line_bytes) {
  // An open failure (NUL in path, OS error) is passed on unchanged.
  Result<LineReader> reader = LineReader::open(path, interrupt, max_line_bytes);
  if (!reader.ok()) return std::move(reader).error();
  absl::flat_hash_set<std::string> entries;
  std::string lowered;
  while (true) {
    Result<std::optional<std::string_view>> next = reader->next();
    if (!next.ok()) return std::move(next).error();
    if (!next->has_value()) break;
    // The line is trimmed before it is lower-cased, so "  # note" is still a comment; lowered is
    // one reused buffer, refilled for each line.
    to_lower(trim_white_space(**next), lowered);
    if (lowered.empty() || lowered.front() == '#') continue;
    // insert copies lowered only when the entry is new; a repeated entry changes nothing.
    entries.insert(lowered);
  }
  // Closed only after the reader reports end of input.
  reader->close();
  return entries;
}

}  // namespace korrin
