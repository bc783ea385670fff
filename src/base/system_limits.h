// Limits taken from the machine, shared by every operation that could be
// asked to allocate more than the machine holds.
//
// The rule: one call may commit at most half of the physical memory, which
// leaves room for the interpreter, the inputs and the results beside it.  A
// request beyond that is refused with a clear error before anything is
// allocated, instead of ending in an out-of-memory kill or a MemoryError
// after minutes of work.
//
// Covered through its users: tests/cpp/train_test.cpp (a num_topics beyond
// memory), tests/cpp/dtm_test.cpp and tests/test_infer.py.
#ifndef KORRIN_BASE_SYSTEM_LIMITS_H_
#define KORRIN_BASE_SYSTEM_LIMITS_H_

#include <cstdint>

namespace korrin {

// Bytes of physical memory, or 0 when the system does not say.
uint64_t physical_memory_bytes();

// Half of physical_memory_bytes(); 4 GiB when the system does not say.
uint64_t memory_budget_bytes();

}  // namespace korrin

#endif  // KORRIN_BASE_SYSTEM_LIMITS_H_
