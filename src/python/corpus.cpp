// Covered by tests/test_corpus.py.
#include "python/corpus.h"

#include <string>

#include "python/convert.h"
#include "python/corpus_methods.h"
#include "python/errors.h"
#include "python/ref.h"

namespace korrin::python {
namespace {

PyObject* g_corpus_type = nullptr;  // created once per process

PyObject* get_num_docs(PyObject* self, void*) {
  return guarded([&] {
    CorpusAccess corpus(self);
    return PyLong_FromUnsignedLongLong(corpus->num_docs());
  });
}

PyObject* get_num_types(PyObject* self, void*) {
  return guarded([&] {
    CorpusAccess corpus(self);
    return PyLong_FromUnsignedLongLong(corpus->num_types());
  });
}

PyObject* get_total_tokens(PyObject* self, void*) {
  return guarded([&] {
    CorpusAccess corpus(self);
    return PyLong_FromUnsignedLongLong(corpus->total_tokens());
  });
}

PyObject* get_vocabulary(PyObject* self, void*) {
  return guarded([&] {
    CorpusAccess corpus(self);
    return to_py_str_list(corpus->vocabulary);
  });
}

PyObject* get_doc_names(PyObject* self, void*) {
  return guarded([&] {
    CorpusAccess corpus(self);
    return to_py_str_list(corpus->doc_names);
  });
}

PyObject* get_doc_labels(PyObject* self, void*) {
  return guarded([&] {
    CorpusAccess corpus(self);
    return to_py_str_list(corpus->doc_labels);
  });
}

PyObject* corpus_repr(PyObject* self) {
  return guarded([&] {
    CorpusAccess corpus(self);
    const std::string text = "Corpus(num_docs=" + std::to_string(corpus->num_docs()) +
                             ", num_types=" + std::to_string(corpus->num_types()) +
                             ", total_tokens=" + std::to_string(corpus->total_tokens()) + ")";
    return to_py_str(text);
  });
}

template <typename F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

constexpr int kStatic = METH_VARARGS | METH_KEYWORDS | METH_STATIC;

PyMethodDef corpus_methods[] = {
    {"from_text_file", as_cfunction(corpus_from_text_file), kStatic, kFromTextFileDoc},
    {"from_tsv_file", as_cfunction(corpus_from_tsv_file), kStatic, kFromTsvFileDoc},
    {"load", as_cfunction(corpus_load), kStatic, kLoadDoc},
    {"save", as_cfunction(corpus_save), METH_VARARGS | METH_KEYWORDS, kSaveDoc},
    {"from_strings", as_cfunction(corpus_from_strings), kStatic, kFromStringsDoc},
    {"from_dtm", as_cfunction(corpus_from_dtm), kStatic, kFromDtmDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef corpus_getset[] = {
    {"num_docs", get_num_docs, nullptr, nullptr, nullptr},
    {"num_types", get_num_types, nullptr, nullptr, nullptr},
    {"total_tokens", get_total_tokens, nullptr, nullptr, nullptr},
    {"vocabulary", get_vocabulary, nullptr,
     "Ordered vocabulary list: vocabulary[word_id] == word string.", nullptr},
    {"doc_names", get_doc_names, nullptr, nullptr, nullptr},
    {"doc_labels", get_doc_labels, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot corpus_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Corpus>)},
    {Py_tp_repr, reinterpret_cast<void*>(corpus_repr)},
    {Py_tp_methods, corpus_methods},
    {Py_tp_getset, corpus_getset},
    {0, nullptr},
};

PyType_Spec corpus_spec = {
    .name = "_korrin.Corpus",
    .basicsize = static_cast<int>(sizeof(Instance<Corpus>)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = corpus_slots,
};

}  // namespace

PyObject* corpus_type() {
  if (!g_corpus_type) g_corpus_type = PyType_FromSpec(&corpus_spec);
  return g_corpus_type;
}

PyObject* wrap_corpus(Corpus&& record) {
  PyObject* type = corpus_type();
  if (!type) return nullptr;
  return wrap_record(type, std::move(record));
}

bool arg_corpus(PyObject* slot, const char* name, PyObject** out) {
  if (!slot) return true;
  PyObject* type = corpus_type();
  if (!type) return false;
  const int is_corpus = PyObject_IsInstance(slot, type);
  if (is_corpus < 0) return false;
  if (!is_corpus) {
    raise_cannot_convert(slot, "Corpus");
    prefix_type_error(name);
    return false;
  }
  *out = slot;
  return true;
}

}  // namespace korrin::python
