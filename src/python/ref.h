// Ref: one strong reference to a Python object, released on destruction.
//
// Move-only, because a copy would have to take a second reference silently.
// release() hands the reference over to the caller (for returning to the
// interpreter or to a stealing API such as PyList_SetItem).
#ifndef KORRIN_PYTHON_REF_H_
#define KORRIN_PYTHON_REF_H_

#include <utility>

#include "python/py.h"

namespace korrin::python {

class Ref {
 public:
  Ref() = default;
  // Takes ownership of a new reference (may be null).
  explicit Ref(PyObject* owned) : p_(owned) {}
  // Takes a new reference to a borrowed object.
  static Ref borrow(PyObject* borrowed) {
    Py_XINCREF(borrowed);
    return Ref(borrowed);
  }
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(p_);
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  PyObject* release() { return std::exchange(p_, nullptr); }

 private:
  PyObject* p_ = nullptr;
};

}  // namespace korrin::python

#endif  // KORRIN_PYTHON_REF_H_
