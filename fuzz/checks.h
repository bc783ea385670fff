// Shared helpers of the fuzz targets: input files in memory, a failure report
// that names the broken property and aborts, the invariants of Corpus records,
// and small reference implementations (strict UTF-8, White_Space trimming)
// that the targets compare the core against.
//
// The references are written to be obviously right, not fast: each is a few
// lines that follow the rule they check, independent of the core's own code.
#ifndef KORRIN_FUZZ_CHECKS_H_
#define KORRIN_FUZZ_CHECKS_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "corpus/corpus.h"

namespace korrin::fuzz {

// Prints what broke, and the input that broke it, then aborts: libFuzzer
// keeps the input as a crash artifact, the replay main fails its test.
[[noreturn]] void fail(std::string_view what);

#define FUZZ_CHECK(cond, what)                                                 \
  do {                                                                         \
    if (!(cond)) ::korrin::fuzz::fail(std::string(what) + " [" #cond "]");     \
  } while (0)

// Remembers the current input so that fail() can print it.  Call first thing
// in LLVMFuzzerTestOneInput.
void set_current_input(const uint8_t* data, size_t size);

// A description of what the current input was decoded into (options,
// shapes), printed by fail() after the input.  Reset by set_current_input.
void set_context(std::string context);

// An anonymous in-memory file (memfd) holding given bytes, reachable by
// path through /proc/self/fd, so that the loaders read it with their own
// open(2) and no disk is touched.  Closed on destruction.
class MemFile {
 public:
  explicit MemFile(std::string_view bytes);
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;
  ~MemFile();
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// A private directory for files that must live in a real directory (the
// corpus writer renames a temporary file over its target).  On tmpfs when
// /dev/shm exists.  Created once per process, removed at exit.
const std::string& scratch_dir();

// Reads a whole file; aborts through fail() when it cannot.
std::string read_file(const std::string& path);

// Silences file descriptor 2 for the life of the object (the text loader's
// warning line would otherwise flood the fuzzer's log).  Sanitizer reports
// still reach the original standard error.
class QuietStderr {
 public:
  QuietStderr();
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;
  ~QuietStderr();

 private:
  int saved_ = -1;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view bytes);

// REQUIRES: valid_utf8(bytes).  The code points of bytes.
std::vector<char32_t> decode_utf8(std::string_view bytes);

// The Unicode White_Space property, from the list of its 25 code points.
bool white_space(char32_t c);

// REQUIRES: valid_utf8(text).  text without leading and trailing White_Space.
std::string_view trim(std::string_view text);

// The byte offset of the first White_Space character of valid UTF-8 text, or
// npos.
size_t first_white_space(std::string_view text);

// Whether RE2 accepts pattern with a program of more than max_instructions
// instructions: matching such a program against kilobytes of text can take
// far longer than a fuzz iteration should.  A pattern RE2 refuses is not
// costly (the tokeniser refuses it quickly too).
bool costly_pattern(std::string_view pattern, int max_instructions);

// Checks the error of a failed call: its kind is `kind` and its message
// starts with one of `prefixes`.
void check_error(const Error& error, ErrorKind kind,
                 std::initializer_list<std::string_view> prefixes);

// Invariants every record guarantees: parallel arrays of equal length and
// every word id below num_types.
void check_record_shape(const Corpus& corpus);

// The invariants of a record built by the text pipeline: the above, no empty
// document, ids in first-occurrence order, distinct words, doc_freqs and
// word_counts exact, and every word within the pruning bounds of options.
void check_text_record(const Corpus& corpus, const LoadOptions& options);

// Aborts unless the two records are equal in all six arrays.
void check_same_record(const Corpus& got, const Corpus& want, std::string_view what);

}  // namespace korrin::fuzz

// Defines the libFuzzer entry point of a target whose body is
// korrin::fuzz::run(std::string_view) over the raw input bytes: inputs over
// the target's korrin::fuzz::kMaxInput are dropped, and the input is recorded
// for fail().
#define KORRIN_FUZZ_BYTES_TARGET()                                                \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {       \
    if (size > korrin::fuzz::kMaxInput) return 0;                                 \
    korrin::fuzz::set_current_input(data, size);                                  \
    korrin::fuzz::run(std::string_view(reinterpret_cast<const char*>(data), size)); \
    return 0;                                                                     \
  }

#endif  // KORRIN_FUZZ_CHECKS_H_
