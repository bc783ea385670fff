// Buffered reading and writing of a file descriptor, each through one
// 8192-byte buffer.
//
// BufferedReader owns the descriptor it reads.  It serves exact reads of
// fixed-size fields (gathered across refills; reaching the end of the file
// first is an error) and, for scanners such as the line reader, direct
// access to the bytes it holds.  BufferedWriter borrows a descriptor and
// collects small writes into its buffer.
//
// COST: one read(2) or write(2) per 8192 bytes.  A run of at least the
// buffer's size bypasses the buffer and goes straight to or from the
// caller's memory, so long token runs cost no copy.
//
// Both go through InterruptibleIo (base/interruptible_io.h): a FIFO or pipe
// that is not ready is waited for in steps, and the caller's Interrupt is
// asked while waiting and every 4 MiB; when it answers true, the read or
// write fails with interrupted_error() (kInterrupted, "interrupted").
#ifndef KORRIN_BASE_BUFFERED_IO_H_
#define KORRIN_BASE_BUFFERED_IO_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/file_descriptor.h"
#include "base/interrupt.h"
#include "base/interruptible_io.h"

namespace korrin {

// The size of every read and write buffer of the core's file formats.
inline constexpr size_t kIoBufferBytes = 8192;

// Move-only: owns the descriptor, which is closed exactly once.
class BufferedReader {
 public:
  // Opens `path` for reading (a FIFO: once a writer has written or come and
  // gone), reading later through `interrupt`.  Fails with "file name
  // contained an unexpected NUL byte" (nothing opened), the "{} (os error {})"
  // of open(2), or interrupted_error().
  static Result<BufferedReader> open(std::string_view path, Interrupt interrupt = {});

  BufferedReader(BufferedReader&& other) noexcept = default;
  BufferedReader& operator=(BufferedReader&& other) noexcept = default;
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;
  ~BufferedReader() = default;

  // Reads exactly `n` bytes into `out`.  Fails with "failed to fill whole
  // buffer" (kInvalidData) when the file ends first, or with the os error
  // of read(2), or interrupted_error().  After a failure the reader's
  // position is unspecified.
  Result<void> read_exact(void* out, size_t n);

  // Reads one little-endian u16 or u32.  Fails as read_exact.
  Result<uint16_t> read_u16();
  Result<uint32_t> read_u32();

  // The bytes read from the file but not yet consumed; valid until the next
  // call that reads.
  std::string_view buffered() const {
    return std::string_view(buffer_.get() + begin_, end_ - begin_);
  }

  // Marks the first n buffered bytes as consumed.
  // REQUIRES: n <= buffered().size().
  void consume(size_t n);

  // Replaces the (fully consumed) buffer with the file's next bytes.
  // Returns false at the end of the file; fails with the os error of
  // read(2) (a directory fails here, with EISDIR) or interrupted_error().
  // REQUIRES: buffered().empty().
  Result<bool> refill();

  // The number of bytes between the current position and the end of the
  // file as it was when opened, or nullopt when the file has no known size
  // (a pipe or device).  Only an upper bound for sizing reservations.
  std::optional<uint64_t> bytes_remaining() const;

  // Closes the file now (the destructor does it otherwise).  Nothing was
  // written, so a failing close loses no data.
  void close() { fd_.reset(); }

 private:
  BufferedReader(FileDescriptor fd, std::optional<uint64_t> file_size, Interrupt interrupt);

  // Reads at most n bytes into dst; 0 at the end of the file.
  Result<size_t> read_some(char* dst, size_t n);

  FileDescriptor fd_;
  InterruptibleIo io_;
  std::unique_ptr<char[]> buffer_;     // kIoBufferBytes
  size_t begin_ = 0;                   // next unread byte of buffer_
  size_t end_ = 0;                     // one past the last filled byte
  uint64_t file_offset_ = 0;           // bytes taken from the descriptor
  std::optional<uint64_t> file_size_;  // st_size of a regular file
};

// Writes to a borrowed descriptor through a buffer.  Not copyable: two
// copies would interleave their buffers.  The owner calls flush() at the end;
// bytes still buffered when the writer is destroyed are dropped.
class BufferedWriter {
 public:
  // Writes to fd through `interrupt`.
  // REQUIRES: fd stays open for the writer's lifetime.
  explicit BufferedWriter(int fd, Interrupt interrupt = {});
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  // Appends n bytes.  A write that does not fit into the free space first
  // writes the buffer out; a run of at least the buffer's size then goes
  // straight to the descriptor.  Fails with the os error of write(2), with
  // "failed to write whole buffer" (kIo) when the system accepts no more
  // bytes of a direct run, or with interrupted_error().
  Result<void> write(const void* data, size_t n);

  // Appends a little-endian u16 or u32.  Fails as write.
  Result<void> write_u16(uint16_t v);
  Result<void> write_u32(uint32_t v);

  // Writes out the bytes held in the buffer.  Fails as write, with "failed
  // to write the buffered data" when the system accepts no more bytes.
  Result<void> flush();

 private:
  // Writes all n bytes of data; `stalled` is the message when write(2)
  // accepts none.
  Result<void> write_all(const char* data, size_t n, const char* stalled);

  int fd_;
  InterruptibleIo io_;
  std::unique_ptr<char[]> buffer_;  // kIoBufferBytes
  size_t len_ = 0;
};

}  // namespace korrin

#endif  // KORRIN_BASE_BUFFERED_IO_H_
