// Helpers of the fuzz targets; see checks.h.  Exercised by every fuzz_*.cpp,
// which the test build runs over the seeds in fuzz/corpus/.
#include "checks.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "re2/re2.h"

#if defined(__has_include)
#if __has_include(<sanitizer/common_interface_defs.h>) && \
    (defined(__SANITIZE_ADDRESS__) || defined(KORRIN_LIBFUZZER_BUILD))
#include <sanitizer/common_interface_defs.h>
// Defined only when the sanitizer header exists and the build is under ASan or libFuzzer;
// report_fd then also points sanitizer reports at its copy of standard error.
#define KORRIN_HAVE_SANITIZER_REPORT_FD 1
#endif
#endif

namespace korrin::fuzz {
namespace {

// The input currently being run, borrowed from the caller, not copied. fail() prints from it, so
// the bytes must stay alive until the run returns.
const uint8_t* current_data = nullptr;
size_t current_size = 0;
std::string current_context;

// A copy of the original standard error, where failures are reported even
// while QuietStderr has silenced descriptor 2.
int report_fd() {
  // Made once, on the first call. F_DUPFD_CLOEXEC with a minimum of 3 gives a descriptor other
  // than 0, 1 and 2, so later dup2 calls onto descriptor 2 leave the copy pointing at the original
  // stream.
  static const int fd = [] {
    const int copy = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
#ifdef KORRIN_HAVE_SANITIZER_REPORT_FD
    if (copy >= 0) __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(copy)));
#endif
    // If duplication fails, reports go to descriptor 2 itself, which QuietStderr may have
    // silenced.
    return copy >= 0 ? copy : 2;
  }();
  return fd;
}

void write_all(int fd, std::string_view text) {
  // write may take only part of the text, so the rest is retried. The loop gives up on an error or
  // a zero-byte write, because fail() is about to abort anyway.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void set_current_input(const uint8_t* data, size_t size) {
  // The copy points at whatever descriptor 2 refers to on the first call, so it has to be made
  // before a QuietStderr redirects 2 to /dev/null.
  report_fd();  // take the copy of stderr before anything silences it
  current_data = data;
  current_size = size;
  current_context.clear();
}

void set_context(std::string context) { current_context = std::move(context); }

void fail(std::string_view what) {
  std::string report = "FUZZ CHECK FAILED: " + std::string(what) + "\ninput (" +
                       std::to_string(current_size) + " bytes):";
  static const char kHex[] = "0123456789abcdef";
  // Dumps at most the first 4096 bytes as hex, 32 per line. For example, a 40-byte input prints
  // one line of 32 bytes and one of 8.
  for (size_t i = 0; i < current_size && i < 4096; ++i) {
    report += i % 32 == 0 ? "\n  " : " ";
    report += kHex[current_data[i] >> 4];
    report += kHex[current_data[i] & 15];
  }
  report += "\n";
  if (!current_context.empty()) report += "decoded as: " + current_context + "\n";
  write_all(report_fd(), report);
  std::abort();
}

MemFile::MemFile(std::string_view bytes) {
  // MFD_CLOEXEC keeps the descriptor out of any child process.
  fd_ = ::memfd_create("korrin-fuzz", MFD_CLOEXEC);
  if (fd_ < 0) fail("memfd_create failed");
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) fail("write to memfd failed");
    done += static_cast<size_t>(n);
  }
  // Opening this path gives the loader a new file description starting at offset 0, so the write
  // offset left at the end of the bytes does not matter.
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemFile::~MemFile() { ::close(fd_); }

const std::string& scratch_dir() {
  static const std::string dir = [] {
    std::string pattern =
        (std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") +
        std::string("/korrin-fuzz-XXXXXX");
    // mkdtemp replaces the trailing XXXXXX in place, which is why it gets the string's mutable
    // buffer.
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp failed");
    // atexit takes a plain function pointer, so the lambda cannot capture pattern. The path is
    // kept in a static instead. The error_code form of remove_all keeps a failed cleanup at exit
    // from throwing.
    static std::string to_remove = pattern;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(to_remove, ignored);
    });
    return pattern;
  }();
  return dir;
}

