// Reading a UTF-8 text file one line at a time.
//
// A LineReader scans the buffer of a BufferedReader (base/buffered_io.h),
// which owns the open file and its 8192-byte read buffer.  Lines end at LF; a CR directly before the LF belongs to the line ending;
// the last line may lack its LF, and an LF at the very end of the file does
// not start another line.  Each line is checked to be well-formed UTF-8
// before it is handed out.
//
// COST: one read(2) per 8192 bytes.  A line that lies inside the buffer is
// returned as a view into it, without copying; a longer line is gathered in
// one growing string, so memory is proportional to the longest line and the
// work is linear in the file size.
//
// BOUNDS: a line may hold at most max_line_bytes bytes before its LF (by
// default memory_budget_bytes(), half of physical memory); a longer one is
// refused as soon as it passes the limit, so a file without line feeds (a
// device such as /dev/zero, an endless FIFO) cannot exhaust memory.  The
// caller's Interrupt is asked every 4 MiB read and while a FIFO is waited
// for (base/interruptible_io.h).
#ifndef KORRIN_CORPUS_LINE_READER_H_
#define KORRIN_CORPUS_LINE_READER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/buffered_io.h"
#include "base/error.h"
#include "base/interrupt.h"
#include "base/system_limits.h"

namespace korrin {

class LineReader {
 public:
  // Opens path for reading, to be read through `interrupt` with lines of at
  // most max_line_bytes.  Fails with kInvalidInput "file name contained an
  // unexpected NUL byte" when path contains a NUL (nothing is opened), with
  // the operating system's error ("{} (os error {})", kIo), or with
  // interrupted_error() while waiting for a FIFO's writer.
  static Result<LineReader> open(std::string_view path, Interrupt interrupt = {},
                                 uint64_t max_line_bytes = memory_budget_bytes());

  // Move-only: owns the file, which is closed exactly once.
  LineReader(LineReader&& other) noexcept = default;
  LineReader& operator=(LineReader&& other) noexcept = default;
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader() = default;

  // The next line without its line ending, or nullopt at the end of the
  // file.  The view is valid until the next call.  Fails with the operating
  // system's error when a read fails (a directory fails here, with EISDIR);
  // with kInvalidData "stream did not contain valid UTF-8"; with
  // kInvalidData "{path}: line {n} is longer than {max} bytes, the memory
  // limit" (n counted from 1); or with interrupted_error().  After a failure
  // the reader must not be used again except to be closed.
  // REQUIRES: the reader is open.
  Result<std::optional<std::string_view>> next();

  // Closes the file now (the destructor does it otherwise).
  void close();

 private:
  LineReader(BufferedReader file, std::string_view path, uint64_t max_line_bytes)
      : file_(std::move(file)), path_(path), max_line_bytes_(max_line_bytes) {}

  // The error for the line being read, which has passed max_line_bytes_.
  Error line_too_long() const;

  BufferedReader file_;
  std::string path_;        // as given, for messages
  uint64_t max_line_bytes_;
  uint64_t lines_read_ = 0;  // lines returned so far
  bool open_ = true;
  bool at_eof_ = false;
  std::string long_line_;  // a line that spans more than one buffer fill
};

}  // namespace korrin

#endif  // KORRIN_CORPUS_LINE_READER_H_
