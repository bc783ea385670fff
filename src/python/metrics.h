// Counts for judging topics, handed to Python: the private module functions
// _cooccurrence_counts (over a Corpus), _cooccurrence_counts_texts (over raw
// texts, tokenised in the core), _cooccurrence_counts_tokens (over token
// lists, matched to the words while the GIL is held).
//
// Each function converts its arguments with the GIL held, runs the counting
// (output/cooccurrence.h) with the GIL released, taking it back only for the
// Ctrl-C check between batches of documents, and returns
// (num_windows, word_counts, pair_counts): an int and two int64 views.
// Covered by tests/test_metrics.py.
#ifndef KORRIN_PYTHON_METRICS_H_
#define KORRIN_PYTHON_METRICS_H_

#include "python/py.h"

namespace korrin::python {

// The private functions above; sentinel-terminated.
PyMethodDef* metrics_functions();

}  // namespace korrin::python

#endif  // KORRIN_PYTHON_METRICS_H_
