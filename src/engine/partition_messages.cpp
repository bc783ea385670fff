// Covered by tests/cpp/partition_sampler_test.cpp.
#include "engine/partition_messages.h"

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace korrin {
namespace {

// Each kind of message opens with its own tag, so bytes decoded as the wrong kind fail at the
// first field.
constexpr uint32_t kSetupTag = 0x5053524Bu;     // "KRSP"
constexpr uint32_t kCountsTag = 0x4353524Bu;    // "KRSC"
constexpr uint32_t kSnapshotTag = 0x5353524Bu;  // "KRSS"

// Builds a message in memory: the tag, then each field's raw bytes in the machine's byte order, in
// the order the calls are made.
class Writer {
 public:
  explicit Writer(uint32_t tag) { raw(&tag, sizeof tag); }

  // Only 8-byte types are accepted, so a uint64_t or a double fills exactly one 8-byte field.
  template <typename T>
  void number(T value) {
    static_assert(sizeof(T) == 8);
    raw(&value, sizeof value);
  }

  // An array is its element count as a u64, then its elements' bytes: a vector of 3 uint32_t takes
  // 8 + 12 = 20 bytes.
  template <typename T>
  void array(const std::vector<T>& values) {
    number<uint64_t>(values.size());
    raw(values.data(), values.size() * sizeof(T));
  }

  // Callable only on an rvalue; it moves the buffer out, leaving the writer spent.
  std::string take() && { return std::move(bytes_); }

 private:
  void raw(const void* data, size_t size) {
    bytes_.append(static_cast<const char*>(data), size);
  }
  std::string bytes_;
};

// Consumes a message field by field from the front of rest_; message_ names the message kind in
// every error.
class Reader {
 public:
  Reader(std::string_view bytes, const char* message) : rest_(bytes), message_(message) {}

  Result<void> tag(uint32_t expected) {
    uint32_t tag = 0;
    // A message too short for a tag and one with the wrong tag fail alike, under field 'tag'.
    if (rest_.size() < sizeof tag) return damaged("tag");
    std::memcpy(&tag, rest_.data(), sizeof tag);
    rest_.remove_prefix(sizeof tag);
    if (tag != expected) return damaged("tag");
    return {};
  }

  template <typename T>
  Result<void> number(T* out, const char* field) {
    static_assert(sizeof(T) == 8);
    if (rest_.size() < sizeof(T)) return damaged(field);
    std::memcpy(out, rest_.data(), sizeof(T));
    rest_.remove_prefix(sizeof(T));
    return {};
  }

  // Reads a u64 count, then that many elements. Dividing the bytes left by the element size cannot
  // overflow, as count * sizeof(T) could: with 20 bytes left, a uint32_t array passes only for a
  // count of 5 or less.
  template <typename T>
  Result<void> array(std::vector<T>* out, const char* field) {
    uint64_t count = 0;
    KORRIN_RETURN_IF_ERROR(number(&count, field));
    // The count is checked against the bytes left before anything is
    // allocated for it.
    if (count > rest_.size() / sizeof(T)) return damaged(field);
    out->resize(count);
    // An empty vector's data() may be null, and memcpy with a null pointer is undefined even for
    // zero bytes.
    if (count != 0) std::memcpy(out->data(), rest_.data(), count * sizeof(T));
    rest_.remove_prefix(count * sizeof(T));
    return {};
  }

  // Bytes left over after the last field make the message damaged, under field 'end'.
  Result<void> end() {
    if (!rest_.empty()) return damaged("end");
    return {};
  }

 private:
  Error damaged(const char* field) const {
    return Error{ErrorKind::kInvalidData,
                 std::string("damaged ") + message_ + " message (field '" + field + "')"};
  }

  std::string_view rest_;
  const char* message_;
};

}  // namespace

// The fields go out in the order the matching decoder reads them; changing one side alone breaks
// every message.
std::string encode_setup(const PartitionSetup& message) {
  Writer out(kSetupTag);
  out.array(message.doc_lengths);
  out.array(message.words);
  out.array(message.frequencies);
  return std::move(out).take();
}

std::string encode_counts(const PartitionCounts& message) {
  Writer out(kCountsTag);
  out.array(message.words);
  out.array(message.entries);
  // The flag travels as a full 8-byte number, 1 or 0.
  out.number<uint64_t>(message.has_alpha_statistics ? 1 : 0);
  out.array(message.alpha.length_histogram);
  out.array(message.alpha.topic_counts);
  out.array(message.alpha.documents);
  return std::move(out).take();
}

std::string encode_snapshot(const ChainSnapshot& message) {
  Writer out(kSnapshotTag);
  out.array(message.sizes);
  out.array(message.entries);
  out.array(message.topic_totals);
  out.array(message.alpha);
  out.number(message.alpha_sum);
  out.number(message.beta);
  out.number(message.beta_sum);
  return std::move(out).take();
}

Result<PartitionSetup> decode_setup(std::string_view bytes) {
  Reader in(bytes, "partition setup");
  PartitionSetup message;
  KORRIN_RETURN_IF_ERROR(in.tag(kSetupTag));
  KORRIN_RETURN_IF_ERROR(in.array(&message.doc_lengths, "doc_lengths"));
  KORRIN_RETURN_IF_ERROR(in.array(&message.words, "words"));
  KORRIN_RETURN_IF_ERROR(in.array(&message.frequencies, "frequencies"));
  KORRIN_RETURN_IF_ERROR(in.end());
  // This is checked only after the whole message is read, so a short message is reported under the
  // field that ran out first. doc_lengths has no partner array to match.
  if (message.words.size() != message.frequencies.size()) {
    return Error{ErrorKind::kInvalidData,
                 "damaged partition setup message (field 'frequencies')"};
  }
  return message;
}

Result<PartitionCounts> decode_counts(std::string_view bytes) {
  Reader in(bytes, "partition counts");
  PartitionCounts message;
  uint64_t has_alpha = 0;
  KORRIN_RETURN_IF_ERROR(in.tag(kCountsTag));
  KORRIN_RETURN_IF_ERROR(in.array(&message.words, "words"));
  KORRIN_RETURN_IF_ERROR(in.array(&message.entries, "entries"));
  KORRIN_RETURN_IF_ERROR(in.number(&has_alpha, "has_alpha_statistics"));
  KORRIN_RETURN_IF_ERROR(in.array(&message.alpha.length_histogram, "length_histogram"));
  KORRIN_RETURN_IF_ERROR(in.array(&message.alpha.topic_counts, "topic_counts"));
  KORRIN_RETURN_IF_ERROR(in.array(&message.alpha.documents, "documents"));
  KORRIN_RETURN_IF_ERROR(in.end());
  // Any nonzero value reads as true, not only the 1 that the encoder writes.
  message.has_alpha_statistics = has_alpha != 0;
  // Both length pairings are reported under field 'entries'.
  if (message.words.size() != message.entries.size() ||
      message.alpha.topic_counts.size() != message.alpha.documents.size()) {
    return Error{ErrorKind::kInvalidData, "damaged partition counts message (field 'entries')"};
  }
  return message;
}

Result<ChainSnapshot> decode_snapshot(std::string_view bytes) {
  Reader in(bytes, "chain snapshot");
  ChainSnapshot message;
  KORRIN_RETURN_IF_ERROR(in.tag(kSnapshotTag));
  KORRIN_RETURN_IF_ERROR(in.array(&message.sizes, "sizes"));
  KORRIN_RETURN_IF_ERROR(in.array(&message.entries, "entries"));
  KORRIN_RETURN_IF_ERROR(in.array(&message.topic_totals, "topic_totals"));
  KORRIN_RETURN_IF_ERROR(in.array(&message.alpha, "alpha"));
  KORRIN_RETURN_IF_ERROR(in.number(&message.alpha_sum, "alpha_sum"));
  KORRIN_RETURN_IF_ERROR(in.number(&message.beta, "beta"));
  KORRIN_RETURN_IF_ERROR(in.number(&message.beta_sum, "beta_sum"));
  KORRIN_RETURN_IF_ERROR(in.end());
  return message;
}

}  // namespace korrin
