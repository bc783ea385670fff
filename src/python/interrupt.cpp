// Covered by the interrupt tests in tests/test_binding.py, tests/test_infer.py
// and tests/test_resource_bounds.py.
#include "python/interrupt.h"

#include "python/py.h"

namespace korrin::python {

bool signal_pending(void*) { return PyErr_CheckSignals() != 0; }

}  // namespace korrin::python
