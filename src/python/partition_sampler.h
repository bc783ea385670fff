// The private Python class _korrin._PartitionSampler: a PartitionSampler
// (engine/partition_sampler.h) for the korrin.dask layer, which keeps one per
// part of a corpus on the worker that holds the part.  Every message in and
// out is a bytes object (engine/partition_messages.h); assignments are the
// raw bytes of one 32-bit topic per token.  The sweeps run with the GIL
// released.  A sampler is mutable scratch, used by one call at a time: a
// call made while another one runs raises RuntimeError.
#ifndef KORRIN_PYTHON_PARTITION_SAMPLER_H_
#define KORRIN_PYTHON_PARTITION_SAMPLER_H_

#include "python/py.h"

namespace korrin::python {

// Creates the type once per process; returns a borrowed reference, or
// nullptr with an exception set.
PyObject* partition_sampler_type();

}  // namespace korrin::python

#endif  // KORRIN_PYTHON_PARTITION_SAMPLER_H_
