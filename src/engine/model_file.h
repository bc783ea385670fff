// The model file: a fitted-model record (engine/fitted_model.h) saved to
// bytes and loaded back, bit for bit.
//
// FORMAT, version 1.0
//   Every integer is unsigned little-endian; a double is stored as the 8
//   bytes of its IEEE-754 bit pattern (u64), so NaN payloads, signed zeros
//   and denormals survive.  The file is:
//
//     offset  size      field
//     0       8         magic: the bytes 0x89 'K' 'M' 'O' 'D' 'E' 'L' '\n'
//     8       2         major version (u16), 1
//     10      2         minor version (u16), 0
//     12      4         flags (u32): bit 0 set for a compact file; every
//                       other bit MUST be 0
//     16      4         section count S (u32): 12 in a full file, 8 in a
//                       compact one
//     20      20 * S    section table, one entry per section:
//                         id (u32), offset (u64), length (u64) in bytes
//     20+20S  ...       the sections' contents, back to back
//     N - 4   4         CRC-32C (base/crc32c.h) of bytes [0, N - 4)
//
//   The table lists the sections in increasing id order, exactly the ids
//   below (a compact file leaves out ids 9 to 12).  The first section starts
//   right after the table, each next one where the previous ended, and the
//   last ends where the checksum starts; the file ends right after the
//   checksum.  So each record has exactly one encoding.
//
//     id  name               contents (K topics, V words, D documents)
//     1   scalars            56 bytes: alpha_sum, beta, beta_sum (doubles),
//                            K, V, D (u64), topic_mask, count_shift (u32)
//     2   alpha              K doubles
//     3   topic_totals       K u32
//     4   vocabulary         V strings
//     5   doc_names          D strings
//     6   doc_labels         D strings
//     7   word_topic         V * K doubles, row-major by word
//     8   doc_topic          D * K doubles, row-major by document
//     9   word_offsets       V + 1 u64: 0 first, non-decreasing, the last
//                            equal to the number of packed entries
//     10  word_topic_counts  packed u32 entries (topic in the low
//                            count_shift bits, count above, 0 empty)
//     11  doc_offsets        D + 1 u64: 0 first, non-decreasing, the last
//                            equal to the number of tokens
//     12  topic_assignments  one u32 topic per token
//
//   A string is a u32 byte length, then that many bytes of UTF-8.
//
//   A compact file omits sections 9 to 12: what only the log-likelihood of
//   the training corpus needs.  It keeps everything inference and top words
//   read.  A compact file loads into a record whose word_topic_counts,
//   word_offsets, topic_assignments and doc_offsets are empty.
//
// COST
//   model_to_bytes builds the whole file in memory: at its peak about twice
//   the file's size.  save_model writes that buffer in one pass (asking the
//   caller's Interrupt every 4 MiB); load_model reads the whole file, then
//   decodes it, so loading holds the file's bytes and the record at once.
//   The checksum costs one table look-up per byte.
//
// WHAT THE LOADER CHECKS, in this order (each failure is an Error of kind
//   kInvalidData whose message starts "model file: " and names the field and
//   its byte offset):
//   1. the bytes hold at least the 24 of a header with no section and a
//      checksum;
//   2. the magic ("... is not a korrin model file");
//   3. the version: only 1.0 is read, and a refusal lists it;
//   4. the flags and the section count;
//   5. every table entry: its id, and that its section lies inside the
//      file and starts where the previous one ended (checked arithmetic,
//      before anything is allocated); the last must end at the checksum;
//   6. the checksum;
//   7. each section's contents: its exact length for the counts of the
//      scalars section (checked multiplication), strings that end inside
//      their section and are UTF-8, the section consumed exactly, the mask
//      and shift that K implies, offsets as above, every assignment's topic
//      below K; for each word, its packed entries non-increasing as unsigned
//      (empty slots last), each non-empty one with a topic below K and a
//      count above 0, no topic twice, and exactly min(word frequency, K)
//      slots, the frequency being the sum of its counts; and topic_totals
//      equal to the topics counted from the assignments and from the packed
//      entries.
//   No array is reserved beyond what its section's bytes hold, so the
//   loaded record never takes more memory than a small multiple of the
//   input.
//
// Covered by tests/cpp/model_file_test.cpp and fuzz/fuzz_model_file.cpp.
#ifndef KORRIN_ENGINE_MODEL_FILE_H_
#define KORRIN_ENGINE_MODEL_FILE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/interrupt.h"
#include "engine/fitted_model.h"

namespace korrin {

// The eight bytes that open every model file.
inline constexpr std::string_view kModelFileMagic{"\x89KMODEL\n", 8};

// The one format version written and read.
inline constexpr uint16_t kModelFileMajor = 1;
inline constexpr uint16_t kModelFileMinor = 0;

// The model's bytes in the format above; compact leaves out the four
// training-state sections.  Fails with kInvalidInput when a string is longer
// than 4294967295 bytes, and when a full file is asked of a model without
// training state (model.compact(), loaded from a compact file).
// REQUIRES: the record is whole: alpha and topic_totals of K entries,
// vocabulary of V, doc_labels as long as doc_names (D), word_topic of V * K
// and doc_topic of D * K values; unless compact or model.compact(),
// word_offsets of V + 1 and doc_offsets of D + 1 entries, each starting at 0
// and ending at the size of its array (else InternalFault).
Result<std::string> model_to_bytes(const FittedModel& model, bool compact);

// The record stored in `bytes`.  Fails with kInvalidData as listed above; a
// compact file gives empty packed arrays (see FORMAT).
Result<FittedModel> model_from_bytes(std::string_view bytes);

// Writes model_to_bytes(model, compact) to `path`, replacing the file
// atomically (base/atomic_file.h): a failed save leaves an existing file
// untouched.  `interrupt` is asked every 4 MiB written and while waiting for
// a FIFO's reader.  Fails as model_to_bytes, with "file name contained an
// unexpected NUL byte", the "{} (os error {})" of a failing system call, or
// interrupted_error().
// REQUIRES: as model_to_bytes.
Result<void> save_model(const FittedModel& model, std::string_view path,
                        bool compact = false, Interrupt interrupt = {});

// Reads the file at `path` and loads it as model_from_bytes does.  Fails as
// that, or with the "{} (os error {})" of open(2) or read(2), "file name
// contained an unexpected NUL byte", or interrupted_error().
Result<FittedModel> load_model(std::string_view path, Interrupt interrupt = {});

}  // namespace korrin

#endif  // KORRIN_ENGINE_MODEL_FILE_H_
