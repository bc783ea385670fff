// Covered by tests/cpp/estimator_file_test.cpp and fuzz/fuzz_estimator_file.cpp.
#include "engine/estimator_file.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/buffered_io.h"
#include "base/crc32c.h"
#include "base/error.h"
#include "base/interrupt.h"
#include "base/system_limits.h"
#include "corpus/utf8.h"

namespace korrin {
namespace {

// Byte offsets of the fixed fields: the u16 major and minor versions from 8, the u32 header length
// at 12 and the u64 payload length at 16, filling the kEstimatorFixedBytes prefix.
constexpr size_t kMagicBytes = 8;
constexpr size_t kVersionOffset = 8;
constexpr size_t kHeaderLengthOffset = 12;
constexpr size_t kPayloadLengthOffset = 16;

// The versions read, for refusals.
constexpr char kVersionsRead[] = "1.0 and 2.0";

// The message carries the bytes actually present; for a stream of unknown size that is the count
// read so far.
Error truncated(uint64_t size) {
  return Error{ErrorKind::kInvalidData,
               "truncated korrin estimator file (" + std::to_string(size) + " bytes)"};
}

Error damaged(const std::string& what) {
  return Error{ErrorKind::kInvalidData, "damaged korrin estimator file: " + what};
}

// Assembles width bytes from b[at] little-endian by shifting in from the most significant byte;
// e.g. bytes 0x34 0x12 at width 2 give 0x1234. The caller keeps at + width within b.
uint64_t get_le(std::string_view b, size_t at, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

// The inverse of get_le: appends the low width bytes of v, least significant first, so v = 0x1234
// at width 2 appends 0x34 then 0x12.
void put_le(std::string& out, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Eleven chars hold "0x", eight hex digits and the terminator, so no 32-bit value is cut short.
std::string hex32(uint32_t v) {
  char buf[11];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

// What the fixed fields say.
struct Layout {
  uint16_t major;
  uint16_t minor;
  uint32_t header_length;
  uint64_t payload_length;
  uint64_t end;  // the file's size the lengths declare
};

// Checks 1 to 4 of the header comment on `head`, the first
// min(24, file size) bytes, against the file's size; nullopt for a stream
// whose size is unknown (only the declared size's bound is checked then).
Result<Layout> check_fixed_fields(std::string_view head, std::optional<uint64_t> file_size) {
  // With no known size the bytes seen stand in for it, only in truncation messages; no size
  // comparison is made below in that case.
  const uint64_t size = file_size.value_or(head.size());
  if (head.size() < kMagicBytes) {
    // A short input that matches the magic so far was cut off, not foreign, so it is reported as
    // truncated.
    if (kEstimatorFileMagic.substr(0, head.size()) == head) return truncated(size);
    return Error{ErrorKind::kInvalidData, "not a korrin estimator file (wrong magic bytes)"};
  }
  if (head.substr(0, kMagicBytes) != kEstimatorFileMagic) {
    return Error{ErrorKind::kInvalidData, "not a korrin estimator file (wrong magic bytes)"};
  }
  if (head.size() < kEstimatorFixedBytes) return truncated(size);
  Layout layout{};
  layout.major = static_cast<uint16_t>(get_le(head, kVersionOffset, 2));
  layout.minor = static_cast<uint16_t>(get_le(head, kVersionOffset + 2, 2));
  const std::string version = std::to_string(layout.major) + "." + std::to_string(layout.minor);
  // The newer-version test runs first so a later writer's file asks for an update: 3.0 and 2.1
  // land here, while 1.1 passes it and is refused below as unknown.
  if (layout.major > kEstimatorFileMajor ||
      (layout.major == kEstimatorFileMajor && layout.minor > kEstimatorFileMinor)) {
    return Error{ErrorKind::kInvalidData,
                 "estimator file format " + version +
                     " (offset 8) is newer than this korrin reads (up to " +
                     std::to_string(kEstimatorFileMajor) + "." +
                     std::to_string(kEstimatorFileMinor) + "); update korrin"};
  }
  if (!((layout.major == 1 || layout.major == 2) && layout.minor == 0)) {
    return Error{ErrorKind::kInvalidData, "unknown estimator file format " + version +
                                              " (offset 8); this korrin reads " +
                                              kVersionsRead};
  }
  layout.header_length = static_cast<uint32_t>(get_le(head, kHeaderLengthOffset, 4));
  layout.payload_length = get_le(head, kPayloadLengthOffset, 8);
  if (layout.header_length > kMaxEstimatorHeader) {
    return damaged("header length " + std::to_string(layout.header_length) +
                   " at offset 12 is out of range (at most " +
                   std::to_string(kMaxEstimatorHeader) + ")");
  }
  // 24 + H + 4 cannot overflow; the payload length can take the sum past
  // 2**64.
  const uint64_t framing = kEstimatorFixedBytes + layout.header_length + kEstimatorChecksumBytes;
  // Comparing with UINT64_MAX - framing avoids the overflow itself: a payload length of 2^64 - 1
  // is refused rather than wrapping to a small end.
  if (layout.payload_length > UINT64_MAX - framing) {
    return damaged("payload length " + std::to_string(layout.payload_length) +
                   " at offset 16 is out of range");
  }
  layout.end = framing + layout.payload_length;
  // A known size must equal the declared end exactly. For a stream the caller reads one byte past
  // the end, so the later call with the real size catches excess.
  if (file_size) {
    if (size < layout.end) {
      return Error{ErrorKind::kInvalidData,
                   "truncated korrin estimator file (" + std::to_string(size) +
                       " bytes, the lengths at offsets 12 and 16 declare " +
                       std::to_string(layout.end) + ")"};
    }
    if (size > layout.end) {
      return damaged(std::to_string(size - layout.end) +
                     " bytes after the end of the estimator file (offset " +
                     std::to_string(layout.end) + ")");
    }
  }
  // Applied to streams too, so a huge declared end is refused before load_estimator_file reserves
  // memory for it.
  if (layout.end > memory_budget_bytes()) {
    return damaged("the lengths at offsets 12 and 16 declare " + std::to_string(layout.end) +
                   " bytes, more than the " + std::to_string(memory_budget_bytes()) +
                   " that can sensibly be held in memory");
  }
  return layout;
}

// Builds at compile time the byte-at-a-time lookup table of the reflected CRC-32, each entry being
// the byte run through eight shift and conditional-XOR steps.
constexpr std::array<uint32_t, 256> make_zlib_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kZlibTable = make_zlib_table();

// Reads up to n more bytes of `reader` onto out; fewer only at the end.
Result<void> read_up_to(BufferedReader& reader, uint64_t n, std::string& out) {
  // Drains the buffer in slices of at most n bytes, refilling when empty. A refill with no more
  // data ends early without error, so callers detect shortness through sizes.
  while (n > 0) {
    std::string_view chunk = reader.buffered();
    if (chunk.empty()) {
      KORRIN_ASSIGN_OR_RETURN(const bool more, reader.refill());
      if (!more) return {};
      continue;
    }
    if (chunk.size() > n) chunk = chunk.substr(0, static_cast<size_t>(n));
    out.append(chunk);
    reader.consume(chunk.size());
    n -= chunk.size();
  }
  return {};
}

}  // namespace

// Inverting on entry and exit lets a finished CRC continue over more bytes: extending crc(a) by b
// gives the CRC of a followed by b, and starting from 0 gives the initial value 0xFFFFFFFF.
uint32_t crc32_zlib_extend(uint32_t crc, std::string_view bytes) {
  uint32_t c = ~crc;
  for (const char ch : bytes) c = kZlibTable[(c ^ static_cast<uint8_t>(ch)) & 0xFF] ^ (c >> 8);
  return ~c;
}

Result<EstimatorFile> estimator_file_from_bytes(std::string bytes) {
  // Passing the full size makes check_fixed_fields require the bytes to end exactly at layout.end,
  // which keeps every offset read below in range.
  const std::string_view view(bytes);
  KORRIN_ASSIGN_OR_RETURN(
      const Layout layout,
      check_fixed_fields(view.substr(0, kEstimatorFixedBytes), uint64_t{view.size()}));
  // The body is everything before the 4-byte checksum; e.g. H = 10 and P = 100 give end 138, body
  // 134, and the stored CRC in bytes 134 to 137.
  const size_t body = static_cast<size_t>(layout.end) - kEstimatorChecksumBytes;
  const uint32_t stored = static_cast<uint32_t>(get_le(view, body, 4));
  // Only majors 1 and 2 get here: 1 selects zlib's CRC-32, 2 CRC-32C.
  const uint32_t computed = layout.major == 1 ? crc32_zlib_extend(0, view.substr(0, body))
                                              : crc32c(view.substr(0, body));
  if (stored != computed) {
    return damaged(std::string("checksum mismatch (the ") +
                   (layout.major == 1 ? "CRC-32" : "CRC-32C") + " at offset " +
                   std::to_string(body) + " is " + hex32(stored) + ", the bytes give " +
                   hex32(computed) + ")");
  }
  // UTF-8 is checked after the checksum, so corruption is reported as a checksum mismatch first;
  // the error offset is absolute in the file.
  const Utf8Check utf8 =
      check_utf8(view.substr(kEstimatorFixedBytes, layout.header_length));
  if (utf8.error_len != 0) {
    return damaged("the header is not UTF-8 JSON (a bad sequence at offset " +
                   std::to_string(kEstimatorFixedBytes + utf8.valid_up_to) + ")");
  }
  // The bytes move into EstimatorFile; header() and payload() are views over them, valid as long
  // as it lives.
  return EstimatorFile(std::move(bytes), layout.major, layout.minor, layout.header_length,
                       layout.payload_length);
}

Result<EstimatorFile> load_estimator_file(std::string_view path, Interrupt interrupt) {
  KORRIN_ASSIGN_OR_RETURN(BufferedReader reader, BufferedReader::open(path, interrupt));
  // A regular file's size is known: everything the fixed fields promise is
  // checked against it before any more is read.  A stream (FIFO, device) is
  // read no further than the declared end and one byte more.
  const std::optional<uint64_t> size = reader.bytes_remaining();
  std::string bytes;
  // A short first read is passed on as is; check_fixed_fields reports it as truncated or as
  // foreign.
  KORRIN_RETURN_IF_ERROR(read_up_to(reader, kEstimatorFixedBytes, bytes));
  KORRIN_ASSIGN_OR_RETURN(const Layout layout, check_fixed_fields(bytes, size));
  bytes.reserve(static_cast<size_t>(layout.end));
  // One byte beyond the declared end is asked for, so a stream with trailing data yields end + 1
  // bytes. estimator_file_from_bytes then refuses those as bytes after the end.
  KORRIN_RETURN_IF_ERROR(read_up_to(reader, layout.end + 1 - bytes.size(), bytes));
  reader.close();
  // All fixed-field checks run again on the complete bytes with their true size, followed by the
  // checksum and UTF-8.
  return estimator_file_from_bytes(std::move(bytes));
}

Result<EstimatorFileFrame> estimator_file_frame(std::string_view header,
                                                std::string_view payload) {
  // The reader's header limits are mirrored here as kInvalidInput, so no written header is refused
  // later for its length or encoding.
  if (header.size() > kMaxEstimatorHeader) {
    return Error{ErrorKind::kInvalidInput,
                 "estimator file: a header of " + std::to_string(header.size()) +
                     " bytes is longer than the " + std::to_string(kMaxEstimatorHeader) +
                     " a file may hold"};
  }
  if (!is_valid_utf8(header)) {
    return Error{ErrorKind::kInvalidInput, "estimator file: the header is not UTF-8"};
  }
  EstimatorFileFrame frame;
  frame.head.append(kEstimatorFileMagic);
  put_le(frame.head, kEstimatorFileMajor, 2);
  put_le(frame.head, kEstimatorFileMinor, 2);
  put_le(frame.head, header.size(), 4);
  put_le(frame.head, payload.size(), 8);
  // Chaining the CRC over head, header and payload gives the same value as crc32c over their
  // concatenation, which is what the reader recomputes, without joining the pieces.
  uint32_t crc = crc32c(frame.head);
  crc = crc32c_extend(crc, header);
  crc = crc32c_extend(crc, payload);
  put_le(frame.trailer, crc, 4);
  return frame;
}

}  // namespace korrin
