// Fuzz target for the binary corpus loader (load_corpus) and its in-memory
// form (corpus_from_bytes).
//
// The input is the file.  Both forms must agree: the same error, or records
// with the same six arrays.  A refusal must be one of the loader's documented
// errors.  A loaded record must have parallel arrays and word ids below
// num_types, must not claim more records than the bytes could hold, and
// saving it must reproduce the bytes it was read from: the layout has exactly
// one encoding for each record, so save(load(file)) is a prefix of the file
// (the loader ignores what follows the last document).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "checks.h"
#include "corpus/corpus_file.h"

namespace korrin::fuzz {
namespace {

constexpr size_t kMaxInput = 1 << 16;

void run(std::string_view bytes) {
  MemFile file(bytes);
  Result<Corpus> loaded = load_corpus(file.path());
  Result<Corpus> from_bytes = corpus_from_bytes(bytes);
  FUZZ_CHECK(loaded.ok() == from_bytes.ok(), "file and in-memory loading disagree on success");
  if (!loaded.ok()) {
    FUZZ_CHECK(from_bytes.error().kind == loaded.error().kind &&
                   from_bytes.error().message == loaded.error().message,
               "file and in-memory loading fail differently: " + loaded.error().message +
                   " / " + from_bytes.error().message);
    check_error(loaded.error(), ErrorKind::kInvalidData,
                {"failed to fill whole buffer", "unrecognised corpus format (got \"",
                 "invalid utf-8 sequence of ", "incomplete utf-8 byte sequence from index ",
                 "invalid word id "});
    return;
  }
  const Corpus& corpus = *loaded;
  check_same_record(*from_bytes, corpus, "loaded from bytes against from the file");
  check_record_shape(corpus);
  // A word record takes at least 10 bytes, a document record at least 8.
  FUZZ_CHECK(12 + 10 * corpus.num_types() + 8 * corpus.num_docs() <= bytes.size(),
             "more records than the file could hold");

  const std::string saved_path = scratch_dir() + "/saved.crp";
  Result<void> saved = save_corpus(corpus, saved_path);
  FUZZ_CHECK(saved.ok(), "saving a loaded corpus failed: " + saved.error().message);
  const std::string written = read_file(saved_path);
  FUZZ_CHECK(written.size() <= bytes.size() &&
                 std::memcmp(written.data(), bytes.data(), written.size()) == 0,
             "saving a loaded corpus does not reproduce its bytes");
  Result<std::string> encoded = corpus_to_bytes(corpus);
  FUZZ_CHECK(encoded.ok() && *encoded == written,
             "the in-memory encoding differs from the saved file");
}

}  // namespace
}  // namespace korrin::fuzz

KORRIN_FUZZ_BYTES_TARGET()
