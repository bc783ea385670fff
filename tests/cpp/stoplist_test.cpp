// load_stoplist: comments, trimming, lower-casing, line endings, duplicates,
// and every error.
#include "corpus/stoplist.h"

#include <sys/stat.h>

#include <chrono>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "testing/blocking_calls.h"
#include "testing/temp_dir.h"

namespace korrin {
namespace {

using Entries = std::set<std::string>;

TEST(StoplistTest, EntriesTable) {
  struct Case {
    const char* what;
    std::string content;
    Entries entries;
  };
  const Case cases[] = {
      {"empty file", "", {}},
      {"only blanks and comments", "# a comment\n\n   \n  # indented comment\n", {}},
      {"case and spaces collapse", "The\nthe\n THE \n", {"the"}},
      {"a later # is part of the entry", "foo # bar\n", {"foo # bar"}},
      {"inner spaces stay", "New York\n", {"new york"}},
      {"CRLF, and a last line without LF", "a\r\nb\r\nc", {"a", "b", "c"}},
      {"tabs and no-break spaces are blank", "\t\t\n\u00A0\u00A0\n\u3000x\u2029\n", {"x"}},
      {"a byte-order mark stays", "\uFEFFword\n", {"\uFEFFword"}},
      {"full lower-case mapping of the whole line", "\u039F\u0394\u039F\u03A3\n\u0130\n",
       {"\u03BF\u03B4\u03BF\u03C2", "i\u0307"}},
  };
  TempDir dir;
  // The counter gives every case a distinct file name, so no case reads a file that an earlier
  // case wrote.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<absl::flat_hash_set<std::string>> set =
        load_stoplist(dir.write("case" + std::to_string(n++), c.content));
    ASSERT_TRUE(set.ok()) << set.error().message;
    // Copying into a std::set makes the comparison independent of the hash set's iteration order.
    EXPECT_EQ(Entries(set->begin(), set->end()), c.entries);
  }
}

// The same 2000 words are written three times, with the middle round upper-cased, so 6000 lines
// must collapse to exactly 2000 lower-case entries.
TEST(StoplistTest, ManyEntriesOnceEach) {
  std::string content;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 2000; ++i) content += (round == 1 ? "W" : "w") + std::to_string(i) + "\n";
  }
  TempDir dir;
  Result<absl::flat_hash_set<std::string>> set = load_stoplist(dir.write("many", content));
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set->size(), 2000u);
  for (int i = 0; i < 2000; ++i) EXPECT_TRUE(set->contains("w" + std::to_string(i)));
}

TEST(StoplistTest, ErrorsTable) {
  TempDir dir;
  const std::string bad = dir.write("bad", "fine\nalso fine\nnot \xC3(\nlast\n");
  struct Case {
    std::string path;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {bad, ErrorKind::kInvalidData, "stream did not contain valid UTF-8"},
      {dir.path() + "/missing", ErrorKind::kIo, "No such file or directory (os error 2)"},
      {dir.path(), ErrorKind::kIo, "Is a directory (os error 21)"},
      {bad + std::string("\0", 1), ErrorKind::kInvalidInput,
       "file name contained an unexpected NUL byte"},
  };
  for (const Case& c : cases) {
    Result<absl::flat_hash_set<std::string>> set = load_stoplist(c.path);
    ASSERT_FALSE(set.ok()) << c.path;
    EXPECT_EQ(set.error().kind, c.kind);
    EXPECT_EQ(set.error().message, c.message);
  }
}

// The loader shares the text loader's line reader: the same line bound and
// the same interruptible wait for a FIFO's writer.
TEST(StoplistTest, LongLinesAndSilentFifos) {
  TempDir dir;
  const std::string long_line = dir.write("long", "the\n" + std::string(17, 'x') + "\n");
  Result<absl::flat_hash_set<std::string>> refused = load_stoplist(long_line, {}, 16);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::kInvalidData);
  EXPECT_EQ(refused.error().message,
            long_line + ": line 2 is longer than 16 bytes, the memory limit");

  // Opening a FIFO with no writer blocks. The loader asks the interrupt while it waits, and the
  // interrupt answers true on the second ask, so exactly two asks are expected.
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  CountingInterrupt interrupt(/*answer_true_from=*/2);
  // This starts as an ok empty set, so a call that never assigns it fails the ASSERT_FALSE below.
  Result<absl::flat_hash_set<std::string>> waited = absl::flat_hash_set<std::string>{};
  // If the load is still blocked after 10 seconds, a writer is opened and closed to release it,
  // and the test fails instead of hanging.
  finishes_within(
      std::chrono::seconds(10), [&] { waited = load_stoplist(fifo, interrupt.get()); },
      [&] { open_and_close_writer(fifo); });
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().kind, ErrorKind::kInterrupted);
  EXPECT_EQ(interrupt.calls(), 2);
}

}  // namespace
}  // namespace korrin
