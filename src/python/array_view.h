// _ArrayView: a read-only, 1-D or 2-D array exported through the buffer
// protocol, so that numpy.asarray(view) and memoryview(view) read the memory
// in place, without a copy.
//
// A view either points into the record of another object (a TopicModel's
// matrices), which it keeps alive with a reference, or owns its storage (a
// vector the core built for the call, moved in).  Strides are explicit, so
// a transposed matrix is a view too.  Consumers that ask for a writable
// buffer get BufferError; those that cannot take strides get BufferError
// for a non-contiguous view.  Holds no reference that can form a cycle (its
// owners hold no Python objects), so it needs no GC support.
#ifndef KORRIN_PYTHON_ARRAY_VIEW_H_
#define KORRIN_PYTHON_ARRAY_VIEW_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/py.h"

namespace korrin::python {

// Shape and layout of a view; strides in bytes.
struct ArrayLayout {
  const void* data = nullptr;
  char format = 'd';  // 'd' float64, 'l' or 'q' int64, 'i' int32
  Py_ssize_t itemsize = 8;
  int ndim = 1;
  Py_ssize_t shape[2] = {0, 0};
  Py_ssize_t strides[2] = {0, 0};
};

// The buffer format of an element type.
template <typename T>
constexpr char format_of() {
  if constexpr (std::is_same_v<T, double>) {
    return 'd';
  } else if constexpr (std::is_same_v<T, int64_t>) {
    // NumPy reads 'l' as its default integer where long has 64 bits, so the
    // arrays print and compare like any other int64 array.
    return sizeof(long) == 8 ? 'l' : 'q';
  } else {
    static_assert(std::is_same_v<T, int32_t>, "views hold float64, int64 or int32");
    return 'i';
  }
}

// A C-order rows x cols matrix of T at data; transposed gives the cols x rows
// view of the same memory.
template <typename T>
ArrayLayout matrix_layout(const T* data, size_t rows, size_t cols, bool transposed = false) {
  ArrayLayout layout;
  layout.data = data;
  layout.format = format_of<T>();
  layout.itemsize = sizeof(T);
  layout.ndim = 2;
  const auto r = static_cast<Py_ssize_t>(rows);
  const auto c = static_cast<Py_ssize_t>(cols);
  const auto size = static_cast<Py_ssize_t>(sizeof(T));
  if (transposed) {
    layout.shape[0] = c, layout.shape[1] = r;
    layout.strides[0] = size, layout.strides[1] = c * size;
  } else {
    layout.shape[0] = r, layout.shape[1] = c;
    layout.strides[0] = c * size, layout.strides[1] = size;
  }
  return layout;
}

template <typename T>
ArrayLayout vector_layout(const T* data, size_t size) {
  ArrayLayout layout;
  layout.data = data;
  layout.format = format_of<T>();
  layout.itemsize = sizeof(T);
  layout.shape[0] = static_cast<Py_ssize_t>(size);
  layout.strides[0] = sizeof(T);
  return layout;
}

// The type _korrin._ArrayView, created once per process.
PyObject* array_view_type();

// A view of memory owned by owner's record; takes a new reference to owner.
PyObject* view_of_owner(PyObject* owner, const ArrayLayout& layout);

// A view of memory kept alive by storage (layout.data points into it).
PyObject* view_with_storage(std::shared_ptr<const void> storage, const ArrayLayout& layout);

// A 1-D view that owns values.
template <typename T>
PyObject* view_of_vector(std::vector<T>&& values) {
  auto storage = std::make_shared<const std::vector<T>>(std::move(values));
  const ArrayLayout layout = vector_layout(storage->data(), storage->size());
  return view_with_storage(std::move(storage), layout);
}

// A rows x cols C-order view that owns values (rows * cols of them).
template <typename T>
PyObject* view_of_matrix(std::vector<T>&& values, size_t rows, size_t cols) {
  auto storage = std::make_shared<const std::vector<T>>(std::move(values));
  const ArrayLayout layout = matrix_layout(storage->data(), rows, cols);
  return view_with_storage(std::move(storage), layout);
}

}  // namespace korrin::python

#endif  // KORRIN_PYTHON_ARRAY_VIEW_H_
