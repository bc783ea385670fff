// Covered by tests/cpp/model_file_test.cpp and fuzz/fuzz_model_file.cpp.
#include "engine/model_file.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "base/buffered_io.h"
#include "base/crc32c.h"
#include "base/error.h"
#include "base/file_descriptor.h"
#include "base/interrupt.h"
#include "base/page_buffer.h"
#include "base/system_limits.h"
#include "corpus/utf8.h"
#include "model/topic_model.h"

namespace korrin {
namespace {

// ---- Layout ----------------------------------------------------------------

constexpr size_t kHeaderBytes = 20;      // magic, major, minor, flags, count
// Each table entry is a u32 id followed by a u64 offset and a u64 length, 4 + 8 + 8 = 20 bytes;
// the header before the table is read with major at offset 8, minor at 10, flags at 12 and the
// section count at 16.
constexpr size_t kEntryBytes = 20;       // id, offset, length
// The file ends in a u32 CRC-32C computed over every byte before it, header and table included.
constexpr size_t kChecksumBytes = 4;
// 3 doubles (alpha_sum, beta, beta_sum), 3 u64 (K, V, D) and 2 u32 (topic_mask, count_shift): 24 +
// 24 + 8 = 56 bytes, in the order model_to_bytes writes them.
constexpr size_t kScalarsBytes = 56;
// Bit 0 of the flags word; when set, the file holds only the first kCompactSections sections and
// no training state.
constexpr uint32_t kCompactFlag = 1u;

// Ids start at 1 and must appear in the table in this order, entry i carrying id i + 1, so id - 1
// indexes the section vectors on both the write and the read side; a compact file stops after
// kDocTopic.
enum SectionId : uint32_t {
  kScalars = 1,
  kAlpha,
  kTopicTotals,
  kVocabulary,
  kDocNames,
  kDocLabels,
  kWordTopic,
  kDocTopic,
  kWordOffsets,
  kWordTopicCounts,
  kDocOffsets,
  kTopicAssignments,
};

// A full file holds ids 1 to 12.
constexpr uint32_t kFullSections = 12;
// A compact file holds ids 1 to 8, scalars through doc_topic.
constexpr uint32_t kCompactSections = 8;

// Indexed by section id; slot 0 is unused because ids start at 1.
constexpr std::array<std::string_view, 13> kSectionNames = {
    "",           "scalars",      "alpha",        "topic_totals",      "vocabulary",
    "doc_names",  "doc_labels",   "word_topic",   "doc_topic",         "word_offsets",
    "word_topic_counts", "doc_offsets", "topic_assignments"};

// The index is not bounds-checked; every caller passes an id that is at most the section count
// checked by check_header, which is 8 or 12.
std::string section_name(uint32_t id) { return std::string(kSectionNames[id]); }

// ---- Writing ---------------------------------------------------------------

void put_u16(std::string& out, uint16_t v) {
  // Low byte first: every integer in the file is little-endian whatever the host's byte order.
  const char b[2] = {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
  out.append(b, 2);
}

void put_u32(std::string& out, uint32_t v) {
  char b[4];
  // Byte i holds bits 8i to 8i + 7, so 0x11223344 is written as 44 33 22 11.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  out.append(b, 4);
}

void put_u64(std::string& out, uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  out.append(b, 8);
}

// The double's IEEE bit pattern is stored, so NaN payloads and the sign of zero survive a save and
// load.
void put_f64(std::string& out, double v) { put_u64(out, std::bit_cast<uint64_t>(v)); }

// Values are packed back to back with no count; the reader takes the count from the scalars
// section.
void put_f64s(std::string& out, const std::vector<double>& values) {
  for (const double v : values) put_f64(out, v);
}

// Same packing as put_f64s, 4 bytes per value.
void put_u32s(std::string& out, const std::vector<uint32_t>& values) {
  for (const uint32_t v : values) put_u32(out, v);
}

// Same packing, 8 bytes per value.
void put_u64s(std::string& out, const std::vector<uint64_t>& values) {
  for (const uint64_t v : values) put_u64(out, v);
}

// Each string is a u32 byte length followed by its bytes, with no terminator or padding.
void put_strings(std::string& out, const std::vector<std::string>& values) {
  for (const std::string& s : values) {
    // The cast would truncate a string over 4294967295 bytes; model_to_bytes runs
    // check_string_lengths on every string field before this is reached.
    put_u32(out, static_cast<uint32_t>(s.size()));
    out.append(s);
  }
}

// Refuses a string whose length would not fit the u32 length prefix, naming the field and index,
// as in "vocabulary[4]".
Result<void> check_string_lengths(const std::vector<std::string>& values, std::string_view field) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i].size() > UINT32_MAX) {
      return Error{ErrorKind::kInvalidInput,
                   "model file: " + std::string(field) + "[" + std::to_string(i) + "] has " +
                       std::to_string(values[i].size()) +
                       " bytes, more than the 4294967295 a string can hold"};
    }
  }
  return {};
}

