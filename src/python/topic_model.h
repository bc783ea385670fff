// The Python class TopicModel: an immutable holder of one fitted model.
//
// The whole class lives in topic_model.cpp: the type with its read-only
// properties and repr, the matrix and top-word methods, log_likelihood, and
// inference for new documents (infer, infer_strings), and the model file
// (save, the static load, and pickling through __reduce__ and the private
// static _from_bytes), and the private members of the korrin package:
// _word_topic_view and _doc_topic_view (read-only views of the model's
// memory, no copy), _to_bytes (the model file's bytes) and _infer_csr
// (inference of CSR rows, one random stream per row).  Instances are made by
// the module functions train() and _train() and by loading.
#ifndef KORRIN_PYTHON_TOPIC_MODEL_H_
#define KORRIN_PYTHON_TOPIC_MODEL_H_

#include "engine/fitted_model.h"
#include "python/py.h"

namespace korrin::python {

// Creates the type once per process; returns a borrowed reference.
PyObject* topic_model_type();

// A new TopicModel object owning record.
PyObject* wrap_topic_model(FittedModel&& record);

// The record of obj if obj is a TopicModel object (exactly that type), else
// nullptr with TypeError "'{type}' object cannot be converted to
// 'TopicModel'".
const FittedModel* model_of(PyObject* obj);

}  // namespace korrin::python

#endif  // KORRIN_PYTHON_TOPIC_MODEL_H_
