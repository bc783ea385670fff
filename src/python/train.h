// The module function train(): binds, converts, runs the training schedule of
// the core and wraps the fitted model.
#ifndef KORRIN_PYTHON_TRAIN_H_
#define KORRIN_PYTHON_TRAIN_H_

#include "python/py.h"

namespace korrin::python {

extern const char kTrainDoc[];
PyObject* train(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace korrin::python

#endif  // KORRIN_PYTHON_TRAIN_H_
