// Reading flat arrays of numbers from Python objects through the buffer
// protocol, without copying: NumPy arrays, memoryviews, array.array, bytes.
//
// NumberBuffer holds the exporter's buffer for its lifetime (the memory stays
// valid and, for NumPy, cannot be resized) and describes it as a core
// NumberArray.  Accepted: one dimension, C-contiguous, native byte order,
// element formats bool '?', signed b h i l q, unsigned B H I L Q, float f d
// (with an optional '@', '=' or native-order '<' / '>' prefix).  Move-only:
// exactly one object releases the buffer.
#ifndef KORRIN_PYTHON_BUFFER_INPUT_H_
#define KORRIN_PYTHON_BUFFER_INPUT_H_

#include "base/number_array.h"
#include "python/py.h"

namespace korrin::python {

class NumberBuffer {
 public:
  NumberBuffer() = default;
  NumberBuffer(NumberBuffer&& other) noexcept;
  NumberBuffer& operator=(NumberBuffer&& other) noexcept;
  NumberBuffer(const NumberBuffer&) = delete;
  NumberBuffer& operator=(const NumberBuffer&) = delete;
  ~NumberBuffer();

  // The elements; an empty array when nothing is held.
  const NumberArray& array() const { return array_; }

  // Acquires obj's buffer.  Returns false with TypeError set when obj has no
  // buffer or it is not a 1-D C-contiguous array of a supported number type:
  // "a 1-D contiguous array of numbers is needed, not '{type}'", "... not a
  // {n}-D buffer", "unsupported element format '{format}'".
  bool acquire(PyObject* obj);

 private:
  void release();

  Py_buffer view_{};
  bool held_ = false;
  NumberArray array_{};
};

// Converter for a required array parameter (see convert.h): a TypeError is
// prefixed with "argument '{name}': ".
bool arg_number_buffer(PyObject* slot, const char* name, NumberBuffer* out);

}  // namespace korrin::python

#endif  // KORRIN_PYTHON_BUFFER_INPUT_H_
