// The estimator file: a fitted estimator of the Python package (its
// parameters and the fitted facts the model does not hold, as a JSON header)
// around a model file (engine/model_file.h).  This unit reads and writes the
// container; what the header says is the package's to check.
//
// FORMAT
//   Every integer is unsigned little-endian.  The file is:
//
//     offset     size  field
//     0          8     magic: the bytes 0x89 'K' 'L' 'D' '\r' '\n' 0x1A '\n'
//     8          2     major version (u16)
//     10         2     minor version (u16)
//     12         4     header length H (u32), at most kMaxEstimatorHeader
//     16         8     payload length P (u64)
//     24         H     header: UTF-8 (a JSON object, written by the package)
//     24+H       P     payload: the bytes of a model file
//     24+H+P     4     checksum of bytes [0, 24 + H + P)
//
//   The file ends right after the checksum.  The high-bit first byte and the
//   CR-LF and EOF bytes of the magic catch files mangled by a text-mode
//   transfer, as PNG's signature does.
//
//   Version 2.0 (written): the checksum is CRC-32C (base/crc32c.h), as in the
//   model file.  Version 1.0 (written by korrin 0.1.0, still read): the same
//   layout with the CRC-32 of zlib (ISO-HDLC: polynomial 0x04C11DB7, reflected
//   0xEDB88320, initial value and final XOR 0xFFFFFFFF).  No other version is
//   read; a refusal names the ones that are.
//
// WHAT THE READER CHECKS, in this order (each failure is an Error of kind
//   kInvalidData whose message names the field and its byte offset):
//   1. the first 8 bytes: a shorter file that begins like the magic is
//      "truncated korrin estimator file (N bytes)", anything else "not a
//      korrin estimator file";
//   2. the 24 bytes of the fixed fields ("truncated ..." when fewer);
//   3. the version (a newer one asks for a newer korrin);
//   4. the header length against kMaxEstimatorHeader, and the end the two
//      lengths declare (checked arithmetic) against the file's size: short
//      is "truncated", longer "bytes after the end";
//   5. the checksum;
//   6. the header's UTF-8.
//   load_estimator_file checks 1 to 4 on the first 24 bytes and the file's
//   size before it reads or allocates anything more, so a huge or endless
//   input (/dev/zero, a damaged length) fails at once.
//
// COST
//   Reading holds the file's bytes once (header and payload are views into
//   them); the checksum is one pass.  Writing joins nothing: the frame is the
//   24 bytes before the header and the 4 after the payload, to be written
//   around them (base/atomic_file.h replace_file_with_chunks).
//
// Covered by tests/cpp/estimator_file_test.cpp, fuzz/fuzz_estimator_file.cpp
// and tests/test_package.py (the golden files in tests/data/).
#ifndef KORRIN_ENGINE_ESTIMATOR_FILE_H_
#define KORRIN_ENGINE_ESTIMATOR_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/interrupt.h"

namespace korrin {

// The eight bytes that open every estimator file.
inline constexpr std::string_view kEstimatorFileMagic{"\x89KLD\r\n\x1a\n", 8};

// The version written; 1.0 is read as well.
inline constexpr uint16_t kEstimatorFileMajor = 2;
inline constexpr uint16_t kEstimatorFileMinor = 0;

// The bytes of the fixed fields and of the checksum.
inline constexpr size_t kEstimatorFixedBytes = 24;
inline constexpr size_t kEstimatorChecksumBytes = 4;

// Far more than any real header (the parameters and the indices of empty
// input rows); a larger claim is refused before anything is read for it.
inline constexpr uint32_t kMaxEstimatorHeader = uint32_t{1} << 30;

// A checked estimator file: its bytes and where header and payload lie.
// Move-only in effect (it owns the bytes; copies would double them).
class EstimatorFile {
 public:
  EstimatorFile(std::string bytes, uint16_t major, uint16_t minor, uint32_t header_length,
                uint64_t payload_length)
      : bytes_(std::move(bytes)),
        major_(major),
        minor_(minor),
        header_length_(header_length),
        payload_length_(payload_length) {}
  EstimatorFile(EstimatorFile&&) noexcept = default;
  EstimatorFile& operator=(EstimatorFile&&) noexcept = default;
  EstimatorFile(const EstimatorFile&) = delete;
  EstimatorFile& operator=(const EstimatorFile&) = delete;

  uint16_t major() const { return major_; }
  uint16_t minor() const { return minor_; }
  // The header's bytes (well-formed UTF-8).
  std::string_view header() const {
    return std::string_view(bytes_).substr(kEstimatorFixedBytes, header_length_);
  }
  // The model file's bytes.
  std::string_view payload() const {
    return std::string_view(bytes_).substr(kEstimatorFixedBytes + header_length_,
                                           payload_length_);
  }

 private:
  std::string bytes_;
  uint16_t major_;
  uint16_t minor_;
  uint32_t header_length_;
  uint64_t payload_length_;
};

// The file in `bytes`, checked as listed above.  Fails with kInvalidData.
Result<EstimatorFile> estimator_file_from_bytes(std::string bytes);

// Reads and checks the file at `path`, never reading or allocating more than
// the fixed fields allow (see WHAT THE READER CHECKS).  Fails as
// estimator_file_from_bytes, or with "file name contained an unexpected NUL
// byte", the "{} (os error {})" of open(2) or read(2), or interrupted_error().
Result<EstimatorFile> load_estimator_file(std::string_view path, Interrupt interrupt = {});

// The bytes to write before and after a header and payload, in the current
// version.
struct EstimatorFileFrame {
  std::string head;     // the 24 bytes of the fixed fields
  std::string trailer;  // the 4 bytes of the checksum
};

// The frame of an estimator file holding `header` and `payload`.  Fails with
// kInvalidInput when the header is longer than kMaxEstimatorHeader or is not
// UTF-8.
Result<EstimatorFileFrame> estimator_file_frame(std::string_view header,
                                                std::string_view payload);

// The CRC-32 of format 1.0 (zlib's), continued as crc32c_extend is.
uint32_t crc32_zlib_extend(uint32_t crc, std::string_view bytes);

}  // namespace korrin

#endif  // KORRIN_ENGINE_ESTIMATOR_FILE_H_
