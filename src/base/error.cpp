// Covered through its users: os errors by tests/cpp/corpus_file_test.cpp and
// tests/test_files.py, internal faults by tests/test_binding.py.
#include "base/error.h"

#include <string.h>

#include <string>

namespace korrin {

Error os_error(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return Error{ErrorKind::kIo,
               std::string(text) + " (os error " + std::to_string(errnum) + ")", errnum};
}

void internal_fault(const char* file, int line, const char* what) {
  throw InternalFault(std::string("internal fault: ") + what + " at " + file +
                      ":" + std::to_string(line));
}

}  // namespace korrin
