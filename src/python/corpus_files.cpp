// Corpus factories and methods that read or write files: from_text_file,
// from_tsv_file, load, save; and the module function load_stopwords.
// Covered by tests/test_files.py.
#include <string>
#include <utility>

#include "corpus/corpus_file.h"
#include "corpus/stoplist.h"
#include "corpus/text_file.h"
#include "python/binder.h"
#include "python/convert.h"
#include "python/corpus_methods.h"
#include "python/corpus.h"
#include "python/errors.h"
#include "python/load_options.h"
#include "python/ref.h"

namespace korrin::python {

// The text before "--" is the call signature that CPython exposes as __text_signature__, so it
// must stay in step with kTextFileParams; the bare * makes every parameter after path
// keyword-only.
const char kFromTextFileDoc[] =
    "from_text_file(path, *, stopwords=None, min_doc_freq=1, max_doc_fraction=1.0, "
    "id_field=False, token_regex=None)\n"
    "--\n"
    "\n"
    "Load from a plain text file (one document per line).";

const char kFromTsvFileDoc[] =
    "from_tsv_file(path, *, id_column=0, label_column=None, text_column=1, stopwords=None, "
    "min_doc_freq=1, max_doc_fraction=1.0, token_regex=None)\n"
    "--\n"
    "\n"
    "Load from a tab-separated file (e.g. KORRIN's id TAB label TAB text layout).";

const char kLoadDoc[] =
    "load(path)\n--\n\nLoad a preprocessed binary corpus file produced by `preprocess` or "
    "`corpus.save()`.";

const char kSaveDoc[] =
    "save($self, path)\n--\n\nSave corpus to a binary file that can be reloaded with "
    "`Corpus.load()`.";

const char kLoadStopwordsDoc[] =
    "load_stopwords(path)\n--\n\nLoad a stopword list from a file (one word per line, # "
    "comments ignored).\n\nReturns: List[str]";

namespace {

// One parameter list shared by the load, save and load_stopwords signatures, each of which takes
// only a path.
const char* const kPathParam[] = {"path"};

const char* const kTextFileParams[] = {"path",        "stopwords", "min_doc_freq",
                                       "max_doc_fraction", "id_field", "token_regex"};
// Six names, of which only path may be given by position and only path is required, as in the
// docstring's "path, *".
const Signature kTextFileSig{"Corpus.from_text_file()", kTextFileParams, 6, 1, 1};

const char* const kTsvFileParams[] = {"path",      "id_column",    "label_column",
                                      "text_column", "stopwords",  "min_doc_freq",
                                      "max_doc_fraction", "token_regex"};
// Eight names, with path again the only positional and the only required one.
const Signature kTsvFileSig{"Corpus.from_tsv_file()", kTsvFileParams, 8, 1, 1};

const Signature kLoadSig{"Corpus.load()", kPathParam, 1, 1, 1};
const Signature kSaveSig{"Corpus.save()", kPathParam, 1, 1, 1};
const Signature kLoadStopwordsSig{"load_stopwords()", kPathParam, 1, 1, 1};

// Shared tail of the three loaders: a failed core Result becomes a ValueError through raise_error
// and returns nullptr, and a good one is moved into a new Python Corpus object.
PyObject* finish_load(Result<Corpus> corpus) {
  if (!corpus.ok()) return raise_error(corpus.error());
  return wrap_corpus(std::move(corpus).value());
}

}  // namespace

PyObject* corpus_from_text_file(PyObject*, PyObject* args, PyObject* kwargs) {
  // guarded turns any C++ exception thrown inside into a Python exception and a nullptr return, so
  // nothing unwinds into the interpreter.
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    // bind fills one slot per name in the signature, in the order of kTextFileParams, which is the
    // order the arg_* calls below read them in.
    if (!bind(kTextFileSig, args, kwargs, slots)) return nullptr;
    std::string_view path;
    CommonLoadArgs common;
    bool id_field = false;
    // The conversions short-circuit: the first one that fails has already set an exception naming
    // its parameter, and the rest are skipped.
    if (!arg_str(slots[0], "path", &path) ||
        !arg_opt_str_list(slots[1], "stopwords", &common.stopwords) ||
        !arg_u32(slots[2], "min_doc_freq", &common.min_doc_freq) ||
        !arg_f64(slots[3], "max_doc_fraction", &common.max_doc_fraction) ||
        !arg_bool(slots[4], "id_field", &id_field) ||
        !arg_opt_str(slots[5], "token_regex", &common.token_regex)) {
      return nullptr;
    }
    // The plain-text layout, with or without a leading id field, goes to the same loader as TSV;
    // only the layout inside the options differs.
    return finish_load(load_text_file(path, make_load_options(common, PlainText{id_field})));
  });
}

PyObject* corpus_from_tsv_file(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    if (!bind(kTsvFileSig, args, kwargs, slots)) return nullptr;
    std::string_view path;
    Tsv layout;
    CommonLoadArgs common;
    if (!arg_str(slots[0], "path", &path) ||
        !arg_u64(slots[1], "id_column", &layout.id_column) ||
        !arg_opt_u64(slots[2], "label_column", &layout.label_column) ||
        !arg_u64(slots[3], "text_column", &layout.text_column) ||
        !arg_opt_str_list(slots[4], "stopwords", &common.stopwords) ||
        !arg_u32(slots[5], "min_doc_freq", &common.min_doc_freq) ||
        !arg_f64(slots[6], "max_doc_fraction", &common.max_doc_fraction) ||
        !arg_opt_str(slots[7], "token_regex", &common.token_regex)) {
      return nullptr;
    }
    // Same loader as from_text_file; the Tsv layout tells it which columns hold the id, the
    // optional label and the text.
    return finish_load(load_text_file(path, make_load_options(common, layout)));
  });
}

PyObject* corpus_load(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    std::string_view path;
    if (!bind(kLoadSig, args, kwargs, slots) || !arg_str(slots[0], "path", &path)) return nullptr;
    return finish_load(load_corpus(path));
  });
}

PyObject* corpus_save(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    std::string_view path;
    if (!bind(kSaveSig, args, kwargs, slots) || !arg_str(slots[0], "path", &path)) return nullptr;
    // Reaches the C++ Corpus held by the Python object self, so the core writer can work on it
    // directly.
    CorpusAccess corpus(self);
    Result<void> saved = save_corpus(*corpus, path);
    // A failed save goes through raise_error and so surfaces as ValueError, not OSError.
    if (!saved.ok()) return raise_error(saved.error());
    Py_RETURN_NONE;
  });
}

PyObject* load_stopwords(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    std::string_view path;
    if (!bind(kLoadStopwordsSig, args, kwargs, slots) || !arg_str(slots[0], "path", &path)) {
      return nullptr;
    }
    auto words = load_stoplist(path);
    if (!words.ok()) return raise_error(words.error());
    // The set's own iteration order: entries are distinct, order unspecified.
    Ref list(PyList_New(0));
    if (!list) return nullptr;
    for (const std::string& word : *words) {
      Ref item(to_py_str(word));
      // PyList_Append takes its own reference, so item's Ref can drop its reference at the end of
      // each pass.
      if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
  });
}

}  // namespace korrin::python