// Offsets of a packed array: V + 1 (or D + 1) entries from 0 to its size.
void check_offsets_shape(const std::vector<uint64_t>& offsets, uint64_t rows, size_t size) {
  // A failure here is a broken in-memory model, not bad input, so it is a check rather than an
  // Error.
  KORRIN_CHECK(offsets.size() == rows + 1);
  // The offsets must tile the packed array exactly, from 0 to its size.
  KORRIN_CHECK(offsets.front() == 0 && offsets.back() == size);
}

// ---- Reading ---------------------------------------------------------------

Error invalid(std::string message) {
  // File contents that fail a check are kInvalidData; bad caller arguments elsewhere are
  // kInvalidInput.
  return Error{ErrorKind::kInvalidData, "model file: " + std::move(message)};
}

uint16_t get_u16(std::string_view b, size_t at) {
  // Little-endian read; the caller guarantees at + 1 is inside b.
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                               (static_cast<uint16_t>(static_cast<uint8_t>(b[at + 1])) << 8));
}

uint32_t get_u32(std::string_view b, size_t at) {
  uint32_t v = 0;
  // Walks from the highest byte down, so byte at + 3 ends in the top bits, mirroring put_u32.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

uint64_t get_u64(std::string_view b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

// a * b, or false when it overflows 64 bits.
bool checked_mul(uint64_t a, uint64_t b, uint64_t* out) {
  // The builtin stores the wrapped product and returns true on overflow; the negation turns that
  // into "fits".
  return !__builtin_mul_overflow(a, b, out);
}

// One section located in the file.
struct Section {
  uint32_t id;
  uint64_t offset;  // from the start of the file
  // A view into the caller's buffer: a Section must not outlive the bytes given to read_layout.
  std::string_view bytes;

  // Fails unless the section holds exactly count items of width bytes each.
  Result<void> expect_items(uint64_t count, uint64_t width, std::string_view what) const {
    uint64_t want = 0;
    // For example, 3 doubles need exactly 24 bytes; 23 or 25 bytes fail.
    const bool fits = checked_mul(count, width, &want);
    if (fits && want == bytes.size()) return {};
    // When the product overflows, the message says "more than 2^64" instead of a wrapped number.
    return length_error(fits ? std::to_string(want) : std::string("more than 2^64"), what);
  }

  // "section '{name}' at offset {offset} has {n} bytes, expected {want} ({what})".
  Error length_error(std::string_view want, std::string_view what) const {
    return invalid("section '" + section_name(id) + "' at offset " + std::to_string(offset) +
                   " has " + std::to_string(bytes.size()) + " bytes, expected " +
                   std::string(want) + " (" + std::string(what) + ")");
  }

  // Absolute file offset of byte pos of this section, for messages.
  std::string at(uint64_t pos) const { return std::to_string(offset + pos); }
};

Result<std::vector<double>> read_f64s(const Section& s, uint64_t count, std::string_view what) {
  // The length check comes first, so the memcpy below copies exactly count * 8 bytes into a vector
  // of that size.
  KORRIN_RETURN_IF_ERROR(s.expect_items(count, 8, what));
  std::vector<double> values(count);
  // On a little-endian host the file layout equals the in-memory layout, so one copy suffices;
  // other hosts decode value by value.
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(values.data(), s.bytes.data(), s.bytes.size());
  } else {
    for (uint64_t i = 0; i < count; ++i) values[i] = std::bit_cast<double>(get_u64(s.bytes, 8 * i));
  }
  return values;
}

Result<std::vector<uint32_t>> read_u32s(const Section& s, uint64_t count, std::string_view what) {
  // Same scheme as read_f64s, 4 bytes per value.
  KORRIN_RETURN_IF_ERROR(s.expect_items(count, 4, what));
  std::vector<uint32_t> values(count);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(values.data(), s.bytes.data(), s.bytes.size());
  } else {
    for (uint64_t i = 0; i < count; ++i) values[i] = get_u32(s.bytes, 4 * i);
  }
  return values;
}

