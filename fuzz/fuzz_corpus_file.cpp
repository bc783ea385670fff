// Fuzz target for the binary corpus loader (load_corpus).
//
// The input is the file.  A refusal must be one of the loader's documented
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
  if (!loaded.ok()) {
    check_error(loaded.error(), ErrorKind::kInvalidData,
                {"failed to fill whole buffer", "unrecognised corpus format (got \"",
                 "invalid utf-8 sequence of ", "incomplete utf-8 byte sequence from index ",
                 "invalid word id "});
    return;
  }
  const Corpus& corpus = *loaded;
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
}

}  // namespace
}  // namespace korrin::fuzz

KORRIN_FUZZ_BYTES_TARGET()
