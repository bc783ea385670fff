// The Python class TopicModel: an immutable holder of one fitted model.
#ifndef KORRIN_PYTHON_TOPIC_MODEL_H_
#define KORRIN_PYTHON_TOPIC_MODEL_H_

#include "engine/train.h"
#include "python/instance.h"
#include "python/py.h"

namespace korrin::python {

using FittedModel = korrin::FittedModel;
using ModelAccess = SharedAccess<FittedModel>;

// Creates the type once per process; returns a borrowed reference.
PyObject* topic_model_type();

// A new TopicModel object owning record.
PyObject* wrap_topic_model(FittedModel&& record);

}  // namespace korrin::python

#endif  // KORRIN_PYTHON_TOPIC_MODEL_H_