std::string read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open " + path);
  std::string bytes;
  char buffer[8192];
  for (;;) {
    // Reads in 8192-byte chunks until read returns 0, at end of file. A negative return aborts
    // through fail().
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) fail("cannot read " + path);
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

QuietStderr::QuietStderr() {
  report_fd();
  // saved_ keeps the current stream so that the destructor can put it back on descriptor 2.
  saved_ = ::dup(2);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved_ < 0 || null < 0) fail("cannot silence stderr");
  ::dup2(null, 2);
  ::close(null);
}

QuietStderr::~QuietStderr() {
  ::dup2(saved_, 2);
  ::close(saved_);
}

bool valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    size_t length;
    char32_t c;
    if (b0 < 0x80) {
      ++i;
      continue;
    } else if ((b0 & 0xE0) == 0xC0) {
      length = 2;
      c = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      length = 3;
      c = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
      length = 4;
      c = b0 & 0x07;
    } else {
      return false;
    }
    if (i + length > bytes.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto b = static_cast<unsigned char>(bytes[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      c = (c << 6) | (b & 0x3F);
    }
    // The smallest code point each length may encode, indexed by length. For example, C0 80
    // decodes to 0, which is below 0x80, so this overlong form is rejected. ED A0 80 decodes to
    // 0xD800, a surrogate, which is rejected too.
    static const char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kSmallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::vector<char32_t> decode_utf8(std::string_view bytes) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < bytes.size();) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    // These thresholds trust the lead byte without checking it, which is why the input must be
    // valid UTF-8.
    const size_t length = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    // 0x7F >> length gives the lead byte's payload mask: 0x1F, 0x0F and 0x07 for lengths 2, 3 and
    // 4.
    char32_t c = length == 1 ? b0 : b0 & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) c = (c << 6) | (bytes[i + k] & 0x3F);
    out.push_back(c);
    i += length;
  }
  return out;
}

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

namespace {

// Byte length of the UTF-8 sequence that starts with b.
size_t sequence_length(unsigned char b) { return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4; }

}  // namespace

std::string_view trim(std::string_view text) {
  // Walk the characters, remembering where the first and after the last
  // non-White_Space character are.
  size_t begin = std::string_view::npos;
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t length = sequence_length(static_cast<unsigned char>(text[i]));
    // Each character is decoded on its own, from exactly its own bytes. For example, in " ab"
    // followed by U+00A0 (bytes C2 A0), begin becomes 1 and end becomes 3, so the result is "ab".
    const char32_t c = decode_utf8(text.substr(i, length)).front();
    if (!white_space(c)) {
      if (begin == std::string_view::npos) begin = i;
      end = i + length;
    }
    i += length;
  }
  // An empty or all-White_Space text gives an empty view at the start of text.
  if (begin == std::string_view::npos) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

size_t first_white_space(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t length = sequence_length(static_cast<unsigned char>(text[i]));
    // Returns a byte offset, not a character index.
    if (white_space(decode_utf8(text.substr(i, length)).front())) return i;
    i += length;
  }
  return std::string_view::npos;
}

bool costly_pattern(std::string_view pattern, int max_instructions) {
  RE2::Options options;
  // Keeps RE2 from logging patterns it refuses; such patterns then fail probe.ok() and count as
  // not costly.
  options.set_log_errors(false);
  const RE2 probe(pattern, options);
  return probe.ok() && probe.ProgramSize() > max_instructions;
}

void check_error(const Error& error, ErrorKind kind,
                 std::initializer_list<std::string_view> prefixes) {
  // The kind is checked before the message. With an empty prefix list, every error reaches fail().
  FUZZ_CHECK(error.kind == kind, "unexpected error kind for: " + error.message);
  for (std::string_view prefix : prefixes) {
    if (error.message.starts_with(prefix)) return;
  }
  fail("unexpected error message: " + error.message);
}

