// The module-level functions: the public train() and load_stopwords(), in
// the order register() adds them after the classes, and the private ones
// (a leading underscore, not in __all__).
#ifndef KORRIN_PYTHON_MODULE_FUNCTIONS_H_
#define KORRIN_PYTHON_MODULE_FUNCTIONS_H_

#include "python/py.h"

namespace korrin::python {

// Sentinel-terminated tables.
PyMethodDef* module_functions();
PyMethodDef* private_module_functions();

}  // namespace korrin::python

#endif  // KORRIN_PYTHON_MODULE_FUNCTIONS_H_