// Offsets: count entries, 0 first, non-decreasing, the last equal to `end`.
Result<std::vector<uint64_t>> read_offsets(const Section& s, uint64_t count, uint64_t end,
                                           std::string_view what, std::string_view end_what) {
  // count is at least 1 here: callers pass V + 1 or D + 1, and V and D are bounded by the string
  // sections already read.
  KORRIN_RETURN_IF_ERROR(s.expect_items(count, 8, what));
  std::vector<uint64_t> values(count);
  for (uint64_t i = 0; i < count; ++i) {
    values[i] = get_u64(s.bytes, 8 * i);
    const uint64_t previous = i == 0 ? 0 : values[i - 1];
    // With count 3 and end 5, [0, 2, 5] passes, [0, 3, 2] fails at entry 2 and [1, 2, 5] fails at
    // entry 0.
    if (values[i] < previous || (i == 0 && values[i] != 0)) {
      return invalid("section '" + section_name(s.id) + "': entry " + std::to_string(i) +
                     " at offset " + s.at(8 * i) + " is " + std::to_string(values[i]) +
                     (i == 0 ? ", expected 0" : ", less than the entry before it (" +
                                                    std::to_string(previous) + ")"));
    }
  }
  // The last entry must equal the length of the array the offsets tile, so no slot is left over or
  // missing.
  if (values.back() != end) {
    return invalid("section '" + section_name(s.id) + "': the last entry at offset " +
                   s.at(8 * (count - 1)) + " is " + std::to_string(values.back()) +
                   ", expected " + std::to_string(end) + " (" + std::string(end_what) + ")");
  }
  return values;
}

Result<std::vector<std::string>> read_strings(const Section& s, uint64_t count) {
  // Each string takes at least its 4-byte length: refuse a count the
  // section cannot hold before reserving for it.
  if (count > s.bytes.size() / 4) {
    return invalid("section '" + section_name(s.id) + "' at offset " + std::to_string(s.offset) +
                   " has " + std::to_string(s.bytes.size()) + " bytes, too few for " +
                   std::to_string(count) + " strings");
  }
  // The reserve is bounded by the guard above: at most one string per 4 bytes of the section.
  std::vector<std::string> values;
  values.reserve(count);
  uint64_t pos = 0;
  for (uint64_t i = 0; i < count; ++i) {
    // pos never exceeds the section size, so this subtraction cannot wrap.
    if (s.bytes.size() - pos < 4) {
      return invalid("section '" + section_name(s.id) + "': string " + std::to_string(i) +
                     " at offset " + s.at(pos) + " runs past the end of the section");
    }
    const uint32_t length = get_u32(s.bytes, pos);
    // At least 4 bytes remain after the check above, so subtracting 4 cannot wrap either.
    if (s.bytes.size() - pos - 4 < length) {
      return invalid("section '" + section_name(s.id) + "': string " + std::to_string(i) +
                     " at offset " + s.at(pos) + " has length " + std::to_string(length) +
                     ", past the end of the section");
    }
    const std::string_view text = s.bytes.substr(pos + 4, length);
    // Every stored string must be valid UTF-8; the message points at the first bad byte,
    // valid_up_to bytes into the text.
    const Utf8Check utf8 = check_utf8(text);
    if (utf8.error_len != 0) {
      return invalid("section '" + section_name(s.id) + "': string " + std::to_string(i) +
                     " is not UTF-8 at offset " + s.at(pos + 4 + utf8.valid_up_to));
    }
    values.emplace_back(text);
    pos += 4 + uint64_t{length};
  }
  // Bytes left after the last string are refused, so the section holds exactly count strings.
  if (pos != s.bytes.size()) {
    return invalid("section '" + section_name(s.id) + "' at offset " + std::to_string(s.offset) +
                   " has " + std::to_string(s.bytes.size() - pos) + " bytes after its " +
                   std::to_string(count) + " strings");
  }
  return values;
}

