// Covered by tests/cpp/corpus_file_test.cpp.
#include "corpus/corpus_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "unicode/uchar.h"
#include "unicode/utf8.h"

#include "base/file_descriptor.h"

namespace korrin {
namespace {

constexpr uint64_t kMaxU32 = std::numeric_limits<uint32_t>::max();
constexpr size_t kMaxStringBytes = std::numeric_limits<uint16_t>::max();

// Smallest encodings of the records, used to bound reservations by the bytes
// left in the file: a word is a length, two counts; a document two lengths
// and a token count; a token one u32.
constexpr uint64_t kMinWordRecordBytes = 2 + 4 + 4;
constexpr uint64_t kMinDocRecordBytes = 2 + 2 + 4;
constexpr uint64_t kTokenBytes = sizeof(WordId);
// Elements reserved up front when the file's size is unknown (a pipe); the
// arrays then grow with the bytes actually read.
constexpr uint64_t kUnknownSizeReservation = 4096;
// Word ids of one document are read in slices of this many, so a damaged
// token count costs memory only as fast as real bytes arrive.
constexpr size_t kTokenSlice = size_t{1} << 16;

Error eof_error() {
  return Error{ErrorKind::kInvalidData, "failed to fill whole buffer"};
}

// ---- UTF-8 ------------------------------------------------------------------

// Outcome of validating a byte string as UTF-8.  error_len is 0 for valid
// text, -1 when the text ends inside a sequence that was valid so far, and
// otherwise the length (1 to 3) of the invalid sequence at valid_up_to: the
// longest prefix of it that could start a well-formed character.
struct Utf8Check {
  size_t valid_up_to;
  int error_len;
};

bool is_continuation(int byte) { return (byte & 0xC0) == 0x80; }

Utf8Check check_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char lead = p[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    const size_t start = i;
    auto byte_at = [&](size_t k) -> int {
      return start + k < n ? p[start + k] : -1;
    };
    int width = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
    }
    if (width == 0) return {start, 1};
    const int b1 = byte_at(1);
    if (b1 < 0) return {start, -1};
    // The second byte's range excludes overlong forms (E0, F0), surrogates
    // (ED) and code points above U+10FFFF (F4).
    bool second_ok;
    if (lead == 0xE0) {
      second_ok = b1 >= 0xA0 && b1 <= 0xBF;
    } else if (lead == 0xED) {
      second_ok = b1 >= 0x80 && b1 <= 0x9F;
    } else if (lead == 0xF0) {
      second_ok = b1 >= 0x90 && b1 <= 0xBF;
    } else if (lead == 0xF4) {
      second_ok = b1 >= 0x80 && b1 <= 0x8F;
    } else {
      second_ok = is_continuation(b1);
    }
    if (!second_ok) return {start, 1};
    if (width > 2) {
      const int b2 = byte_at(2);
      if (b2 < 0) return {start, -1};
      if (!is_continuation(b2)) return {start, 2};
    }
    if (width > 3) {
      const int b3 = byte_at(3);
      if (b3 < 0) return {start, -1};
      if (!is_continuation(b3)) return {start, 3};
    }
    i = start + width;
  }
  return {n, 0};
}

// ---- Quoting text inside messages --------------------------------------------

