// Covered by tests/test_binding.py (the construction messages) and
// tests/test_module.py.
#include "python/instance.h"

#include "python/ref.h"

namespace korrin::python {

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  Ref name(PyType_GetName(type));
  if (!name) return nullptr;
  PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name.get());
  return nullptr;
}

}  // namespace korrin::python