// Checks the fixed header (magic, version, flags, section count) of the
// first kHeaderBytes of `bytes`, with read_layout's messages.
// REQUIRES: bytes.size() >= kHeaderBytes.
Result<void> check_header(std::string_view bytes, bool* compact) {
  // A mismatch here is reported before the version, so a non-model file gets the plain "not a
  // korrin model file" message.
  if (bytes.substr(0, kModelFileMagic.size()) != kModelFileMagic) {
    return invalid("the data at offset 0 does not start with the model file magic: not a "
                   "korrin model file");
  }
  const uint16_t major = get_u16(bytes, 8);
  const uint16_t minor = get_u16(bytes, 10);
  // Only the exact version given by kModelFileMajor and kModelFileMinor is accepted, with no
  // minor-version tolerance.
  if (major != kModelFileMajor || minor != kModelFileMinor) {
    return invalid("version " + std::to_string(major) + "." + std::to_string(minor) +
                   " at offset 8 is not supported; supported versions: 1.0");
  }
  const uint32_t flags = get_u32(bytes, 12);
  // Any bit other than the compact bit makes the file invalid.
  if ((flags & ~kCompactFlag) != 0) {
    return invalid("flags at offset 12 are " + std::to_string(flags) +
                   ", only bit 0 (compact) may be set");
  }
  *compact = (flags & kCompactFlag) != 0;
  const uint32_t count = get_u32(bytes, 16);
  // The section count must match the flag: 8 for compact, 12 for full.
  const uint32_t want_count = *compact ? kCompactSections : kFullSections;
  if (count != want_count) {
    return invalid("section count at offset 16 is " + std::to_string(count) + ", expected " +
                   std::to_string(want_count) + " for a " + (*compact ? "compact" : "full") +
                   " model");
  }
  return {};
}

// Locates the sections: header, version, flags, table, tiling, checksum.
Result<std::vector<Section>> read_layout(std::string_view bytes, bool* compact) {
  // The smallest byte count that can hold a header and a checksum, 24; anything shorter is refused
  // before any field is read.
  if (bytes.size() < kHeaderBytes + kChecksumBytes) {
    return invalid("the data has " + std::to_string(bytes.size()) + " bytes, fewer than the " +
                   std::to_string(kHeaderBytes + kChecksumBytes) +
                   " of the smallest model file");
  }
  KORRIN_RETURN_IF_ERROR(check_header(bytes, compact));
  const uint32_t count = get_u32(bytes, 16);
  // Computed in 64 bits; check_header has already pinned count to 8 or 12.
  const uint64_t table_end = kHeaderBytes + uint64_t{kEntryBytes} * count;
  const uint64_t payload_end = bytes.size() - kChecksumBytes;
  // The table must end at or before the checksum; this guards the entry reads in the loop.
  if (table_end > payload_end) {
    return invalid("the section table at offset 20 needs " +
                   std::to_string(kEntryBytes * count) + " bytes, but the data ends at " +
                   std::to_string(bytes.size()));
  }
  std::vector<Section> sections;
  sections.reserve(count);
  // Sections must be contiguous: the first starts right after the table and each next one where
  // the previous ended, leaving no gaps or overlaps.
  uint64_t expected_offset = table_end;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t entry = kHeaderBytes + size_t{kEntryBytes} * i;
    const uint32_t id = get_u32(bytes, entry);
    const uint64_t offset = get_u64(bytes, entry + 4);
    const uint64_t length = get_u64(bytes, entry + 12);
    if (id != i + 1) {
      return invalid("section entry " + std::to_string(i) + " at offset " +
                     std::to_string(entry) + " has id " + std::to_string(id) + ", expected " +
                     std::to_string(i + 1) + " ('" + section_name(i + 1) + "')");
    }
    if (offset != expected_offset) {
      return invalid("section '" + section_name(id) + "' (entry at offset " +
                     std::to_string(entry) + ") starts at " + std::to_string(offset) +
                     ", expected " + std::to_string(expected_offset));
    }
    // offset equals expected_offset, which is at most payload_end at this point, so payload_end -
    // offset cannot wrap.
    if (length > payload_end - offset) {
      return invalid("section '" + section_name(id) + "' at offset " + std::to_string(offset) +
                     " has length " + std::to_string(length) + ", past the end of the data (" +
                     std::to_string(payload_end) + ")");
    }
    sections.push_back(Section{id, offset, bytes.substr(offset, length)});
    expected_offset = offset + length;
  }
  // The last section must end exactly at the checksum; trailing bytes are refused.
  if (expected_offset != payload_end) {
    return invalid("the sections end at offset " + std::to_string(expected_offset) +
                   ", but the checksum is at " + std::to_string(payload_end));
  }
  const uint32_t stored = get_u32(bytes, payload_end);
  // The checksum is verified only after the layout passes, so a structural fault is reported by
  // its own message rather than as a checksum mismatch.
  const uint32_t computed = crc32c(bytes.substr(0, payload_end));
  if (stored != computed) {
    return invalid("checksum at offset " + std::to_string(payload_end) + " does not match the " +
                   "data (stored " + std::to_string(stored) + ", computed " +
                   std::to_string(computed) + ")");
  }
  return sections;
}

}  // namespace

