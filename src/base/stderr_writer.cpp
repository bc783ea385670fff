// Covered by tests/cpp/text_file_test.cpp (the skipped-lines warning) and
// tests/cpp/train_test.cpp (the progress line).
#include "base/stderr_writer.h"

#include <errno.h>
#include <unistd.h>

namespace korrin {

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(2, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace korrin
