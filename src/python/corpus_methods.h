// Entry points of the Corpus class's factories and methods, each defined in
// the file of the subsystem it drives.  Signatures are the (tuple, dict)
// calling form; self is nullptr for the static methods.
#ifndef KORRIN_PYTHON_CORPUS_METHODS_H_
#define KORRIN_PYTHON_CORPUS_METHODS_H_

#include "python/py.h"

namespace korrin::python {

// corpus_from_strings.cpp
extern const char kFromStringsDoc[];
PyObject* corpus_from_strings(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace korrin::python

#endif  // KORRIN_PYTHON_CORPUS_METHODS_H_
