// The private Python class _korrin._ChainMerger: a ChainMerger
// (engine/chain_merger.h) for the korrin.dask layer, on the client that
// drives a partitioned fit.  Messages are bytes objects
// (engine/partition_messages.h).  finish() hands the state over to a new
// TopicModel; the merger is spent after it.
#ifndef KORRIN_PYTHON_CHAIN_MERGER_H_
#define KORRIN_PYTHON_CHAIN_MERGER_H_

#include "python/py.h"

namespace korrin::python {

// Creates the type once per process; returns a borrowed reference, or
// nullptr with an exception set.
PyObject* chain_merger_type();

}  // namespace korrin::python

#endif  // KORRIN_PYTHON_CHAIN_MERGER_H_
