// The argument binder shared by every Python-visible callable.
//
// Each callable declares a static Signature: its display name ("train()",
// "Corpus.from_dtm()"), its parameter names in order, how many of them may be
// given by position (the rest are keyword-only) and how many leading
// parameters are required.  bind() fills one slot per parameter from the
// (tuple, dict) calling form with the interpreter's semantics and raises the
// binding TypeErrors:
//
//   "{} takes {} positional arguments but {} {} given"
//   "{} takes from {} to {} positional arguments but {} {} given"
//   "{} got an unexpected keyword argument '{}'"
//   "{} got multiple values for argument '{}'"
//   "{} missing {} required {} {}: {}"
//
// A slot left unbound is nullptr.  An explicit None is passed through as
// Py_None; the converters of optional parameters treat it as "not given".
#ifndef KORRIN_PYTHON_BINDER_H_
#define KORRIN_PYTHON_BINDER_H_

#include <cstddef>

#include "python/py.h"

namespace korrin::python {

struct Signature {
  const char* display;        // "train()" or "Corpus.from_dtm()"
  const char* const* names;   // num_params parameter names
  size_t num_params;
  size_t num_positional;      // parameters that may be given by position
  size_t num_required;        // the leading required parameters
};

inline constexpr size_t kMaxParams = 16;

// Binds args (a tuple) and kwargs (a dict or nullptr) to slots[0..num_params).
// Slots hold borrowed references.  Returns false with TypeError set.
bool bind(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** slots);

// An entry point of any of the calling conventions (METH_NOARGS,
// METH_VARARGS | METH_KEYWORDS) as the PyCFunction a PyMethodDef stores; the
// flags beside it tell the interpreter how to call it back.
template <typename F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace korrin::python

#endif  // KORRIN_PYTHON_BINDER_H_
