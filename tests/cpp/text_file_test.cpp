// load_text_file: both layouts, trimming, line endings, buffer boundaries,
// the skipped-lines warning on fd 2, every error, and that the file is
// closed on every path.
#include "corpus/text_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corpus/corpus.h"
#include "testing/blocking_calls.h"
#include "testing/temp_dir.h"

namespace korrin {
namespace {

using Strings = std::vector<std::string>;

// Counts the entries of /proc/self/fd, which also lists "." and ".." and the descriptor opendir
// itself holds; those extras are the same on every call, so only the difference between two counts
// means something.
size_t open_descriptors() {
  size_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

// With id_field, the first White_Space-separated word of each line becomes the document name and
// the rest of the line is the text.
LoadOptions plain(bool id_field = false) {
  LoadOptions options;
  options.format = PlainText{id_field};
  return options;
}

// Column numbers are zero-based, so tsv(0, std::nullopt, 1) reads the name from the first column
// and the text from the second; the same column may serve as both name and text.
LoadOptions tsv(uint64_t id, std::optional<uint64_t> label, uint64_t text) {
  LoadOptions options;
  options.format = Tsv{id, label, text};
  return options;
}

// Maps ids back through the vocabulary, so expectations can be written as words, whatever ids the
// loader assigns.
std::vector<Strings> documents_as_words(const Corpus& corpus) {
  std::vector<Strings> out;
  for (const auto& doc : corpus.documents) {
    Strings words;
    for (const WordId id : doc) words.push_back(corpus.vocabulary[id]);
    out.push_back(words);
  }
  return out;
}

// Each case loads its own file with stderr captured and compares names, labels, word lists and the
// exact warning, where an empty string means no output at all.
TEST(TextFileTest, LayoutsTable) {
  struct Case {
    const char* what;
    std::string content;
    LoadOptions options;
    Strings names;
    Strings labels;
    std::vector<Strings> documents;
    std::string warning;
  };
  const std::string straddling = std::string(8191, 'x') + "\u00E9 word\n";
  // The exact stderr text expected when one non-blank line has too few columns.
  const std::string skipped_1 = "Warning: skipped 1 lines with too few columns\n";
  // Default names are "doc_" plus the zero-based line index, so a blank line leaves a gap. A line
  // with more columns than needed is kept, one with fewer is skipped and counted, and a blank line
  // is neither.
  const Case cases[] = {
      {"blank line leaves a gap in names", "Hello world\n\nfoo bar baz\n", plain(),
       {"doc_0", "doc_2"}, {"", ""}, {{"hello", "world"}, {"foo", "bar", "baz"}}, ""},
      {"CRLF and a last line without LF", "Hello world\r\n\r\nfoo bar baz\r\nend it",
       plain(), {"doc_0", "doc_2", "doc_3"}, {"", "", ""},
       {{"hello", "world"}, {"foo", "bar", "baz"}, {"end", "it"}}, ""},
      {"White_Space trimming, not only ASCII",
       "\u3000\u00A0 ab cd\u2028\t\n\u205F\u200A\u0085\n", plain(), {"doc_0"}, {""},
       {{"ab", "cd"}}, ""},
      {"id_field: name, then trimmed text; a single word is text",
       "D17  some text here\nlonely\n", plain(true), {"D17", "doc_1"}, {"", ""},
       {{"some", "text", "here"}, {"lonely"}}, ""},
      {"id_field: any White_Space separates the name", " D1\u3000alpha beta \n",
       plain(true), {"D1"}, {""}, {{"alpha", "beta"}}, ""},
      {"a byte-order mark is not white space", "\uFEFFA1 text\n", plain(true),
       {"\uFEFFA1"}, {""}, {{"text"}}, ""},
      {"tsv defaults", "d1\tthe text\n", tsv(0, std::nullopt, 1), {"d1"}, {""},
       {{"the", "text"}}, ""},
      {"tsv with labels, trimmed name and label", " d1 \t sports \tthe text\n",
       tsv(0, 1, 2), {"d1"}, {"sports"}, {{"the", "text"}}, ""},
      {"too few columns are skipped and counted", "only-one-column\nx\tyy zz\n",
       tsv(0, std::nullopt, 1), {"x"}, {""}, {{"yy", "zz"}}, skipped_1},
      {"trimming drops a leading empty column", "\tlabel\ttext\n", tsv(0, 1, 2), {}, {},
       {}, skipped_1},
      {"blank lines are not counted as skipped", "\t \u3000\n\n", tsv(0, 1, 2), {}, {},
       {}, ""},
      {"empty and extra fields", "a\t\tcc dd\textra\nn\tsame one\n",
       tsv(0, 1, 2), {"a"}, {""}, {{"cc", "dd"}}, skipped_1},
      {"the same column as name and text", "x\tword here\n", tsv(1, std::nullopt, 1),
       {"word here"}, {""}, {{"word", "here"}}, ""},
      {"a character split across two buffer fills", straddling, plain(), {"doc_0"}, {""},
       {{std::string(8191, 'x') + "\u00E9", "word"}}, ""},
      {"empty file", "", plain(), {}, {}, {}, ""},
  };
  TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh file name per case keeps one case from reading another's content.
    const std::string path = dir.write("case" + std::to_string(n++), c.content);
    testing::internal::CaptureStderr();
    Result<Corpus> corpus = load_text_file(path, c.options);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
    // An ASSERT inside the loop returns from the test, so the cases after a failed load are not
    // run.
    ASSERT_TRUE(corpus.ok()) << corpus.error().message;
    EXPECT_EQ(corpus->doc_names, c.names);
    EXPECT_EQ(corpus->doc_labels, c.labels);
    EXPECT_EQ(documents_as_words(*corpus), c.documents);
  }
}

// Lines far longer than the buffer: words cut by buffer boundaries are
// whole again, and pruning and stopwords apply as for strings.
TEST(TextFileTest, LongLinesAndPipelineOptions) {
  std::string content;
  // 5000 copies of this 6-byte word make 30000 bytes, and since 8192 = 6 * 1365 + 2, the first
  // buffer boundary falls two bytes into a word.
  for (int i = 0; i < 5000; ++i) content += "abcde ";  // 6 bytes: 8192 cuts a word
  // Docs 1 and 2 are "the abcde" and "the fin". After dropping "the", "abcde" is in docs 0 and 1
  // but "fin" only in doc 2, so min_doc_freq 2 prunes "fin" and leaves 5000 + 1 = 5001 "abcde"
  // tokens.
  content += "\r\nthe abcde\nthe fin\n";
  TempDir dir;
  const std::string path = dir.write("long", content);
  LoadOptions options = plain();
  options.stopwords = {"the"};
  options.min_doc_freq = 2;
  Result<Corpus> corpus = load_text_file(path, options);
  ASSERT_TRUE(corpus.ok());
  EXPECT_EQ(corpus->vocabulary, Strings{"abcde"});
  EXPECT_EQ(corpus->word_counts, std::vector<Count>{5001});
  // The third line, left with no words, is expected to produce no document.
  EXPECT_EQ(corpus->doc_names, (Strings{"doc_0", "doc_1"}));
}

TEST(TextFileTest, ErrorsTable) {
  TempDir dir;
  // Under tsv, the one-column first line would be skipped, and the third line holds the invalid
  // byte 0xFF.
  const std::string bad_utf8 = dir.write("bad", "one\nx\ty\nbad \xFF line\nz\tw\n");
  const std::string missing = dir.path() + "/missing";
  LoadOptions bad_pattern = plain();
  // An unclosed group, so compiling the pattern fails.
  bad_pattern.token_regex = "(";
  struct Case {
    const char* what;
    std::string path;
    LoadOptions options;
    ErrorKind kind;
    std::string message;
  };
  // std::string("\0x", 2) keeps the NUL, which a plain literal would end at; the last case's
  // missing path still yields the regex error, so the pattern is compiled before the file is
  // opened.
  const Case cases[] = {
      // The skipped first line must not produce a warning: reading failed.
      {"invalid UTF-8 on line 3", bad_utf8, tsv(0, std::nullopt, 1), ErrorKind::kInvalidData,
       "stream did not contain valid UTF-8"},
      {"missing file", missing, plain(), ErrorKind::kIo,
       "No such file or directory (os error 2)"},
      {"a directory", dir.path(), plain(), ErrorKind::kIo, "Is a directory (os error 21)"},
      {"NUL in the path", bad_utf8 + std::string("\0x", 2), plain(),
       ErrorKind::kInvalidInput, "file name contained an unexpected NUL byte"},
      {"pattern checked before the file", missing, bad_pattern, ErrorKind::kInvalidInput,
       "regex parse error:\n    (\n    ^\nerror: unclosed group"},
  };
  // One baseline for all cases: every failing load, including the one that read two lines before
  // meeting invalid UTF-8, must bring the count back to it.
  const size_t descriptors = open_descriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStderr();
    Result<Corpus> corpus = load_text_file(c.path, c.options);
    // Failures print nothing, so the line skipped in bad_utf8 before the failure gives no warning.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(corpus.ok());
    EXPECT_EQ(corpus.error().kind, c.kind);
    EXPECT_EQ(corpus.error().message, c.message);
    EXPECT_EQ(open_descriptors(), descriptors) << "a descriptor was left open";
  }
}

TEST(TextFileTest, LinesLongerThanTheLimitAreRefused) {
  TempDir dir;
  // A 16-byte line with a limit of 16 is accepted, so the limit is inclusive; 17 bytes is refused.
  const std::string x16(16, 'x');
  struct Case {
    const char* what;
    std::string path;  // a file in dir, or a device
    uint64_t limit;
    int line;  // the line refused, counted from 1; 0: the load succeeds
  };
  // The "long" file's 50000-byte line spans several 8192-byte fills, and /dev/zero yields NUL
  // bytes with no line feed, so its first line reaches the limit.
  const Case cases[] = {
      {"lines of exactly the limit are read", dir.write("at", x16 + "\n" + x16), 16, 0},
      {"blank lines count in the line number",
       dir.write("third", x16 + "\n\n" + x16 + "x\nshort\n"), 16, 3},
      {"a last line without a line feed", dir.write("last", "ok\n" + x16 + "x"), 16, 2},
      {"a line gathered across buffer fills",
       dir.write("long", "ok\n" + std::string(50000, 'y') + "\nok\n"), 40000, 2},
      // A device without line feeds would otherwise be read until memory ran out.
      {"/dev/zero", "/dev/zero", 1 << 20, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The third argument is the interrupt, left empty here, and the fourth is the line limit in
    // bytes.
    Result<Corpus> corpus = load_text_file(c.path, plain(), {}, c.limit);
    // Only the "at" file succeeds; its two lines, the last without a line feed, give two
    // documents.
    if (c.line == 0) {
      ASSERT_TRUE(corpus.ok()) << corpus.error().message;
      EXPECT_EQ(corpus->doc_names, (Strings{"doc_0", "doc_1"}));
      continue;
    }
    ASSERT_FALSE(corpus.ok());
    EXPECT_EQ(corpus.error().kind, ErrorKind::kInvalidData);
    EXPECT_EQ(corpus.error().message, c.path + ": line " + std::to_string(c.line) +
                                          " is longer than " + std::to_string(c.limit) +
                                          " bytes, the memory limit");
  }
}

// A FIFO nobody opens, and a FIFO fed without end: only the interrupt can
// stop these loads.  The writer of the endless FIFO stops when told to (the
// rescue) or when the reader has gone.
TEST(TextFileTest, LoadsFromFifosStopWhenInterrupted) {
  ::signal(SIGPIPE, SIG_IGN);  // the endless writer outlives its reader
  TempDir dir;
  const std::string silent = dir.file("silent");
  const std::string endless = dir.file("endless");
  // Opening a FIFO for reading blocks until a writer opens it, and the silent one never gets a
  // writer from the test itself.
  ASSERT_EQ(::mkfifo(silent.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(endless.c_str(), 0600), 0);
  std::atomic<bool> stop_feeding{false};
  // The feeder's open blocks until the load opens the endless FIFO for reading.
  std::thread feeder([&] {
    const int fd = ::open(endless.c_str(), O_WRONLY | O_CLOEXEC);
    std::string lines;
    while (lines.size() < 65536) lines += "alpha beta gamma\n";
    // Stops when told to, or when write fails once the reader has closed; with SIGPIPE ignored,
    // that failure is a -1 return instead of a signal.
    while (!stop_feeding && ::write(fd, lines.data(), lines.size()) > 0) {
    }
    ::close(fd);
  });
  struct Case {
    const char* what;
    std::string path;
    // For the silent FIFO, opening and closing a writer lets a reader blocked in open go on and
    // then see end of file.
    std::function<void()> rescue;
  };
  const Case cases[] = {
      {"nobody writes", silent, [&] { open_and_close_writer(silent); }},
      {"fed forever", endless, [&] { stop_feeding = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The interrupt answers true from its third call, and calls() must be exactly 3, so the load
    // polls it while blocked and stops at the first true.
    CountingInterrupt interrupt(/*answer_true_from=*/3);
    // Starts as an error of another kind, so a load that never assigns the result fails the kind
    // check.
    Result<Corpus> corpus = Error{ErrorKind::kIo, "not run"};
    testing::internal::CaptureStderr();
    finishes_within(
        std::chrono::seconds(20),
        [&] { corpus = load_text_file(c.path, tsv(0, std::nullopt, 1), interrupt.get()); },
        c.rescue);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // no warning when stopped
    ASSERT_FALSE(corpus.ok());
    EXPECT_EQ(corpus.error().kind, ErrorKind::kInterrupted);
    EXPECT_EQ(corpus.error().message, "interrupted");
    EXPECT_EQ(interrupt.calls(), 3);
  }
  // Set again in case the rescue did not run; the join is required, since destroying a joinable
  // std::thread calls std::terminate.
  stop_feeding = true;
  feeder.join();
}

}  // namespace
}  // namespace korrin