// ---- model_to_bytes --------------------------------------------------------

Result<std::string> model_to_bytes(const FittedModel& model, bool compact) {
  const model::TopicModel& state = model.state;
  const uint64_t k = state.num_topics;
  const uint64_t v = state.num_types;
  const uint64_t d = model.doc_names.size();
  // These sizes are the caller's contract; a mismatch stops the program instead of writing a
  // corrupt file.
  KORRIN_CHECK(state.alpha.size() == k && state.topic_totals.size() == k);
  KORRIN_CHECK(model.vocabulary.size() == v && model.doc_labels.size() == d);
  KORRIN_CHECK(model.word_topic.size() == v * k && model.doc_topic.size() == d * k);
  // A model loaded from a compact file has no packed counts or assignments, so only a compact save
  // is possible.
  if (!compact && model.compact()) {
    return Error{ErrorKind::kInvalidInput,
                 "model file: this model was loaded from a compact file and has no training "
                 "state to save; save it with compact=True"};
  }
  if (!compact) {
    // Offsets are checked only for a full save, since a compact save never writes them.
    check_offsets_shape(state.word_offsets, v, state.word_topic_counts.size());
    check_offsets_shape(state.doc_offsets, d, state.topic_assignments.size());
  }
  // Run before any bytes are built, so put_strings never truncates a length.
  KORRIN_RETURN_IF_ERROR(check_string_lengths(model.vocabulary, "vocabulary"));
  KORRIN_RETURN_IF_ERROR(check_string_lengths(model.doc_names, "doc_names"));
  KORRIN_RETURN_IF_ERROR(check_string_lengths(model.doc_labels, "doc_labels"));

  // Each section is built on its own, then the table is laid out from their
  // lengths.
  const uint32_t count = compact ? kCompactSections : kFullSections;
  // Slot id - 1 holds section id; a compact save has 8 slots, so the four training-state sections
  // do not exist at all.
  std::vector<std::string> sections(count);
  std::string& scalars = sections[kScalars - 1];
  // This order fixes the offsets model_from_bytes reads: 0, 8, 16, 24, 32, 40, 48 and 52.
  put_f64(scalars, state.alpha_sum);
  put_f64(scalars, state.beta);
  put_f64(scalars, state.beta_sum);
  put_u64(scalars, k);
  put_u64(scalars, v);
  put_u64(scalars, d);
  put_u32(scalars, state.topic_mask);
  put_u32(scalars, state.count_shift);
  put_f64s(sections[kAlpha - 1], state.alpha);
  put_u32s(sections[kTopicTotals - 1], state.topic_totals);
  put_strings(sections[kVocabulary - 1], model.vocabulary);
  put_strings(sections[kDocNames - 1], model.doc_names);
  put_strings(sections[kDocLabels - 1], model.doc_labels);
  put_f64s(sections[kWordTopic - 1], model.word_topic);
  put_f64s(sections[kDocTopic - 1], model.doc_topic);
  if (!compact) {
    put_u64s(sections[kWordOffsets - 1], state.word_offsets);
    put_u32s(sections[kWordTopicCounts - 1], state.word_topic_counts);
    put_u64s(sections[kDocOffsets - 1], state.doc_offsets);
    put_u32s(sections[kTopicAssignments - 1], state.topic_assignments);
  }

  std::string out;
  // The exact final size, so out is allocated once.
  uint64_t total = kHeaderBytes + uint64_t{kEntryBytes} * count + kChecksumBytes;
  for (const std::string& s : sections) total += s.size();
  out.reserve(total);
  out.append(kModelFileMagic);
  put_u16(out, kModelFileMajor);
  put_u16(out, kModelFileMinor);
  put_u32(out, compact ? kCompactFlag : 0u);
  put_u32(out, count);
  // The first section starts right after the table, which is where read_layout expects it.
  uint64_t offset = kHeaderBytes + uint64_t{kEntryBytes} * count;
  for (uint32_t i = 0; i < count; ++i) {
    // Each entry is its id, offset and length, matching read_layout's checks entry for entry.
    put_u32(out, i + 1);
    put_u64(out, offset);
    put_u64(out, sections[i].size());
    offset += sections[i].size();
  }
  for (std::string& s : sections) {
    out.append(s);
    // Freed as soon as it is copied, so peak memory is the output plus the sections not yet
    // appended.
    std::string().swap(s);  // release each section once copied
  }
  // The CRC covers everything written so far: header, table and all sections.
  put_u32(out, crc32c(out));
  return out;
}

