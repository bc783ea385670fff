// The binary corpus file: save a Corpus record and load it back.
//
// DESCRIPTION
//   A corpus file stores the six arrays of a Corpus record so that a corpus can
//   be reloaded without re-tokenising its texts.  Every integer is unsigned
//   little-endian; fields follow each other with no gaps:
//
//     header       "CRP2", num_types (u32), num_docs (u32)
//     num_types x  word (string), doc_freq (u32), word_count (u32)
//     num_docs  x  name (string), label (string), N (u32), N word ids (u32)
//
//   A string is a u16 byte length followed by that many bytes of UTF-8.  The
//   magic is the only format marker; there is no version, checksum or end
//   marker, and bytes after the last document are ignored.  The same layout
//   is written by the companion `preprocess` command.
//
// COST
//   Both directions stream through one 8192-byte buffer; a run of bytes of at
//   least the buffer's size (a long document's word ids) bypasses it.  Loading
//   reserves each array once at its final size, but never more than the bytes
//   left in the file could fill, so a damaged header cannot make the loader
//   claim memory the file does not back.
//
// ASSUMPTIONS
//   save_corpus relies on the record's parallel arrays having equal lengths
//   (a broken record is an internal fault).  load_corpus checks that every
//   stored word id is below num_types; it does not check the other invariants
//   of a text-built record (distinct words, counts that agree with documents).
#ifndef KORRIN_CORPUS_CORPUS_FILE_H_
#define KORRIN_CORPUS_CORPUS_FILE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file_descriptor.h"
#include "base/interrupt.h"
#include "corpus/corpus.h"

namespace korrin {

// Size of the read and write buffers of the corpus file.
inline constexpr size_t kCorpusFileBufferSize = 8192;

// The four bytes that open every corpus file.
inline constexpr std::string_view kCorpusFileMagic = "CRP2";

// A file opened for reading through an 8192-byte buffer, closed when the
// reader is destroyed.  Move-only: it owns a file descriptor.
class CorpusReader {
 public:
  // Opens `path` for reading.  Fails with "file name contained an unexpected
  // NUL byte" (nothing opened) or the "{} (os error {})" of open(2).
  static Result<CorpusReader> open(std::string_view path);

  CorpusReader(CorpusReader&& other) noexcept = default;
  CorpusReader& operator=(CorpusReader&& other) noexcept = default;
  CorpusReader(const CorpusReader&) = delete;
  CorpusReader& operator=(const CorpusReader&) = delete;
  ~CorpusReader() = default;

  // Reads exactly `n` bytes into `out`, gathering them across refills and
  // retrying reads interrupted by a signal.  Fails with "failed to fill whole
  // buffer" (kInvalidData) when the file ends first, or with the os error of
  // read(2).  After a failure the reader's position is unspecified.
  Result<void> read_exact(void* out, size_t n);

  // Reads one little-endian u32.  Fails as read_exact.
  Result<uint32_t> read_u32();

  // The number of bytes between the current position and the end of the
  // file as it was when opened, or nullopt when the file has no known size
  // (a pipe or device).  Only an upper bound for sizing reservations.
  std::optional<uint64_t> bytes_remaining() const;

 private:
  CorpusReader(FileDescriptor fd, std::optional<uint64_t> file_size);

  FileDescriptor fd_;
  std::unique_ptr<char[]> buffer_;    // kCorpusFileBufferSize bytes
  size_t begin_ = 0;                  // next unread byte of buffer_
  size_t end_ = 0;                    // one past the last filled byte
  uint64_t file_offset_ = 0;          // bytes taken from the descriptor
  std::optional<uint64_t> file_size_;  // st_size of a regular file
};

// Reads the next string field: a u16 length L, then L bytes that must be
// valid UTF-8.  Fails as read_exact, or with kInvalidData and
//   "invalid utf-8 sequence of {} bytes from index {}" or
//   "incomplete utf-8 byte sequence from index {}"
// where the index is the byte offset of the bad sequence within the string.
Result<std::string> read_str(CorpusReader& reader);

// Writes `corpus` to `path` in the corpus-file layout.
//
// Before anything is written the record is checked against what the layout
// can hold: a string of more than 65535 bytes, or more than 4294967295 word
// types, documents or tokens in one document, is refused with kInvalidInput.
//
// A regular file (existing or new) is replaced atomically: the bytes go to a
// temporary file in the target's directory, which is flushed to disk and then
// renamed over the target, so a failure part-way leaves the previous file
// untouched and the temporary file removed.  The new file keeps an existing
// file's permission bits (and, where permitted, its owner); a new file gets
// 0666 reduced by the umask.  A symbolic link is followed and its final
// target replaced, the link itself staying in place.  A target that is not a
// regular file (a FIFO, a device) is opened and written directly, as is an
// existing file whose directory does not allow creating the temporary file.
//
// Fails with "file name contained an unexpected NUL byte", with the
// "{} (os error {})" of the failing system call, or with "failed to write
// whole buffer" / "failed to write the buffered data" when the system accepts
// no more bytes.
Result<void> save_corpus(const Corpus& corpus, std::string_view path,
                         Interrupt interrupt = {});

// Reads the corpus file at `path` into a new record whose six arrays equal
// those that were saved.  Fails with the errors of CorpusReader::open,
// read_exact and read_str; with kInvalidData "unrecognised corpus format (got
// "...", expected "CRP2"). Re-run preprocess to regenerate the corpus file."
// when the first four bytes are not the magic; or with kInvalidData naming the
// document when a stored word id is not below num_types.
Result<Corpus> load_corpus(std::string_view path, Interrupt interrupt = {});

}  // namespace korrin

#endif  // KORRIN_CORPUS_CORPUS_FILE_H_