void check_record_shape(const Corpus& corpus) {
  FUZZ_CHECK(corpus.doc_names.size() == corpus.documents.size(), "doc_names not parallel");
  FUZZ_CHECK(corpus.doc_labels.size() == corpus.documents.size(), "doc_labels not parallel");
  FUZZ_CHECK(corpus.doc_freqs.size() == corpus.vocabulary.size(), "doc_freqs not parallel");
  FUZZ_CHECK(corpus.word_counts.size() == corpus.vocabulary.size(), "word_counts not parallel");
  for (const auto& doc : corpus.documents) {
    for (WordId w : doc) FUZZ_CHECK(w < corpus.num_types(), "word id out of range");
  }
}

void check_text_record(const Corpus& corpus, const LoadOptions& options) {
  check_record_shape(corpus);
  const size_t num_types = corpus.num_types();
  std::vector<uint64_t> doc_freqs(num_types, 0), word_counts(num_types, 0);
  // SIZE_MAX marks a word not yet seen in any document, so a word counts once per document even on
  // its first document, d = 0.
  std::vector<size_t> last_doc(num_types, SIZE_MAX);
  uint64_t next_new = 0;
  for (size_t d = 0; d < corpus.num_docs(); ++d) {
    FUZZ_CHECK(!corpus.documents[d].empty(), "empty document in a text-built record");
    for (WordId w : corpus.documents[d]) {
      // Ids must appear in first-occurrence order. For example, [0, 1, 0, 2] passes, while [0, 2]
      // fails at 2 because next_new is still 1.
      FUZZ_CHECK(w <= next_new, "ids do not follow first occurrence");
      if (w == next_new) ++next_new;
      ++word_counts[w];
      if (last_doc[w] != d) ++doc_freqs[w];
      last_doc[w] = d;
    }
  }
  // Since every id is below num_types, reaching num_types means each vocabulary entry occurred
  // somewhere.
  FUZZ_CHECK(next_new == num_types, "a word that occurs in no document");
  uint64_t total = 0;
  for (size_t w = 0; w < num_types; ++w) {
    FUZZ_CHECK(doc_freqs[w] == corpus.doc_freqs[w], "doc_freqs disagree with documents");
    FUZZ_CHECK(word_counts[w] == corpus.word_counts[w], "word_counts disagree with documents");
    // Only the lower pruning bound, min_doc_freq, and the stopword list are checked here.
    FUZZ_CHECK(corpus.doc_freqs[w] >= options.min_doc_freq, "a word below min_doc_freq survived");
    FUZZ_CHECK(!options.stopwords.contains(corpus.vocabulary[w]), "a stopword survived");
    total += word_counts[w];
  }
  FUZZ_CHECK(total == corpus.total_tokens(), "word_counts do not sum to total_tokens");
  // The set holds views into corpus.vocabulary, so it must not outlive corpus. A smaller set size
  // means some word was repeated.
  std::set<std::string_view> distinct(corpus.vocabulary.begin(), corpus.vocabulary.end());
  FUZZ_CHECK(distinct.size() == num_types, "vocabulary has repeated words");
}

void check_same_record(const Corpus& got, const Corpus& want, std::string_view what) {
  // The arrays are compared in a fixed order, and only the first difference is reported before the
  // abort.
  FUZZ_CHECK(got.vocabulary == want.vocabulary, std::string(what) + ": vocabulary differs");
  FUZZ_CHECK(got.documents == want.documents, std::string(what) + ": documents differ");
  FUZZ_CHECK(got.doc_names == want.doc_names, std::string(what) + ": doc_names differ");
  FUZZ_CHECK(got.doc_labels == want.doc_labels, std::string(what) + ": doc_labels differ");
  FUZZ_CHECK(got.doc_freqs == want.doc_freqs, std::string(what) + ": doc_freqs differ");
  FUZZ_CHECK(got.word_counts == want.word_counts, std::string(what) + ": word_counts differ");
}

}  // namespace korrin::fuzz
