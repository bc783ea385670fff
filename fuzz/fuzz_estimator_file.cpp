// Fuzz target for the estimator file's reader (estimator_file_from_bytes,
// load_estimator_file) and the model file inside it.
//
// The input is the file.  A refusal must be a kInvalidData error with one of
// the reader's prefixes, the same from bytes and from a file (where the
// sizes are checked before anything more is read).  An accepted file must
// have a UTF-8 header and header and payload lying end to end inside the
// input; framing them again must reproduce the input exactly (version 2.0
// through the writer, version 1.0 with zlib's CRC-32): the container has one
// encoding per content.  The payload then goes to the model file's loader,
// which must refuse it cleanly or load it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "checks.h"
#include "corpus/utf8.h"
#include "engine/estimator_file.h"
#include "engine/model_file.h"

namespace korrin::fuzz {
namespace {

constexpr size_t kMaxInput = 1 << 16;

void run(std::string_view bytes) {
  Result<EstimatorFile> parsed = estimator_file_from_bytes(std::string(bytes));
  MemFile file(bytes);
  Result<EstimatorFile> from_file = load_estimator_file(file.path());
  FUZZ_CHECK(parsed.ok() == from_file.ok(), "bytes and file disagree");
  if (!parsed.ok()) {
    check_error(parsed.error(), ErrorKind::kInvalidData,
                {"truncated korrin estimator file (", "not a korrin estimator file",
                 "damaged korrin estimator file: ", "estimator file format ",
                 "unknown estimator file format "});
    FUZZ_CHECK(from_file.error().message == parsed.error().message,
               "bytes and file give different errors");
    return;
  }
  const std::string_view header = parsed->header();
  const std::string_view payload = parsed->payload();
  FUZZ_CHECK(is_valid_utf8(header), "an accepted header is not UTF-8");
  FUZZ_CHECK(kEstimatorFixedBytes + header.size() + payload.size() + kEstimatorChecksumBytes ==
                 bytes.size(),
             "header and payload do not tile the file");
  FUZZ_CHECK(from_file->header() == header && from_file->payload() == payload,
             "the file gives other contents");
  std::string again;
  if (parsed->major() == 2) {
    Result<EstimatorFileFrame> frame = estimator_file_frame(header, payload);
    FUZZ_CHECK(frame.ok(), "the writer refuses an accepted header");
    again = frame->head + std::string(header) + std::string(payload) + frame->trailer;
  } else {
    FUZZ_CHECK(parsed->major() == 1 && parsed->minor() == 0, "an unknown version accepted");
    again = std::string(bytes.substr(0, bytes.size() - kEstimatorChecksumBytes));
    const uint32_t crc = crc32_zlib_extend(0, again);
    for (int i = 0; i < 4; ++i) again.push_back(static_cast<char>((crc >> (8 * i)) & 0xFF));
  }
  FUZZ_CHECK(again == bytes, "framing the contents again does not reproduce the file");
  Result<FittedModel> model = model_from_bytes(payload);
  if (!model.ok()) check_error(model.error(), ErrorKind::kInvalidData, {"model file: "});
}

}  // namespace
}  // namespace korrin::fuzz

KORRIN_FUZZ_BYTES_TARGET()