bool is_printable(UChar32 c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_code_point_escape(std::string& out, UChar32 c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u{";
  bool started = false;
  for (int shift = 20; shift >= 0; shift -= 4) {
    const int digit = (c >> shift) & 0xF;
    if (digit != 0 || started || shift == 0) {
      out += kHex[digit];
      started = true;
    }
  }
  out += '}';
}

// Writes valid UTF-8 `text` between double quotes with the escapes users see
// in our messages: \\ \" \0 \t \r \n, \u{hex} for any other character that is
// not printable or that would attach itself to the preceding character (a
// combining mark), everything else as itself.
// REQUIRES: check_utf8(text).error_len == 0.
std::string quote(std::string_view text) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    switch (c) {
      case '\0': out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (c < 0 || u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) ||
        !is_printable(c)) {
      append_code_point_escape(out, c < 0 ? 0xFFFD : c);
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

Error format_error(const char (&magic)[4]) {
  const std::string_view got(magic, 4);
  const std::string shown = check_utf8(got).error_len == 0 ? quote(got) : quote("?");
  return Error{ErrorKind::kInvalidData,
               "unrecognised corpus format (got " + shown + ", expected " +
                   quote(kCorpusFileMagic) +
                   "). Re-run preprocess to regenerate the corpus file."};
}

// ---- Buffered writing --------------------------------------------------------

// Writes through an 8192-byte buffer.  A write that does not fit into the free
// space first writes the buffer out; a run of at least the buffer's size then
// goes straight to the descriptor.
class BufferedWriter {
 public:
  explicit BufferedWriter(int fd)
      : fd_(fd),
        buffer_(std::make_unique_for_overwrite<char[]>(kCorpusFileBufferSize)) {}

  Result<void> write(const void* data, size_t n) {
    if (n == 0) return {};  // an empty string or document: nothing to copy
    if (len_ + n > kCorpusFileBufferSize) KORRIN_RETURN_IF_ERROR(flush());
    if (n >= kCorpusFileBufferSize) {
      return write_direct(static_cast<const char*>(data), n);
    }
    std::memcpy(buffer_.get() + len_, data, n);
    len_ += n;
    return {};
  }

  Result<void> write_u16(uint16_t v) {
    const unsigned char bytes[2] = {static_cast<unsigned char>(v),
                                    static_cast<unsigned char>(v >> 8)};
    return write(bytes, sizeof bytes);
  }

  Result<void> write_u32(uint32_t v) {
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
        static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    return write(bytes, sizeof bytes);
  }

  // Writes out the bytes held in the buffer.
  Result<void> flush() {
    size_t done = 0;
    while (done < len_) {
      const ssize_t r = ::write(fd_, buffer_.get() + done, len_ - done);
      if (r < 0) {
        if (errno == EINTR) continue;
        return os_error(errno);
      }
      if (r == 0) {
        return Error{ErrorKind::kIo, "failed to write the buffered data"};
      }
      done += static_cast<size_t>(r);
    }
    len_ = 0;
    return {};
  }

 private:
  Result<void> write_direct(const char* data, size_t n) {
    while (n > 0) {
      const size_t chunk = std::min<size_t>(n, size_t{1} << 30);
      const ssize_t r = ::write(fd_, data, chunk);
      if (r < 0) {
        if (errno == EINTR) continue;
        return os_error(errno);
      }
      if (r == 0) return Error{ErrorKind::kIo, "failed to write whole buffer"};
      data += r;
      n -= static_cast<size_t>(r);
    }
    return {};
  }

  int fd_;
  std::unique_ptr<char[]> buffer_;
  size_t len_ = 0;
};

Result<void> write_string(BufferedWriter& out, const std::string& s) {
  KORRIN_RETURN_IF_ERROR(out.write_u16(static_cast<uint16_t>(s.size())));
  return out.write(s.data(), s.size());
}

Result<void> write_word_ids(BufferedWriter& out, const std::vector<WordId>& ids) {
  if constexpr (std::endian::native == std::endian::little) {
    return out.write(ids.data(), ids.size() * sizeof(WordId));
  } else {
    for (const WordId id : ids) KORRIN_RETURN_IF_ERROR(out.write_u32(id));
    return {};
  }
}

// Writes every record and the buffer's last bytes.
Result<void> write_corpus(int fd, const Corpus& corpus) {
  BufferedWriter out(fd);
  KORRIN_RETURN_IF_ERROR(out.write(kCorpusFileMagic.data(), kCorpusFileMagic.size()));
  KORRIN_RETURN_IF_ERROR(out.write_u32(static_cast<uint32_t>(corpus.num_types())));
  KORRIN_RETURN_IF_ERROR(out.write_u32(static_cast<uint32_t>(corpus.num_docs())));
  for (size_t i = 0; i < corpus.num_types(); ++i) {
    KORRIN_RETURN_IF_ERROR(write_string(out, corpus.vocabulary[i]));
    KORRIN_RETURN_IF_ERROR(out.write_u32(corpus.doc_freqs[i]));
    KORRIN_RETURN_IF_ERROR(out.write_u32(corpus.word_counts[i]));
  }
  for (size_t d = 0; d < corpus.num_docs(); ++d) {
    KORRIN_RETURN_IF_ERROR(write_string(out, corpus.doc_names[d]));
    KORRIN_RETURN_IF_ERROR(write_string(out, corpus.doc_labels[d]));
    const std::vector<WordId>& ids = corpus.documents[d];
    KORRIN_RETURN_IF_ERROR(out.write_u32(static_cast<uint32_t>(ids.size())));
    KORRIN_RETURN_IF_ERROR(write_word_ids(out, ids));
  }
  return out.flush();
}

// Refuses, before anything is written, a record the layout cannot represent:
// storing a shortened length or count would make the file load wrongly.
Result<void> check_representable(const Corpus& corpus) {
  KORRIN_CHECK(corpus.doc_freqs.size() == corpus.num_types() &&
               corpus.word_counts.size() == corpus.num_types() &&
               corpus.doc_names.size() == corpus.num_docs() &&
               corpus.doc_labels.size() == corpus.num_docs());
  auto refuse = [](std::string what) {
    return Error{ErrorKind::kInvalidInput, "cannot save corpus: " + std::move(what)};
  };
  auto too_long = [&](std::string_view what, size_t index, size_t bytes) {
    return refuse(std::string(what) + " " + std::to_string(index) + " is " +
                  std::to_string(bytes) +
                  " bytes long, more than the 65535 bytes a corpus file can store");
  };
  if (corpus.num_types() > kMaxU32) {
    return refuse("it has " + std::to_string(corpus.num_types()) +
                  " word types, more than the 4294967295 a corpus file can store");
  }
  if (corpus.num_docs() > kMaxU32) {
    return refuse("it has " + std::to_string(corpus.num_docs()) +
                  " documents, more than the 4294967295 a corpus file can store");
  }
  for (size_t i = 0; i < corpus.num_types(); ++i) {
    if (corpus.vocabulary[i].size() > kMaxStringBytes) {
      return too_long("word", i, corpus.vocabulary[i].size());
    }
  }
  for (size_t d = 0; d < corpus.num_docs(); ++d) {
    if (corpus.doc_names[d].size() > kMaxStringBytes) {
      return too_long("the name of document", d, corpus.doc_names[d].size());
    }
    if (corpus.doc_labels[d].size() > kMaxStringBytes) {
      return too_long("the label of document", d, corpus.doc_labels[d].size());
    }
    if (corpus.documents[d].size() > kMaxU32) {
      return refuse("document " + std::to_string(d) + " has " +
                    std::to_string(corpus.documents[d].size()) +
                    " tokens, more than the 4294967295 a corpus file can store");
    }
  }
  return {};
}

// ---- Where a save writes ------------------------------------------------------

// The file a save through `path` reaches: symbolic links are followed to
// their final target, whose status is recorded when it exists.
struct SaveTarget {
  std::string path;
  bool exists = false;
  struct stat status {};
};

Result<SaveTarget> resolve_save_target(std::string path) {
  // The kernel's own limit on links followed in one lookup.
  constexpr int kMaxLinkHops = 40;
  SaveTarget target;
  for (int hops = 0;; ++hops) {
    if (::lstat(path.c_str(), &target.status) != 0) {
      if (errno != ENOENT) return os_error(errno);
      target.path = std::move(path);
      target.exists = false;
      return target;
    }
    if (!S_ISLNK(target.status.st_mode)) {
      target.path = std::move(path);
      target.exists = true;
      return target;
    }
    if (hops == kMaxLinkHops) return os_error(ELOOP);
    std::string link(static_cast<size_t>(target.status.st_size) + 1, '\0');
    ssize_t len;
    while (true) {
      len = ::readlink(path.c_str(), link.data(), link.size());
      if (len < 0) return os_error(errno);
      if (static_cast<size_t>(len) < link.size()) break;
      link.resize(link.size() * 2);  // the link grew since lstat
    }
    link.resize(static_cast<size_t>(len));
    if (link.starts_with('/')) {
      path = std::move(link);
    } else {
      const size_t slash = path.rfind('/');
      path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + link;
    }
  }
}

// Creates a temporary file beside `target` with O_EXCL and a fresh name,
// storing the name in `*name`.  `mode` is passed to open(2), so the umask
// applies to it.  On failure returns an invalid descriptor and sets `*err`.
FileDescriptor create_temp_beside(const std::string& target, mode_t mode,
                                  std::string* name, int* err) {
  static std::atomic<uint64_t> counter{0};
  const size_t slash = target.rfind('/');
  const std::string dir =
      slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  // Leave room below NAME_MAX (255) for the prefix and suffix.
  const std::string base = target.substr(dir.size()).substr(0, 180);
  *err = EEXIST;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const uint64_t stamp = static_cast<uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    *name = dir + "." + base + ".korrin-" + std::to_string(::getpid()) + "-" +
            std::to_string(counter.fetch_add(1)) + "-" +
            std::to_string(stamp % 1000000007) + ".tmp";
    const int fd = open_retrying(name->c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return FileDescriptor(fd);
    *err = errno;
    if (*err != EEXIST) break;
  }
  return FileDescriptor();
}

// Opens `path` itself for writing, truncating it: used for targets that are
// not regular files and where no temporary file can be made.
Result<void> save_in_place(const Corpus& corpus, const std::string& path) {
  FileDescriptor fd(open_retrying(path.c_str(),
                                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return os_error(errno);
  KORRIN_RETURN_IF_ERROR(write_corpus(fd.get(), corpus));
  return fd.close();
}

// Removes the temporary file unless the save succeeded.
class TempFileCleanup {
 public:
  explicit TempFileCleanup(std::string path) : path_(std::move(path)) {}
  TempFileCleanup(const TempFileCleanup&) = delete;
  TempFileCleanup& operator=(const TempFileCleanup&) = delete;
  ~TempFileCleanup() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  void release() { path_.clear(); }

 private:
  std::string path_;
};

void sync_directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  FileDescriptor fd(open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  // Best effort: the rename has happened; a directory that cannot be synced
  // does not make the save fail.
  if (fd.get() >= 0) ::fsync(fd.get());
}

}  // namespace

// ---- CorpusReader ---------------------------------------------------------------

CorpusReader::CorpusReader(FileDescriptor fd, std::optional<uint64_t> file_size)
    : fd_(std::move(fd)),
      buffer_(std::make_unique_for_overwrite<char[]>(kCorpusFileBufferSize)),
      file_size_(file_size) {}

Result<CorpusReader> CorpusReader::open(std::string_view path) {
  Result<FileDescriptor> fd = open_for_reading(path);
  if (!fd.ok()) return std::move(fd).error();
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return os_error(errno);
  std::optional<uint64_t> size;
  if (S_ISREG(st.st_mode)) size = static_cast<uint64_t>(st.st_size);
  return CorpusReader(std::move(*fd), size);
}

Result<void> CorpusReader::read_exact(void* out, size_t n) {
  char* dst = static_cast<char*>(out);
  const size_t held = end_ - begin_;
  if (held >= n) {
    if (n > 0) std::memcpy(dst, buffer_.get() + begin_, n);
    begin_ += n;
    return {};
  }
  if (held > 0) std::memcpy(dst, buffer_.get() + begin_, held);
  dst += held;
  n -= held;
  begin_ = end_ = 0;
  while (n > 0) {
    // A request at least as large as the buffer bypasses it.
    const bool direct = n >= kCorpusFileBufferSize;
    char* target = direct ? dst : buffer_.get();
    const size_t want = direct ? std::min<size_t>(n, size_t{1} << 30) : kCorpusFileBufferSize;
    const ssize_t r = ::read(fd_.get(), target, want);
    if (r < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (r == 0) return eof_error();
    const size_t got = static_cast<size_t>(r);
    file_offset_ += got;
    if (direct) {
      dst += got;
      n -= got;
    } else {
      const size_t take = std::min(n, got);
      std::memcpy(dst, buffer_.get(), take);
      dst += take;
      n -= take;
      begin_ = take;
      end_ = got;
    }
  }
  return {};
}

Result<uint32_t> CorpusReader::read_u32() {
  unsigned char b[4];
  KORRIN_RETURN_IF_ERROR(read_exact(b, sizeof b));
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

std::optional<uint64_t> CorpusReader::bytes_remaining() const {
  if (!file_size_) return std::nullopt;
  const uint64_t position = file_offset_ - (end_ - begin_);
  return *file_size_ > position ? *file_size_ - position : 0;
}

// ---- read_str, load_corpus ----------------------------------------------------

Result<std::string> read_str(CorpusReader& reader) {
  unsigned char len_bytes[2];
  KORRIN_RETURN_IF_ERROR(reader.read_exact(len_bytes, sizeof len_bytes));
  const size_t len = static_cast<size_t>(len_bytes[0]) | static_cast<size_t>(len_bytes[1]) << 8;
  std::string s;
  if (len == 0) return s;
  s.resize(len);
  KORRIN_RETURN_IF_ERROR(reader.read_exact(s.data(), len));
  const Utf8Check check = check_utf8(s);
  if (check.error_len > 0) {
    return Error{ErrorKind::kInvalidData,
                 "invalid utf-8 sequence of " + std::to_string(check.error_len) +
                     " bytes from index " + std::to_string(check.valid_up_to)};
  }
  if (check.error_len < 0) {
    return Error{ErrorKind::kInvalidData, "incomplete utf-8 byte sequence from index " +
                                              std::to_string(check.valid_up_to)};
  }
  return s;
}

namespace {

// How many of `count` records to reserve room for: never more than the
// bytes left in the file could encode, so a damaged count cannot claim
// memory the file does not back.
size_t bounded_reservation(const CorpusReader& reader, uint64_t count,
                           uint64_t min_record_bytes) {
  const std::optional<uint64_t> remaining = reader.bytes_remaining();
  const uint64_t cap = remaining ? *remaining / min_record_bytes : kUnknownSizeReservation;
  return static_cast<size_t>(std::min(count, cap));
}

Result<std::vector<WordId>> read_word_ids(CorpusReader& reader, uint32_t count) {
  std::vector<WordId> ids;
  ids.reserve(bounded_reservation(reader, count, kTokenBytes));
  size_t done = 0;
  while (done < count) {
    const size_t slice = std::min<size_t>(count - done, kTokenSlice);
    ids.resize(done + slice);
    KORRIN_RETURN_IF_ERROR(reader.read_exact(ids.data() + done, slice * sizeof(WordId)));
    if constexpr (std::endian::native != std::endian::little) {
      for (size_t k = done; k < done + slice; ++k) {
        const WordId v = ids[k];
        ids[k] = (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
      }
    }
    done += slice;
  }
  return ids;
}

}  // namespace

Result<Corpus> load_corpus(std::string_view path, Interrupt /*interrupt*/) {
  Result<CorpusReader> opened = CorpusReader::open(path);
  if (!opened.ok()) return std::move(opened).error();
  CorpusReader& reader = *opened;

  char magic[4];
  KORRIN_RETURN_IF_ERROR(reader.read_exact(magic, sizeof magic));
  if (std::string_view(magic, 4) != kCorpusFileMagic) return format_error(magic);
  Result<uint32_t> num_types = reader.read_u32();
  if (!num_types.ok()) return std::move(num_types).error();
  Result<uint32_t> num_docs = reader.read_u32();
  if (!num_docs.ok()) return std::move(num_docs).error();

  Corpus corpus;
  const size_t words_room = bounded_reservation(reader, *num_types, kMinWordRecordBytes);
  corpus.vocabulary.reserve(words_room);
  corpus.doc_freqs.reserve(words_room);
  corpus.word_counts.reserve(words_room);
  for (uint32_t i = 0; i < *num_types; ++i) {
    Result<std::string> word = read_str(reader);
    if (!word.ok()) return std::move(word).error();
    Result<uint32_t> doc_freq = reader.read_u32();
    if (!doc_freq.ok()) return std::move(doc_freq).error();
    Result<uint32_t> word_count = reader.read_u32();
    if (!word_count.ok()) return std::move(word_count).error();
    corpus.vocabulary.push_back(std::move(*word));
    corpus.doc_freqs.push_back(*doc_freq);
    corpus.word_counts.push_back(*word_count);
  }

  const size_t docs_room = bounded_reservation(reader, *num_docs, kMinDocRecordBytes);
  corpus.documents.reserve(docs_room);
  corpus.doc_names.reserve(docs_room);
  corpus.doc_labels.reserve(docs_room);
  for (uint32_t d = 0; d < *num_docs; ++d) {
    Result<std::string> name = read_str(reader);
    if (!name.ok()) return std::move(name).error();
    Result<std::string> label = read_str(reader);
    if (!label.ok()) return std::move(label).error();
    Result<uint32_t> num_tokens = reader.read_u32();
    if (!num_tokens.ok()) return std::move(num_tokens).error();
    Result<std::vector<WordId>> ids = read_word_ids(reader, *num_tokens);
    if (!ids.ok()) return std::move(ids).error();
    // Later stages index arrays by word id; an id outside the vocabulary is
    // refused here so that no stage can read out of range.
    for (const WordId id : *ids) {
      if (id >= *num_types) {
        return Error{ErrorKind::kInvalidData,
                     "invalid word id " + std::to_string(id) + " in document " +
                         std::to_string(d) + " (" + quote(*name) +
                         "): the vocabulary has " + std::to_string(*num_types) +
                         " words"};
      }
    }
    corpus.documents.push_back(std::move(*ids));
    corpus.doc_names.push_back(std::move(*name));
    corpus.doc_labels.push_back(std::move(*label));
  }
  return corpus;
}

// ---- save_corpus ---------------------------------------------------------------

Result<void> save_corpus(const Corpus& corpus, std::string_view path, Interrupt /*interrupt*/) {
  if (path.find('\0') != std::string_view::npos) return nul_in_path_error();
  KORRIN_RETURN_IF_ERROR(check_representable(corpus));

  // An empty path or one ending in a slash cannot name a regular file; the
  // system's own error for it comes from opening it directly.
  if (path.empty() || path.back() == '/') return save_in_place(corpus, std::string(path));

  Result<SaveTarget> resolved = resolve_save_target(std::string(path));
  if (!resolved.ok()) return std::move(resolved).error();
  const SaveTarget& target = *resolved;
  if (target.exists && !S_ISREG(target.status.st_mode)) {
    return save_in_place(corpus, target.path);
  }

  // An existing file's mode is copied onto the temporary file before any byte
  // is written, so the data is never more exposed than the old file was.
  std::string temp_path;
  int create_errno = 0;
  FileDescriptor fd = create_temp_beside(target.path, target.exists ? 0600 : 0666,
                                         &temp_path, &create_errno);
  if (fd.get() < 0) {
    // A directory that refuses new entries may still hold a writable file:
    // saving over it in place is what the caller could always do.
    if (target.exists &&
        (create_errno == EACCES || create_errno == EPERM || create_errno == EROFS)) {
      return save_in_place(corpus, target.path);
    }
    return os_error(create_errno);
  }
  TempFileCleanup cleanup(temp_path);

  if (target.exists) {
    const struct stat& st = target.status;
    // Keeping the owner needs privilege; without it the file becomes ours,
    // as any rewrite by a different user would.
    if (::fchown(fd.get(), st.st_uid, st.st_gid) != 0) {
      // Ignored: ownership is kept where the system allows it.
    }
    if (::fchmod(fd.get(), st.st_mode & 07777) != 0) return os_error(errno);
  }

  KORRIN_RETURN_IF_ERROR(write_corpus(fd.get(), corpus));
  if (::fsync(fd.get()) != 0) return os_error(errno);
  KORRIN_RETURN_IF_ERROR(fd.close());
  if (::rename(temp_path.c_str(), target.path.c_str()) != 0) return os_error(errno);
  cleanup.release();
  sync_directory_of(target.path);
  return {};
}

#undef KORRIN_RETURN_IF_ERROR

}  // namespace korrin
