// Covered by tests/cpp/model_file_test.cpp (through load_model).
#include "base/page_buffer.h"

#include <sys/mman.h>

#include <new>

namespace korrin {

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

PageBuffer::~PageBuffer() { release(); }

void PageBuffer::release() {
  if (data_) munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

PageBuffer PageBuffer::allocate(size_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  // Advice only: where huge pages are unavailable the mapping works as is.
  madvise(p, size, MADV_HUGEPAGE);
#endif
  PageBuffer buffer;
  buffer.data_ = static_cast<char*>(p);
  buffer.size_ = size;
  return buffer;
}

}  // namespace korrin
