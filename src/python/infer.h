// The TopicModel methods infer() and infer_strings(): bind, convert, build the
// new documents and run inference in the core, return one list of K floats
// per document.
#ifndef KORRIN_PYTHON_INFER_H_
#define KORRIN_PYTHON_INFER_H_

#include "python/py.h"

namespace korrin::python {

extern const char kInferDoc[];
extern const char kInferStringsDoc[];
PyObject* model_infer(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* model_infer_strings(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace korrin::python

#endif  // KORRIN_PYTHON_INFER_H_
