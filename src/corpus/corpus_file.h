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
//   corpus_to_bytes and corpus_from_bytes are the in-memory forms of
//   save_corpus and load_corpus (pickling uses them): the same bytes, the
//   same checks and the same error messages, which name no file.
//
// COST
//   Both directions stream through one 8192-byte buffer; a run of bytes of at
//   least the buffer's size (a long document's word ids) bypasses it.  A
//   caller's Interrupt is asked every 4 MiB and while a FIFO is waited for.  Loading
//   reserves each array once at its final size, but never more than the bytes
//   left in the file could fill, so a damaged header cannot make the loader
//   claim memory the file does not back.  corpus_to_bytes builds the bytes in
//   one string reserved at their exact size; corpus_from_bytes reads from the
//   caller's bytes with the same bound on its reservations.
//
// ASSUMPTIONS
//   save_corpus relies on the record's parallel arrays having equal lengths
//   (a broken record is an internal fault).  load_corpus checks that every
//   stored word id is below num_types; it does not check the other invariants
//   of a text-built record (distinct words, counts that agree with documents).
#ifndef KORRIN_CORPUS_CORPUS_FILE_H_
#define KORRIN_CORPUS_CORPUS_FILE_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/buffered_io.h"
#include "base/error.h"
#include "base/interrupt.h"
#include "corpus/corpus.h"

namespace korrin {

// Size of the read and write buffers of the corpus file.
inline constexpr size_t kCorpusFileBufferSize = kIoBufferBytes;

// The four bytes that open every corpus file.
inline constexpr std::string_view kCorpusFileMagic = "CRP2";

// The reader of a corpus file: a file opened for reading through an
// 8192-byte buffer, closed when the reader is destroyed (base/buffered_io.h).
using CorpusReader = BufferedReader;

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
// The file is replaced atomically by replace_file (base/atomic_file.h): a
// failure part-way leaves the previous file untouched and no temporary file
// behind; permission bits and symbolic links are kept; a FIFO or device is
// written directly.
//
// `interrupt` is asked every 4 MiB written and while waiting for a FIFO's
// reader; when it answers true the save stops with interrupted_error()
// (kInterrupted), the previous file untouched.
//
// Fails with "file name contained an unexpected NUL byte", with the
// "{} (os error {})" of the failing system call, with "failed to write
// whole buffer" / "failed to write the buffered data" when the system accepts
// no more bytes, or with interrupted_error().
Result<void> save_corpus(const Corpus& corpus, std::string_view path,
                         Interrupt interrupt = {});

// Reads the corpus file at `path` into a new record whose six arrays equal
// those that were saved.  Fails with the errors of CorpusReader::open,
// read_exact and read_str; with kInvalidData "unrecognised corpus format (got
// "...", expected "CRP2"). Re-run preprocess to regenerate the corpus file."
// when the first four bytes are not the magic; or with kInvalidData naming the
// document when a stored word id is not below num_types.  `interrupt` is
// asked every 4 MiB read and while waiting for a FIFO's writer or data;
// when it answers true the load stops with interrupted_error().
Result<Corpus> load_corpus(std::string_view path, Interrupt interrupt = {});

// The bytes save_corpus writes for `corpus`, in memory.  Fails only with the
// kInvalidInput refusals of save_corpus (a string, or a count, too large for
// the layout).
Result<std::string> corpus_to_bytes(const Corpus& corpus);

// The record in `bytes`, read exactly as load_corpus reads a file holding
// those bytes: bytes after the last document are ignored, and every failure
// has the kind and message load_corpus gives for that file ("failed to fill
// whole buffer" for bytes that end early, the unrecognised-format, UTF-8 and
// word-id messages above).  No message names a file, so there is no name to
// stand in for one.
Result<Corpus> corpus_from_bytes(std::string_view bytes);

}  // namespace korrin

#endif  // KORRIN_CORPUS_CORPUS_FILE_H_
