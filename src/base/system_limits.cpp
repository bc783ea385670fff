// Covered through its users: tests/cpp/train_test.cpp (a num_topics beyond
// memory), tests/cpp/dtm_test.cpp and tests/test_infer.py.
#include "base/system_limits.h"

#include <unistd.h>

namespace korrin {

uint64_t physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

uint64_t memory_budget_bytes() {
  const uint64_t physical = physical_memory_bytes();
  return physical == 0 ? uint64_t{1} << 32 : physical / 2;
}

}  // namespace korrin
