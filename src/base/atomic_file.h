// Replacing a file's contents all at once.
//
// DESCRIPTION
//   replace_file writes new contents to a temporary file in the target's
//   directory, flushes it to disk (fsync), renames it over the target and
//   flushes the directory, so that a reader, a crash or a failure part-way
//   sees either the old file or the complete new one, never a mixture.  On
//   any failure the temporary file is removed and the target is untouched.
//   A process killed part-way (kill -9) cannot remove its temporary file:
//   the next save of the same target removes those whose process is gone.
//
//   An existing file is replaced only if the process may write it (as
//   faccessat(2) with AT_EACCESS says): the rename itself would need only a
//   writable directory, and must not become a way around a read-only file
//   or another user's file.
//
//   The new file keeps an existing file's permission bits (and, where the
//   process may, its owner); a new file gets 0666 reduced by the umask.  A
//   symbolic link is followed to its final target, which is replaced; the
//   link stays in place.
//
//   Some targets cannot be replaced this way and are opened and written in
//   place instead: a target that is not a regular file (a FIFO, a device:
//   renaming would put a regular file where the FIFO was), and an existing
//   file whose directory refuses new entries (the caller could always write
//   that file itself).  A failure part-way then leaves what was written.
//   A FIFO without a reader is waited for in steps that ask the caller's
//   Interrupt (base/interruptible_io.h), so a save to it can be stopped.
//
// COST
//   The contents are written once; fsync of the file and of its directory
//   make a save wait for the disk.
//
// ASSUMPTIONS
//   Nobody else renames or removes the temporary file (its name starts with
//   a dot and the target's name and is unique per process and call), and
//   the processes that save into one directory run on one machine (a
//   temporary file whose process id names no process here is taken as
//   left by a killed save).
#ifndef KORRIN_BASE_ATOMIC_FILE_H_
#define KORRIN_BASE_ATOMIC_FILE_H_

#include <string_view>

#include "absl/functional/function_ref.h"
#include "absl/types/span.h"
#include "base/error.h"
#include "base/interrupt.h"

namespace korrin {

// Writes the whole contents to the descriptor it is given, flushing any
// buffer it keeps.  It must not close the descriptor.
using ContentWriter = absl::FunctionRef<Result<void>(int fd)>;

// Replaces the file at `path` with what `write_contents` writes, as above.
// Fails with "file name contained an unexpected NUL byte" (nothing touched),
// with the "{} (os error {})" of the failing system call ("Permission denied
// (os error 13)" for an existing file the process may not write), with
// interrupted_error() when `interrupt` asks while waiting for a FIFO's
// reader, or with the error of write_contents (which should write through
// the same interrupt).
Result<void> replace_file(std::string_view path, ContentWriter write_contents,
                          Interrupt interrupt = {});

// replace_file with contents that are the given byte chunks, back to back.
// The chunks are written through one BufferedWriter (base/buffered_io.h):
// small ones are gathered in its buffer, a chunk of 8 KiB or more goes
// straight from the caller's memory to the file, so nothing is joined or
// copied first.  The interrupt is asked every 4 MiB written.  Fails as
// replace_file.
// REQUIRES: the chunks stay valid and unchanged during the call.
Result<void> replace_file_with_chunks(std::string_view path,
                                      absl::Span<const std::string_view> chunks,
                                      Interrupt interrupt = {});

}  // namespace korrin

#endif  // KORRIN_BASE_ATOMIC_FILE_H_
