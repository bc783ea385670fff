// How a long core operation learns that its caller wants it to stop.
//
// Operations that may run for a long time (training, inference, reading or
// writing large files) take an InterruptCheck and a context pointer and call
// check(context) at safe points: between sweeps, between documents, every few
// megabytes of I/O, while waiting for a file to open.  When it returns true
// the operation stops at once, frees what it built and returns the
// kInterrupted error below; nothing half-built is returned.  The binding
// layer passes a check that looks for pending signals (Ctrl-C), so a
// KeyboardInterrupt raised there is the exception the user sees.
#ifndef KORRIN_BASE_INTERRUPT_H_
#define KORRIN_BASE_INTERRUPT_H_

#include "base/error.h"

namespace korrin {

// Asked at safe points; returning true stops the operation.
using InterruptCheck = bool (*)(void* context);

// A check with its context; the default never interrupts.
struct Interrupt {
  InterruptCheck check = nullptr;
  void* context = nullptr;

  bool requested() const { return check != nullptr && check(context); }
};

// The error an interrupted operation returns.
inline Error interrupted_error() { return Error{ErrorKind::kInterrupted, "interrupted"}; }

}  // namespace korrin

#endif  // KORRIN_BASE_INTERRUPT_H_
