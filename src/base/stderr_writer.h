// The one writer to standard error.  The core writes only two kinds of line
// (the skipped-lines warning of the tab-separated loader and the training
// progress line), both straight to file descriptor 2, never through a
// buffered stream, so they interleave correctly with the interpreter's own
// output.
#ifndef KORRIN_BASE_STDERR_WRITER_H_
#define KORRIN_BASE_STDERR_WRITER_H_

#include <string_view>

namespace korrin {

// Writes all of text to file descriptor 2, retrying after EINTR and partial
// writes.  A failing standard error is ignored: output there is best effort
// and never fails the operation that writes it.
void write_stderr(std::string_view text);

}  // namespace korrin

#endif  // KORRIN_BASE_STDERR_WRITER_H_
