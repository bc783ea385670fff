// Covered by tests/test_module.py.
#include "python/module_functions.h"

#include "python/corpus_methods.h"
#include "python/train.h"

namespace korrin::python {

PyMethodDef* module_functions() {
  static PyMethodDef table[] = {
      {"train", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(train)),
       METH_VARARGS | METH_KEYWORDS, kTrainDoc},
      {"load_stopwords", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(load_stopwords)),
       METH_VARARGS | METH_KEYWORDS, kLoadStopwordsDoc},
      {nullptr, nullptr, 0, nullptr},
  };
  return table;
}

}  // namespace korrin::python
