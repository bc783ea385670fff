// The interrupt check the binding hands to every long core operation
// (training, inference, reading and writing files).
//
// The check runs PyErr_CheckSignals: Python-level signal handlers run there,
// and when one raises (Ctrl-C gives KeyboardInterrupt) the check returns
// true, the core operation stops and returns its kInterrupted error, and
// raise_error() leaves the handler's exception as the one the caller sees.
// Every call runs with the interpreter lock held, so the check may run
// Python code at any of the core's safe points.
#ifndef KORRIN_PYTHON_INTERRUPT_H_
#define KORRIN_PYTHON_INTERRUPT_H_

#include "base/interrupt.h"

namespace korrin::python {

// True when a signal handler raised an exception (now pending).  The context
// is unused.
bool signal_pending(void* context);

// The check above, ready to pass to a core operation.
inline Interrupt pending_signals() { return Interrupt{signal_pending, nullptr}; }

}  // namespace korrin::python

#endif  // KORRIN_PYTHON_INTERRUPT_H_
