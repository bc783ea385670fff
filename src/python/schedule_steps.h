// The private type _korrin._ScheduleSteps: the training schedule's step plan
// (engine/schedule.h) as a Python iterator, for the korrin.dask driver,
// which runs the schedule over a cluster and must follow the steps the
// in-process engines follow.
#ifndef KORRIN_PYTHON_SCHEDULE_STEPS_H_
#define KORRIN_PYTHON_SCHEDULE_STEPS_H_

#include "python/py.h"

namespace korrin::python {

// The type object (a borrowed reference, created on first use), or nullptr
// with an exception set.
PyObject* schedule_steps_type();

}  // namespace korrin::python

#endif  // KORRIN_PYTHON_SCHEDULE_STEPS_H_
