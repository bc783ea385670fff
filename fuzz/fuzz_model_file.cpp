// Fuzz target for the model-file loader (model_from_bytes, load_model).
//
// The input is the file.  A refusal must be a kInvalidData error with the
// loader's "model file: " prefix.  A loaded record must have the shapes the
// format promises (alpha and topic_totals of K, V words, D names and labels,
// V * K and D * K probabilities, offsets tiling the packed arrays or all of
// those empty for a compact file), must not hold more values than the bytes
// could encode, and saving it must reproduce the input exactly: the format
// has one encoding per record.  Loading the same bytes from a file must give
// the same answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "checks.h"
#include "engine/model_file.h"

namespace korrin::fuzz {
namespace {

constexpr size_t kMaxInput = 1 << 16;

void check_shapes(const FittedModel& m, size_t input_size) {
  const model::TopicModel& s = m.state;
  const uint64_t k = s.num_topics;
  const uint64_t v = s.num_types;
  const uint64_t d = m.doc_names.size();
  FUZZ_CHECK(s.alpha.size() == k && s.topic_totals.size() == k, "alpha or topic_totals shape");
  FUZZ_CHECK(m.vocabulary.size() == v && m.doc_labels.size() == d, "string list shapes");
  FUZZ_CHECK(m.word_topic.size() == v * k && m.doc_topic.size() == d * k, "matrix shapes");
  const bool compact = s.word_offsets.empty();
  if (compact) {
    FUZZ_CHECK(s.word_topic_counts.empty() && s.doc_offsets.empty() &&
                   s.topic_assignments.empty(),
               "a compact model with training state");
  } else {
    FUZZ_CHECK(s.word_offsets.size() == v + 1 && s.doc_offsets.size() == d + 1,
               "offset shapes");
    FUZZ_CHECK(s.word_offsets.back() == s.word_topic_counts.size() &&
                   s.doc_offsets.back() == s.topic_assignments.size(),
               "offsets do not end at the arrays' sizes");
    for (const uint32_t t : s.topic_assignments) FUZZ_CHECK(t < k, "topic not below K");
  }
  // Every value takes at least 4 bytes of the file (a string its length).
  const uint64_t values = s.alpha.size() + s.topic_totals.size() + m.vocabulary.size() +
                          2 * d + m.word_topic.size() + m.doc_topic.size() +
                          s.word_offsets.size() + s.word_topic_counts.size() +
                          s.doc_offsets.size() + s.topic_assignments.size();
  FUZZ_CHECK(4 * values <= input_size, "more values than the input could hold");
}

void run(std::string_view bytes) {
  Result<FittedModel> loaded = model_from_bytes(bytes);
  MemFile file(bytes);
  Result<FittedModel> from_file = load_model(file.path());
  FUZZ_CHECK(loaded.ok() == from_file.ok(), "bytes and file disagree");
  if (!loaded.ok()) {
    check_error(loaded.error(), ErrorKind::kInvalidData, {"model file: "});
    FUZZ_CHECK(from_file.error().message == loaded.error().message,
               "bytes and file give different errors");
    return;
  }
  check_shapes(*loaded, bytes.size());
  const bool compact = loaded->state.word_offsets.empty();
  Result<std::string> saved = model_to_bytes(*loaded, compact);
  FUZZ_CHECK(saved.ok(), "saving a loaded model failed: " + saved.error().message);
  FUZZ_CHECK(*saved == bytes, "saving a loaded model does not reproduce its bytes");
  Result<std::string> saved_from_file = model_to_bytes(*from_file, compact);
  FUZZ_CHECK(saved_from_file.ok() && *saved_from_file == bytes,
             "the model loaded from a file differs");
}

}  // namespace
}  // namespace korrin::fuzz

KORRIN_FUZZ_BYTES_TARGET()
