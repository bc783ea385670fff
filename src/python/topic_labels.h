// The private module function of korrin.label_topics: n-gram label
// candidates of token lists and their document co-occurrence with words.
#ifndef KORRIN_PYTHON_TOPIC_LABELS_H_
#define KORRIN_PYTHON_TOPIC_LABELS_H_

#include "python/py.h"

namespace korrin::python {

// Sentinel-terminated table.
PyMethodDef* topic_label_functions();

}  // namespace korrin::python

#endif  // KORRIN_PYTHON_TOPIC_LABELS_H_
