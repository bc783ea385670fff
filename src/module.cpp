// The module _korrin: PyInit__korrin and register().  Nothing else happens at
// import.  Covered by tests/test_module.py.
#include <cstdint>
#include <initializer_list>

#include "python/array_view.h"
#include "python/chain_merger.h"
#include "python/corpus.h"
#include "python/doc_freq.h"
#include "python/errors.h"
#include "python/files.h"
#include "python/metrics.h"
#include "python/module_functions.h"
#include "python/partition_sampler.h"
#include "python/phrases.h"
#include "python/py.h"
#include "python/ref.h"
#include "python/schedule_steps.h"
#include "python/token_arrays.h"
#include "python/topic_labels.h"
#include "python/topic_model.h"
#include "python/vectorize.h"

namespace korrin::python {
namespace {

// The interpreter that first imported the module.  Types are created once per
// process and shared by every import in it, so a second interpreter, whose
// objects must not mix with the first one's, is refused.
int64_t g_interpreter_id = -1;

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_korrin",  // m_name
    "",         // m_doc
    0,          // m_size: no per-module state
    nullptr,    // m_methods: functions are added by register(), in order
    nullptr, nullptr, nullptr, nullptr,
};

// Adds obj (a new reference, stolen) under name and appends name to __all__.
bool add_attribute(PyObject* module, const char* name, PyObject* obj) {
  Ref owned(obj);
  if (!owned) return false;
  Ref all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = Ref(PyList_New(0));
    if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return false;
  }
  Ref py_name(PyUnicode_FromString(name));
  if (!py_name || PyList_Append(all.get(), py_name.get()) < 0) return false;
  return PyModule_AddObjectRef(module, name, owned.get()) == 0;
}

// A new function object for def, bound to module.
PyObject* new_function(PyObject* module, PyMethodDef* def) {
  Ref module_name(PyModule_GetNameObject(module));
  if (!module_name) return nullptr;
  return PyCFunction_NewEx(def, module, module_name.get());
}

// Adds the public attributes in their documented order, then the private
// functions and the private array-view type, which stay out of __all__.
bool register_module(PyObject* module) {
  PyObject* corpus = corpus_type();
  if (!corpus || !add_attribute(module, "Corpus", Py_NewRef(corpus))) return false;
  PyObject* topic_model = topic_model_type();
  if (!topic_model || !add_attribute(module, "TopicModel", Py_NewRef(topic_model))) return false;
  for (PyMethodDef* def = module_functions(); def->ml_name; ++def) {
    if (!add_attribute(module, def->ml_name, new_function(module, def))) return false;
  }
  for (PyMethodDef* table : {private_module_functions(), vectorize_functions(),
                             metrics_functions(), doc_freq_functions(), file_functions(),
                             phrase_functions(), topic_label_functions()}) {
    for (PyMethodDef* def = table; def->ml_name; ++def) {
      Ref function(new_function(module, def));
      if (!function || PyModule_AddObjectRef(module, def->ml_name, function.get()) < 0) {
        return false;
      }
    }
  }
  PyObject* array_view = array_view_type();
  if (!array_view || PyModule_AddObjectRef(module, "_ArrayView", array_view) < 0) return false;
  // korrin.dask's private parts: corpus parts as token arrays, a part's
  // sampler and the merger of the partitioned chain.
  for (PyMethodDef* def = token_array_functions(); def->ml_name; ++def) {
    Ref function(new_function(module, def));
    if (!function || PyModule_AddObjectRef(module, def->ml_name, function.get()) < 0) {
      return false;
    }
  }
  // The training schedule's steps, which korrin.dask's driver walks.
  PyObject* steps = schedule_steps_type();
  if (!steps || PyModule_AddObjectRef(module, "_ScheduleSteps", steps) < 0) return false;
  PyObject* sampler = partition_sampler_type();
  PyObject* merger = chain_merger_type();
  return sampler && merger && PyModule_AddObjectRef(module, "_PartitionSampler", sampler) == 0 &&
         PyModule_AddObjectRef(module, "_ChainMerger", merger) == 0;
}

}  // namespace
}  // namespace korrin::python

PyMODINIT_FUNC PyInit__korrin(void) {
  using namespace korrin::python;
  return guarded([]() -> PyObject* {
    const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) return nullptr;
    if (g_interpreter_id >= 0 && g_interpreter_id != id) {
      PyErr_SetString(PyExc_ImportError,
                      "_korrin can be imported in only one interpreter per process");
      return nullptr;
    }
    if (!init_errors()) return nullptr;
    Ref module(PyModule_Create(&module_def));
    if (!module || !register_module(module.get())) return nullptr;
    g_interpreter_id = id;
    return module.release();
  });
}
