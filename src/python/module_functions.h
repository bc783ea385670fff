// The module-level functions train() and load_stopwords(), in the order
// register() adds them after the classes.
#ifndef KORRIN_PYTHON_MODULE_FUNCTIONS_H_
#define KORRIN_PYTHON_MODULE_FUNCTIONS_H_

#include "python/py.h"

namespace korrin::python {

// A sentinel-terminated table.
PyMethodDef* module_functions();

}  // namespace korrin::python

#endif  // KORRIN_PYTHON_MODULE_FUNCTIONS_H_
