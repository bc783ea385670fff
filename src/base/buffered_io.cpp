// Covered by tests/cpp/corpus_file_test.cpp (exact reads and writes of the
// corpus file), tests/cpp/text_file_test.cpp and tests/cpp/stoplist_test.cpp
// (the line reader built on BufferedReader).
#include "base/buffered_io.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace korrin {
namespace {

Error eof_error() { return Error{ErrorKind::kInvalidData, "failed to fill whole buffer"}; }

}  // namespace

// ---- BufferedReader --------------------------------------------------------

BufferedReader::BufferedReader(FileDescriptor fd, std::optional<uint64_t> file_size,
                               Interrupt interrupt)
    : fd_(std::move(fd)),
      io_(interrupt),
      buffer_(std::make_unique_for_overwrite<char[]>(kIoBufferBytes)),
      file_size_(file_size) {}

Result<BufferedReader> BufferedReader::open(std::string_view path, Interrupt interrupt) {
  Result<FileDescriptor> fd = open_for_reading(path, interrupt);
  if (!fd.ok()) return std::move(fd).error();
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return os_error(errno);
  std::optional<uint64_t> size;
  // Only a regular file's st_size is kept; a pipe or device leaves file_size_ empty, so
  // bytes_remaining() reports nullopt for it.
  if (S_ISREG(st.st_mode)) size = static_cast<uint64_t>(st.st_size);
  return BufferedReader(std::move(*fd), size, interrupt);
}

Result<size_t> BufferedReader::read_some(char* dst, size_t n) {
  KORRIN_ASSIGN_OR_RETURN(const size_t got, io_.read(fd_.get(), dst, n));
  // file_offset_ counts every byte taken from the descriptor, including those still unconsumed in
  // buffer_; bytes_remaining() subtracts that part.
  file_offset_ += got;
  return got;
}

Result<void> BufferedReader::read_exact(void* out, size_t n) {
  char* dst = static_cast<char*>(out);
  const size_t held = end_ - begin_;
  // The buffer holds the whole request, so no system call is made.
  if (held >= n) {
    if (n > 0) std::memcpy(dst, buffer_.get() + begin_, n);
    begin_ += n;
    return {};
  }
  if (held > 0) std::memcpy(dst, buffer_.get() + begin_, held);
  dst += held;
  n -= held;
  // Held bytes are drained into dst and the buffer is marked empty, so the loop below may
  // overwrite it from offset 0.
  begin_ = end_ = 0;
  while (n > 0) {
    // A request at least as large as the buffer bypasses it.
    const bool direct = n >= kIoBufferBytes;
    // Example: 10000 bytes still wanted. A direct read that returns 5000 leaves 5000, which is
    // below 8192. The next read then fills buffer_ with up to 8192 bytes, copies 5000 out, and
    // keeps the rest between begin_ and end_.
    KORRIN_ASSIGN_OR_RETURN(const size_t got,
                            read_some(direct ? dst : buffer_.get(),
                                      direct ? n : kIoBufferBytes));
    // Zero bytes from read(2) means end of file; bytes already copied into out stay there.
    if (got == 0) return eof_error();
    if (direct) {
      dst += got;
      n -= got;
    } else {
      const size_t take = std::min(n, got);
      std::memcpy(dst, buffer_.get(), take);
      dst += take;
      n -= take;
      begin_ = take;
      end_ = got;
    }
  }
  return {};
}

Result<uint16_t> BufferedReader::read_u16() {
  unsigned char b[2];
  KORRIN_RETURN_IF_ERROR(read_exact(b, sizeof b));
  // Byte 0 is the low byte: bytes 0x34 0x12 give 0x1234.
  return static_cast<uint16_t>(b[0] | b[1] << 8);
}

Result<uint32_t> BufferedReader::read_u32() {
  unsigned char b[4];
  KORRIN_RETURN_IF_ERROR(read_exact(b, sizeof b));
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

void BufferedReader::consume(size_t n) {
  KORRIN_DCHECK(n <= end_ - begin_);
  begin_ += n;
}

Result<bool> BufferedReader::refill() {
  // Unlike consume's debug-only check, this holds in every build: refilling a non-empty buffer
  // would discard unconsumed bytes.
  KORRIN_CHECK(begin_ == end_);
  KORRIN_ASSIGN_OR_RETURN(const size_t got, read_some(buffer_.get(), kIoBufferBytes));
  begin_ = 0;
  end_ = got;
  return got > 0;
}

std::optional<uint64_t> BufferedReader::bytes_remaining() const {
  if (!file_size_) return std::nullopt;
  const uint64_t position = file_offset_ - (end_ - begin_);
  // Example: file_offset_ 8192 with begin_ 100 and end_ 8192 puts the position at 100. A file that
  // grew after opening can put the position past file_size_, which gives 0 instead of wrapping.
  return *file_size_ > position ? *file_size_ - position : 0;
}

// ---- BufferedWriter --------------------------------------------------------

BufferedWriter::BufferedWriter(int fd, Interrupt interrupt)
    : fd_(fd), io_(interrupt), buffer_(std::make_unique_for_overwrite<char[]>(kIoBufferBytes)) {}

Result<void> BufferedWriter::write(const void* data, size_t n) {
  if (n == 0) return {};  // an empty string or document: nothing to copy
  // Example: len_ 8000 plus n 300 exceeds 8192, so the 8000 bytes go out first and the 300 are
  // then copied in. Any n of 8192 or more finds the buffer empty here, so a direct write never
  // overtakes buffered bytes.
  if (len_ + n > kIoBufferBytes) KORRIN_RETURN_IF_ERROR(flush());
  if (n >= kIoBufferBytes) {
    return write_all(static_cast<const char*>(data), n, "failed to write whole buffer");
  }
  std::memcpy(buffer_.get() + len_, data, n);
  len_ += n;
  return {};
}

Result<void> BufferedWriter::write_u16(uint16_t v) {
  const unsigned char bytes[2] = {static_cast<unsigned char>(v),
                                  static_cast<unsigned char>(v >> 8)};
  return write(bytes, sizeof bytes);
}

Result<void> BufferedWriter::write_u32(uint32_t v) {
  const unsigned char bytes[4] = {
      static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
      static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  return write(bytes, sizeof bytes);
}

Result<void> BufferedWriter::flush() {
  KORRIN_RETURN_IF_ERROR(write_all(buffer_.get(), len_, "failed to write the buffered data"));
  len_ = 0;
  return {};
}

Result<void> BufferedWriter::write_all(const char* data, size_t n, const char* stalled) {
  while (n > 0) {
    KORRIN_ASSIGN_OR_RETURN(const size_t written, io_.write(fd_, data, n));
    // A write of zero bytes makes no progress; without this check the loop would repeat forever.
    if (written == 0) return Error{ErrorKind::kIo, stalled};
    data += written;
    n -= written;
  }
  return {};
}

}  // namespace korrin
