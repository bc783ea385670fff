// PageBuffer: a large, uninitialised, read-write byte buffer taken straight
// from the operating system, for reading a whole file into memory.
//
// DESCRIPTION
//   The memory is an anonymous private mapping, asked to be backed by huge
//   pages where the kernel offers them (madvise MADV_HUGEPAGE), so that
//   filling 32 MB costs a few dozen page faults rather than thousands, which
//   matters on virtual machines, where each fault is expensive.  Without
//   huge pages it is ordinary memory.  Returned to the system on destruction.
//
// Move-only: exactly one object unmaps the memory.
//
// Covered by tests/cpp/model_file_test.cpp (through load_model).
#ifndef KORRIN_BASE_PAGE_BUFFER_H_
#define KORRIN_BASE_PAGE_BUFFER_H_

#include <cstddef>
#include <utility>

#include "base/error.h"

namespace korrin {

class PageBuffer {
 public:
  PageBuffer() = default;
  PageBuffer(PageBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer();

  // A buffer of `size` bytes (size > 0).  Throws std::bad_alloc when the
  // system has no memory for it, like any other allocation.
  static PageBuffer allocate(size_t size);

  char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void release();

  char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace korrin

#endif  // KORRIN_BASE_PAGE_BUFFER_H_
