// Covered by tests/test_module.py.
#include "python/module_functions.h"

namespace korrin::python {

PyMethodDef* module_functions() {
  static PyMethodDef table[] = {
      {nullptr, nullptr, 0, nullptr},
  };
  return table;
}

}  // namespace korrin::python
