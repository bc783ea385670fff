// Tests of the estimator file's container (engine/estimator_file.h) and of
// writing a file from chunks (base/atomic_file.h): frames that read back,
// both checksums (CRC-32C written, zlib's CRC-32 of format 1.0 read), each
// refusal with its field and offset, and bounded reading of endless or
// lying inputs.  The package's golden files are checked by
// tests/test_package.py.
#include "engine/estimator_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "base/crc32c.h"
#include "testing/temp_dir.h"

namespace korrin {
namespace {

// A small header that is valid UTF-8 JSON. build() places it at offset 24, so the header's bytes
// start there.
constexpr std::string_view kHeader = R"({"params":{},"fitted":{"seed":1}})";
constexpr std::string_view kPayload = "model file bytes \x89\x00\xff";

// Appends the low `width` bytes of v, least significant first. For example, v = 0x0102 with width
// 2 appends 0x02, then 0x01.
void put_le(std::string& out, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A file built field by field, independently of the writer: any version,
// any lengths, checksum by either algorithm.
std::string build(uint16_t major, uint16_t minor, std::string_view header,
                  std::string_view payload, bool zlib_crc) {
  // Layout: the magic, then major (2 bytes) at offset 8, minor (2) at 10, header length (4) at 12
  // and payload length (8) at 16. The header starts at 24, followed by the payload and a 4-byte
  // checksum.
  std::string out(kEstimatorFileMagic);
  put_le(out, major, 2);
  put_le(out, minor, 2);
  put_le(out, header.size(), 4);
  put_le(out, payload.size(), 8);
  out.append(header);
  out.append(payload);
  // The checksum covers every byte before it, magic included. The zlib flag chooses between the
  // two algorithms.
  put_le(out, zlib_crc ? crc32_zlib_extend(0, out) : crc32c(out), 4);
  return out;
}

// The frame holds only the bytes around the header and payload. The writer emits those two itself,
// so they are spliced in here to get the whole file.
std::string written(std::string_view header, std::string_view payload) {
  Result<EstimatorFileFrame> frame = estimator_file_frame(header, payload);
  EXPECT_TRUE(frame.ok());
  return frame->head + std::string(header) + std::string(payload) + frame->trailer;
}

// "123456789" is the usual CRC check input. The last line shows that extending the checksum of
// "1234" with "56789" equals a single pass, so a checksum can be built chunk by chunk.
TEST(EstimatorFileTest, ZlibCrcKnownValues) {
  EXPECT_EQ(crc32_zlib_extend(0, "123456789"), 0xCBF43926u);
  EXPECT_EQ(crc32_zlib_extend(0, ""), 0u);
  EXPECT_EQ(crc32_zlib_extend(crc32_zlib_extend(0, "1234"), "56789"), 0xCBF43926u);
}

TEST(EstimatorFileTest, WriterFrameIsVersion2WithCrc32cAndReadsBack) {
  const std::string bytes = written(kHeader, kPayload);
  // The writer's output must equal the hand-built version 2.0 frame with CRC-32C, byte for byte.
  EXPECT_EQ(bytes, build(2, 0, kHeader, kPayload, false));
  Result<EstimatorFile> file = estimator_file_from_bytes(bytes);
  ASSERT_TRUE(file.ok()) << file.error().message;
  EXPECT_EQ(file->major(), 2);
  EXPECT_EQ(file->header(), kHeader);
  EXPECT_EQ(file->payload(), kPayload);
}

TEST(EstimatorFileTest, Version1WithZlibCrcStillReads) {
  Result<EstimatorFile> file = estimator_file_from_bytes(build(1, 0, kHeader, kPayload, true));
  ASSERT_TRUE(file.ok()) << file.error().message;
  EXPECT_EQ(file->major(), 1);
  EXPECT_EQ(file->payload(), kPayload);
  // Each version reads only its own checksum.
  EXPECT_FALSE(estimator_file_from_bytes(build(1, 0, kHeader, kPayload, false)).ok());
  EXPECT_FALSE(estimator_file_from_bytes(build(2, 0, kHeader, kPayload, true)).ok());
}

struct Refusal {
  const char* name;
  std::string bytes;
  std::string message;
};

TEST(EstimatorFileTest, RefusalsNameFieldAndOffset) {
  const std::string good = written(kHeader, kPayload);
  std::string flipped = good;
  // Byte 30 lies inside the header, so only the checksum can catch this change.
  flipped[30] ^= 0x01;
  std::string huge_payload = good;
  // Sets all 8 bytes of the payload length at offset 16, making it the largest 64-bit value.
  huge_payload.replace(16, 8, std::string(8, '\xff'));
  // A truncated or over-long file is reported against this declared end.
  const std::string expected_end = std::to_string(good.size());
  const std::vector<Refusal> cases = {
      {"empty", "", "truncated korrin estimator file (0 bytes)"},
      {"part of the magic", good.substr(0, 5), "truncated korrin estimator file (5 bytes)"},
      {"foreign magic", "\x89PNG\r\n\x1a\n" + good.substr(8),
       "not a korrin estimator file (wrong magic bytes)"},
      {"short foreign bytes", "abc", "not a korrin estimator file (wrong magic bytes)"},
      {"fixed fields cut", good.substr(0, 20), "truncated korrin estimator file (20 bytes)"},
      {"newer minor", build(2, 1, kHeader, kPayload, false),
       "estimator file format 2.1 (offset 8) is newer than this korrin reads (up to 2.0); "
       "update korrin"},
      {"newer major", build(3, 0, kHeader, kPayload, false),
       "estimator file format 3.0 (offset 8) is newer than this korrin reads (up to 2.0); "
       "update korrin"},
      {"unknown older", build(0, 9, kHeader, kPayload, false),
       "unknown estimator file format 0.9 (offset 8); this korrin reads 1.0 and 2.0"},
      {"unknown minor of 1", build(1, 1, kHeader, kPayload, true),
       "unknown estimator file format 1.1 (offset 8); this korrin reads 1.0 and 2.0"},
      {"huge header length",
       good.substr(0, 12) + std::string("\x01\x00\x00\x40", 4) + good.substr(16),
       "damaged korrin estimator file: header length 1073741825 at offset 12 is out of "
       "range (at most 1073741824)"},
      {"payload length overflows", huge_payload,
       "damaged korrin estimator file: payload length 18446744073709551615 at offset 16 "
       "is out of range"},
      {"truncated body", good.substr(0, good.size() - 1),
       "truncated korrin estimator file (" + std::to_string(good.size() - 1) +
           " bytes, the lengths at offsets 12 and 16 declare " + expected_end + ")"},
      {"trailing bytes", good + "xy",
       "damaged korrin estimator file: 2 bytes after the end of the estimator file (offset " +
           expected_end + ")"},
      {"flipped byte", flipped,
       "damaged korrin estimator file: checksum mismatch (the CRC-32C at offset " +
           std::to_string(good.size() - 4) + " is "},
      {"header not UTF-8", build(2, 0, "{\"a\":\"\xff\"}", kPayload, false),
       "damaged korrin estimator file: the header is not UTF-8 JSON (a bad sequence at "
       "offset 30)"},
  };
  for (const Refusal& c : cases) {
    Result<EstimatorFile> file = estimator_file_from_bytes(c.bytes);
    ASSERT_FALSE(file.ok()) << c.name;
    EXPECT_EQ(file.error().kind, ErrorKind::kInvalidData) << c.name;
    // Only a prefix is compared. The checksum message goes on with the two computed values, and
    // those are not pinned here.
    EXPECT_EQ(file.error().message.substr(0, c.message.size()), c.message) << c.name;
    // The same refusal from a file, where the size is checked before reading.
    TempDir dir;
    // Loading from disk must give exactly the same message as reading from memory.
    Result<EstimatorFile> loaded = load_estimator_file(dir.write("f.klda", c.bytes));
    ASSERT_FALSE(loaded.ok()) << c.name;
    EXPECT_EQ(loaded.error().message, file.error().message) << c.name;
  }
}

// Every shorter prefix is refused. So is the change of one bit in any byte, whether in the magic,
// version, lengths, body or checksum.
TEST(EstimatorFileTest, EveryTruncationAndEveryFlippedByteIsRefused) {
  const std::string good = written(kHeader, kPayload);
  for (size_t end = 0; end < good.size(); ++end) {
    EXPECT_FALSE(estimator_file_from_bytes(good.substr(0, end)).ok()) << end;
  }
  for (size_t at = 0; at < good.size(); ++at) {
    std::string bad = good;
    bad[at] ^= 0x10;
    EXPECT_FALSE(estimator_file_from_bytes(bad).ok()) << at;
  }
}

TEST(EstimatorFileTest, EndlessAndLyingStreamsFailAtOnce) {
  // /dev/zero never ends: the magic is refused after 24 bytes.
  Result<EstimatorFile> zero = load_estimator_file("/dev/zero");
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message, "not a korrin estimator file (wrong magic bytes)");

  // A FIFO (no size) whose fixed fields claim a payload beyond any memory.
  TempDir dir;
  const std::string fifo = dir.file("pipe");
  // A FIFO reports no size, so the loader cannot check the length before reading and has to stop
  // on the fixed fields alone.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Only the 24 fixed bytes are kept, and the payload length is then raised far beyond any memory
  // limit.
  std::string lying = written(kHeader, kPayload).substr(0, 24);
  lying.replace(16, 8, std::string("\x00\x00\x00\x00\x00\x00\x00\x7f", 8));
  // Starts as an error, so a reader thread that never assigns leaves a failing result.
  Result<EstimatorFile> loaded = Error{ErrorKind::kIo, "not run"};
  // Opening a FIFO for reading waits for a writer, so the load runs in its own thread while this
  // thread writes.
  std::thread reader([&] { loaded = load_estimator_file(fifo); });
  const std::string_view chunks[] = {lying, std::string_view("more bytes that are never read")};
  Result<void> saved = replace_file_with_chunks(fifo, chunks);
  // Joined before `loaded` is read, so the reader's write to it is complete and visible.
  reader.join();
  EXPECT_TRUE(saved.ok()) << saved.error().message;
  ASSERT_FALSE(loaded.ok());
  EXPECT_NE(loaded.error().message.find("that can sensibly be held in memory"),
            std::string::npos)
      << loaded.error().message;

  // A whole file through the same FIFO reads back.
  const std::string good = written(kHeader, kPayload);
  // The same path is reused: after the first pair of calls the FIFO is still in place, and a whole
  // file read through it loads normally.
  std::thread second([&] { loaded = load_estimator_file(fifo); });
  const std::string_view whole[] = {good};
  ASSERT_TRUE(replace_file_with_chunks(fifo, whole).ok());
  second.join();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(loaded->payload(), kPayload);
}

TEST(EstimatorFileTest, WriterRefusesWhatNoReaderWouldTake) {
  // The writer rejects a header that no reader could accept. Its error kind is invalid input,
  // while the reader's refusals above are invalid data.
  Result<EstimatorFileFrame> bad = estimator_file_frame("\xc3(", kPayload);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, ErrorKind::kInvalidInput);
  EXPECT_EQ(bad.error().message, "estimator file: the header is not UTF-8");
}

// Replacing a file keeps its mode and leaves no temporary file beside it. An empty chunk adds
// nothing.
TEST(AtomicFileTest, ChunksAreWrittenBackToBackAndFailuresKeepTheOldFile) {
  TempDir dir;
  const std::string path = dir.write("out.bin", "old contents");
  ::chmod(path.c_str(), 0640);
  // A chunk larger than the writer's buffer goes straight to the file.
  const std::string big(100000, 'b');
  const std::string_view chunks[] = {"head:", "", big, ":tail"};
  ASSERT_TRUE(replace_file_with_chunks(path, chunks).ok());
  // Only the target remains in the directory, with no leftover temporary file.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.bin"});
  std::string expected = "head:" + big + ":tail";
  std::ifstream in(path, std::ios::binary);
  const std::string contents((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(contents, expected);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The new file keeps the old file's permission bits of 0640.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Interrupted part-way (more than 4 MiB): the old file stays, nothing else.
  const std::string huge(size_t{5} << 20, 'h');
  const std::string_view huge_chunks[] = {huge};
  // The callback is given the context pointer, and a return of true stops the write. This one asks
  // to stop every time it is called.
  const Interrupt stop{[](void*) { return true; }, nullptr};
  Result<void> interrupted = replace_file_with_chunks(path, huge_chunks, stop);
  ASSERT_FALSE(interrupted.ok());
  EXPECT_EQ(interrupted.error().kind, ErrorKind::kInterrupted);
  std::ifstream again(path, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), expected);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.bin"});

  // A path whose directory does not exist fails with the OS error ENOENT, which is kept in
  // os_errno.
  Result<void> missing = replace_file_with_chunks(dir.file("no/such"), chunks);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_errno, ENOENT);
}

}  // namespace
}  // namespace korrin