// ---- model_from_bytes ------------------------------------------------------

Result<FittedModel> model_from_bytes(std::string_view bytes) {
  bool compact = false;
  // After read_layout, sections[id - 1] is section id, and every later read stays inside a
  // section's own bytes.
  KORRIN_ASSIGN_OR_RETURN(const std::vector<Section> sections, read_layout(bytes, &compact));
  // Before the compact return, only ids up to kDocTopic are looked up, which a compact file holds.
  const auto section = [&](SectionId id) -> const Section& { return sections[id - 1]; };

  FittedModel model;
  model::TopicModel& state = model.state;
  const Section& scalars = section(kScalars);
  // Checked before the fixed-offset reads below, which assume exactly 56 bytes.
  if (scalars.bytes.size() != kScalarsBytes) {
    return scalars.length_error(std::to_string(kScalarsBytes), "3 doubles, 3 u64, 2 u32");
  }
  state.alpha_sum = std::bit_cast<double>(get_u64(scalars.bytes, 0));
  state.beta = std::bit_cast<double>(get_u64(scalars.bytes, 8));
  state.beta_sum = std::bit_cast<double>(get_u64(scalars.bytes, 16));
  const uint64_t k = get_u64(scalars.bytes, 24);
  const uint64_t v = get_u64(scalars.bytes, 32);
  const uint64_t d = get_u64(scalars.bytes, 40);
  state.num_topics = k;
  state.num_types = v;
  state.topic_mask = get_u32(scalars.bytes, 48);
  state.count_shift = get_u32(scalars.bytes, 52);
  // The topics are stored in u32 (the packed entries and the assignments).
  if (k > uint64_t{UINT32_MAX}) {
    return invalid("num_topics at offset " + scalars.at(24) + " is " + std::to_string(k) +
                   ", more than 4294967295");
  }
  // The mask and shift are not trusted: they must equal what K determines, since they decode every
  // packed entry below.
  const uint32_t want_mask = model::topic_mask_for(k);
  const uint32_t want_shift = static_cast<uint32_t>(std::popcount(want_mask));
  if (state.topic_mask != want_mask || state.count_shift != want_shift) {
    return invalid("topic_mask and count_shift at offset " + scalars.at(48) + " are " +
                   std::to_string(state.topic_mask) + " and " +
                   std::to_string(state.count_shift) + ", expected " +
                   std::to_string(want_mask) + " and " + std::to_string(want_shift) + " for " +
                   std::to_string(k) + " topics");
  }

  KORRIN_ASSIGN_OR_RETURN(state.alpha, read_f64s(section(kAlpha), k, "num_topics doubles"));
  KORRIN_ASSIGN_OR_RETURN(state.topic_totals,
                          read_u32s(section(kTopicTotals), k, "num_topics u32"));
  // The strings are read before the products below, which bounds V and D by the section sizes.
  KORRIN_ASSIGN_OR_RETURN(model.vocabulary, read_strings(section(kVocabulary), v));
  KORRIN_ASSIGN_OR_RETURN(model.doc_names, read_strings(section(kDocNames), d));
  KORRIN_ASSIGN_OR_RETURN(model.doc_labels, read_strings(section(kDocLabels), d));
  // v and d are bounded by the string sections (4 bytes each at least), so
  // when k is 0 the products are 0 and otherwise checked_mul catches a wrap.
  uint64_t vk = 0, dk = 0;
  // When K is 0, both products are 0; otherwise an overflowing product is refused instead of
  // wrapping into a small matrix size.
  if (!checked_mul(v, k, &vk) || !checked_mul(d, k, &dk)) {
    return invalid("num_topics at offset " + scalars.at(24) + " is " + std::to_string(k) +
                   ": the probability matrices would exceed 2^64 entries");
  }
  KORRIN_ASSIGN_OR_RETURN(model.word_topic,
                          read_f64s(section(kWordTopic), vk, "num_types * num_topics doubles"));
  KORRIN_ASSIGN_OR_RETURN(model.doc_topic,
                          read_f64s(section(kDocTopic), dk, "num_docs * num_topics doubles"));
  // A compact model ends here, with no offsets, packed counts or assignments.
  if (compact) return model;

  // The training state: offsets tile the arrays, topics below K, and the
  // topic totals agree with both the assignments and the packed counts.
  const Section& counts_section = section(kWordTopicCounts);
  // The packed entry count, byte size / 4, is what word_offsets must end at, so a ragged size is
  // refused first.
  if (counts_section.bytes.size() % 4 != 0) {
    return counts_section.length_error("a multiple of 4", "u32 entries");
  }
  KORRIN_ASSIGN_OR_RETURN(
      state.word_offsets,
      read_offsets(section(kWordOffsets), v + 1, counts_section.bytes.size() / 4,
                   "num_types + 1 u64", "the number of packed entries"));
  KORRIN_ASSIGN_OR_RETURN(state.word_topic_counts,
                          read_u32s(counts_section, counts_section.bytes.size() / 4, "u32"));
  const Section& topics_section = section(kTopicAssignments);
  // Likewise, the token count that doc_offsets must end at is byte size / 4.
  if (topics_section.bytes.size() % 4 != 0) {
    return topics_section.length_error("a multiple of 4", "u32 topics");
  }
  KORRIN_ASSIGN_OR_RETURN(
      state.doc_offsets, read_offsets(section(kDocOffsets), d + 1, topics_section.bytes.size() / 4,
                                      "num_docs + 1 u64", "the number of tokens"));
  KORRIN_ASSIGN_OR_RETURN(state.topic_assignments,
                          read_u32s(topics_section, topics_section.bytes.size() / 4, "u32"));

  std::vector<uint64_t> from_assignments(k, 0);
  for (size_t i = 0; i < state.topic_assignments.size(); ++i) {
    const uint32_t t = state.topic_assignments[i];
    // With K = 0, any assignment at all fails here.
    if (t >= k) {
      return invalid("section 'topic_assignments': topic " + std::to_string(t) + " at offset " +
                     topics_section.at(4 * i) + " is not below num_topics " + std::to_string(k));
    }
    ++from_assignments[t];
  }
  // Each word's slots hold what the sampler's invariants promise
  // (model/topic_model.h): entries non-increasing as unsigned (so every empty
  // slot comes last), each with a topic below K and a count above 0, no
  // topic twice, and exactly min(word frequency, K) slots.
  std::vector<uint64_t> from_counts(k, 0);
  // Seeded with V, a word id the loop never reaches, so a topic's first occurrence is never
  // mistaken for a repeat; no reset is needed because w only increases.
  std::vector<uint64_t> seen_in_word(k, v);  // the last word each topic occurred in
  const Section& word_offsets_section = section(kWordOffsets);
  for (uint64_t w = 0; w < v; ++w) {
    const uint64_t begin = state.word_offsets[w];
    const uint64_t end = state.word_offsets[w + 1];
    // Builds the message for entry i of word w; it is used by the checks that follow.
    const auto entry_error = [&](uint64_t i, const std::string& what) {
      return invalid("section 'word_topic_counts': word " + std::to_string(w) + ": entry " +
                     std::to_string(state.word_topic_counts[i]) + " at offset " +
                     counts_section.at(4 * i) + " " + what);
    };
    uint64_t frequency = 0;
    for (uint64_t i = begin; i < end; ++i) {
      const uint32_t entry = state.word_topic_counts[i];
      // Entries must not increase as unsigned values, so every zero (empty) slot comes after all
      // the used ones.
      if (i > begin && entry > state.word_topic_counts[i - 1]) {
        return entry_error(i, "is greater than the entry before it (" +
                                  std::to_string(state.word_topic_counts[i - 1]) + ")");
      }
      // Empty slots add nothing to the frequency but still count as slots in the size check below.
      if (entry == 0) continue;
      const uint32_t t = entry & state.topic_mask;
      if (t >= k) {
        return invalid("section 'word_topic_counts': entry " + std::to_string(entry) +
                       " at offset " + counts_section.at(4 * i) + " has topic " +
                       std::to_string(t) + ", not below num_topics " + std::to_string(k));
      }
      // A shift of 32 (over 2^31 topics) leaves no count bits.
      const uint64_t count = state.count_shift >= 32 ? 0 : entry >> state.count_shift;
      if (count == 0) return entry_error(i, "has topic " + std::to_string(t) + " but count 0");
      if (seen_in_word[t] == w) return entry_error(i, "repeats topic " + std::to_string(t));
      seen_in_word[t] = w;
      from_counts[t] += count;
      frequency += count;
    }
    // With K = 4, a word with 3 tokens in topic 1 and 1 in topic 2 has frequency 4 and needs
    // min(4, 4) = 4 slots: two used, then two zeros.
    const uint64_t want_slots = frequency < k ? frequency : k;
    if (end - begin != want_slots) {
      return invalid("section 'word_offsets': word " + std::to_string(w) + " at offset " +
                     word_offsets_section.at(8 * w) + " has " + std::to_string(end - begin) +
                     " slots, expected " + std::to_string(want_slots) + " (the smaller of its " +
                     std::to_string(frequency) + " tokens and num_topics " +
                     std::to_string(k) + ")");
    }
  }
  for (uint64_t t = 0; t < k; ++t) {
    // Each topic total must agree with both other records of the same tokens, the assignments and
    // the packed word counts.
    if (from_assignments[t] != state.topic_totals[t] || from_counts[t] != state.topic_totals[t]) {
      return invalid("section 'topic_totals': topic " + std::to_string(t) + " at offset " +
                     section(kTopicTotals).at(4 * t) + " has total " +
                     std::to_string(state.topic_totals[t]) + ", but the assignments count " +
                     std::to_string(from_assignments[t]) + " and the packed entries " +
                     std::to_string(from_counts[t]));
    }
  }
  return model;
}

