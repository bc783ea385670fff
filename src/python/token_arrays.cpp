// _corpus_token_arrays and _corpus_from_token_arrays.  Covered by tests/test_dask.py.
#include "python/token_arrays.h"

#include <string>
#include <utility>
#include <vector>

#include "corpus/token_arrays.h"
#include "python/array_view.h"
#include "python/binder.h"
#include "python/buffer_input.h"
#include "python/convert.h"
#include "python/corpus.h"
#include "python/errors.h"
#include "python/gil.h"
#include "python/ref.h"

namespace korrin::python {
namespace {

const char kCorpusTokensDoc[] =
    "_corpus_token_arrays(corpus)\n--\n\n"
    "The documents of corpus as (offsets, ids): int64 and int32 views; document d's\n"
    "word ids are ids[offsets[d]:offsets[d + 1]], in token order.";
const char* const kCorpusTokensParams[] = {"corpus"};
const Signature kCorpusTokensSig{"_corpus_token_arrays()", kCorpusTokensParams, 1, 1, 1};

// This flattens the corpus into two C++ vectors and hands each one to view_of_vector by move, so
// the arrays are not copied again here.
PyObject* corpus_tokens(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    const Corpus* corpus = nullptr;
    if (!bind(kCorpusTokensSig, args, kwargs, slots) ||
        !arg_corpus(slots[0], "corpus", &corpus)) {
      return nullptr;
    }
    // The GIL is released while the arrays are built; the lambda touches no Python objects and
    // returns plain vectors.
    TokenArrays arrays = without_gil([&] { return corpus_token_arrays(*corpus); });
    Ref offsets(view_of_vector(std::move(arrays.offsets)));
    if (!offsets) return nullptr;
    Ref ids(view_of_vector(std::move(arrays.ids)));
    // If this view fails, returning drops offsets through its Ref, so the first view does not
    // leak.
    if (!ids) return nullptr;
    // PyTuple_Pack takes its own references; the Refs drop theirs on return, leaving the tuple as
    // the only owner.
    return PyTuple_Pack(2, offsets.get(), ids.get());
  });
}

const char kCorpusFromTokensDoc[] =
    "_corpus_from_token_arrays(offsets, ids, vocabulary, doc_names, doc_labels)\n--\n\n"
    "The Corpus whose documents are given as by _corpus_token_arrays (integer arrays),\n"
    "with these words, document names and labels.";
const char* const kCorpusFromTokensParams[] = {"offsets", "ids", "vocabulary", "doc_names",
                                               "doc_labels"};
const Signature kCorpusFromTokensSig{"_corpus_from_token_arrays()", kCorpusFromTokensParams, 5, 5, 5};

// This rebuilds a corpus from the two arrays and three string lists. Any argument that fails
// conversion returns with that converter's exception set.
PyObject* corpus_from_tokens(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    NumberBuffer offsets;
    NumberBuffer ids;
    StrList vocabulary;
    StrList doc_names;
    StrList doc_labels;
    if (!bind(kCorpusFromTokensSig, args, kwargs, slots) ||
        !arg_number_buffer(slots[0], "offsets", &offsets) ||
        !arg_number_buffer(slots[1], "ids", &ids) ||
        !arg_str_list(slots[2], "vocabulary", &vocabulary) ||
        !arg_str_list(slots[3], "doc_names", &doc_names) ||
        !arg_str_list(slots[4], "doc_labels", &doc_labels)) {
      return nullptr;
    }
    // StrList items are string_views, so each list is copied into owned std::strings that the
    // corpus builder receives by value.
    auto strings = [](const StrList& list) {
      return std::vector<std::string>(list.items.begin(), list.items.end());
    };
    // The GIL stays held: the arrays could be written by Python code in
    // another thread while they are read.
    Result<Corpus> corpus = corpus_from_token_arrays(offsets.array(), ids.array(),
                                                     strings(vocabulary), strings(doc_names),
                                                     strings(doc_labels));
    // Rejected input from corpus_from_token_arrays, such as arrays that do not form a valid
    // corpus, becomes a Python exception here.
    if (!corpus.ok()) return raise_error(corpus.error());
    return wrap_corpus(std::move(corpus).value());
  });
}

}  // namespace

PyMethodDef* token_array_functions() {
  // The table is a function-local static, so the pointer returned stays valid for the life of the
  // process.
  static PyMethodDef table[] = {
      {"_corpus_token_arrays", as_cfunction(corpus_tokens), METH_VARARGS | METH_KEYWORDS,
       kCorpusTokensDoc},
      {"_corpus_from_token_arrays", as_cfunction(corpus_from_tokens), METH_VARARGS | METH_KEYWORDS,
       kCorpusFromTokensDoc},
      {nullptr, nullptr, 0, nullptr},
  };
  return table;
}

}  // namespace korrin::python