// ---- Files -----------------------------------------------------------------

Result<void> save_model(const FittedModel& model, std::string_view path, bool compact,
                        Interrupt interrupt) {
  // An embedded NUL is refused before the model is serialised.
  if (path.find('\0') != std::string_view::npos) return nul_in_path_error();
  // The whole file is built in memory before anything is written.
  KORRIN_ASSIGN_OR_RETURN(const std::string bytes, model_to_bytes(model, compact));
  const std::string_view chunks[] = {bytes};
  return replace_file_with_chunks(path, chunks, interrupt);
}

Result<FittedModel> load_model(std::string_view path, Interrupt interrupt) {
  KORRIN_ASSIGN_OR_RETURN(BufferedReader reader, BufferedReader::open(path, interrupt));
  // A regular file is read in one run into a page buffer of its size (the
  // size is what the file holds, so the allocation is bounded by it).  A
  // pipe has no size; its bytes, and any a file gained since it was opened,
  // are gathered as they arrive, after the buffer's.
  PageBuffer whole;
  // A regular file reports its remaining size; a pipe, or an empty file, skips this block and is
  // only gathered below.
  if (const std::optional<uint64_t> size = reader.bytes_remaining(); size && *size > 0) {
    // The size is checked against the budget before any allocation.
    if (*size > memory_budget_bytes()) {
      return invalid("the file has " + std::to_string(*size) + " bytes, more than the " +
                     std::to_string(memory_budget_bytes()) +
                     " that can sensibly be held in memory");
    }
    whole = PageBuffer::allocate(static_cast<size_t>(*size));
    KORRIN_RETURN_IF_ERROR(reader.read_exact(whole.data(), whole.size()));
  }
  // A stream is refused as soon as its first bytes cannot start a model
  // file (a device such as /dev/zero never ends), and is never gathered
  // past the memory budget.
  std::string gathered;
  bool header_checked = false;
  // Collects whatever bytes follow: a whole stream, or bytes a regular file gained after its size
  // was taken.
  while (true) {
    const std::string_view chunk = reader.buffered();
    // On the first extra chunk, the already read buffer is copied in ahead of it so the bytes stay
    // in file order; this runs once, since gathered is then non-empty.
    if (!chunk.empty() && gathered.empty() && whole.size() > 0) {
      gathered.assign(whole.data(), whole.size());
    }
    gathered.append(chunk);
    reader.consume(chunk.size());
    // Checked as soon as 20 bytes arrive, so an endless stream of non-model bytes is refused early
    // instead of being read up to the budget.
    if (!header_checked && gathered.size() >= kHeaderBytes) {
      bool compact = false;
      KORRIN_RETURN_IF_ERROR(check_header(gathered, &compact));
      header_checked = true;
    }
    // Checked each round, so at most one buffer beyond the budget is held.
    if (gathered.size() > memory_budget_bytes()) {
      return invalid("the file has more than " + std::to_string(memory_budget_bytes()) +
                     " bytes, the most that can sensibly be held in memory");
    }
    // refill reports false at end of data, ending the loop.
    KORRIN_ASSIGN_OR_RETURN(const bool more, reader.refill());
    if (!more) break;
  }
  reader.close();
  // When nothing arrived beyond the sized read, the page buffer is parsed in place with no copy;
  // an empty file reaches model_from_bytes with 0 bytes and fails its length check.
  if (gathered.empty()) return model_from_bytes(std::string_view(whole.data(), whole.size()));
  return model_from_bytes(gathered);
}

}  // namespace korrin
