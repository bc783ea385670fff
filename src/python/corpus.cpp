// The Python class Corpus: type, properties, repr, the static factories,
// save, pickling through __reduce__ and _from_bytes, and the count rows of
// _from_csr and _to_csr.  Covered by tests/test_corpus.py, tests/test_dtm.py,
// tests/test_files.py, tests/test_persistence.py, tests/test_binding.py and
// tests/test_native_corpus.py.
#include "python/corpus.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corpus/corpus_csr.h"
#include "corpus/corpus_file.h"
#include "corpus/dtm.h"
#include "corpus/pipeline.h"
#include "corpus/text_file.h"
#include "python/array_view.h"
#include "python/binder.h"
#include "python/buffer_input.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/gil.h"
#include "python/instance.h"
#include "python/interrupt.h"
#include "python/load_options.h"
#include "python/ref.h"
#include "python/vectorize.h"

namespace korrin::python {
namespace {

// Starts out null and is set by corpus_type() to the type PyType_FromSpec returns. That reference
// is kept for the rest of the process and never released here. If creation fails, the pointer
// stays null, so the next call tries again.
PyObject* g_corpus_type = nullptr;  // created once per process

// ---- Properties and repr.

// Runs read(record) for a property or method of self, inside guarded().
template <typename Read>
PyObject* with_corpus(PyObject* self, Read&& read) {
  return guarded([&]() -> PyObject* {
    // corpus_of raises TypeError and returns nullptr unless self is exactly a Corpus object. In
    // that case read never runs and the nullptr, with the exception still set, passes back through
    // guarded to Python.
    const Corpus* corpus = corpus_of(self);
    return corpus ? read(*corpus) : nullptr;
  });
}

// Each count property builds a new Python int on every access, so a getter returns nullptr only if
// the check in with_corpus fails or the int cannot be allocated.
PyObject* get_num_docs(PyObject* self, void*) {
  return with_corpus(self,
                     [](const Corpus& c) { return PyLong_FromUnsignedLongLong(c.num_docs()); });
}

PyObject* get_num_types(PyObject* self, void*) {
  return with_corpus(self,
                     [](const Corpus& c) { return PyLong_FromUnsignedLongLong(c.num_types()); });
}

PyObject* get_total_tokens(PyObject* self, void*) {
  return with_corpus(
      self, [](const Corpus& c) { return PyLong_FromUnsignedLongLong(c.total_tokens()); });
}

PyObject* get_vocabulary(PyObject* self, void*) {
  // Builds a new list on every access, so changing the returned list leaves the record's
  // vocabulary untouched. doc_names and doc_labels below work the same way.
  return with_corpus(self, [](const Corpus& c) { return to_py_str_list(c.vocabulary); });
}

PyObject* get_doc_names(PyObject* self, void*) {
  return with_corpus(self, [](const Corpus& c) { return to_py_str_list(c.doc_names); });
}

PyObject* get_doc_labels(PyObject* self, void*) {
  return with_corpus(self, [](const Corpus& c) { return to_py_str_list(c.doc_labels); });
}

PyObject* corpus_repr(PyObject* self) {
  return with_corpus(self, [](const Corpus& c) {
    // With two documents, five word types and nine tokens, this gives "Corpus(num_docs=2,
    // num_types=5, total_tokens=9)".
    const std::string text = "Corpus(num_docs=" + std::to_string(c.num_docs()) +
                             ", num_types=" + std::to_string(c.num_types()) +
                             ", total_tokens=" + std::to_string(c.total_tokens()) + ")";
    return to_py_str(text);
  });
}

// ---- Factories and methods.

PyObject* finish_load(Result<Corpus> corpus) {
  // Turns a core error into a Python exception, so every factory that ends here wraps a record
  // only after the core call has succeeded.
  if (!corpus.ok()) return raise_error(corpus.error());
  return wrap_corpus(std::move(corpus).value());
}

const char kFromStringsDoc[] =
    "from_strings(docs, doc_ids=None, stopwords=None, min_doc_freq=1, max_doc_fraction=1.0, "
    "token_regex=None)\n"
    "--\n"
    "\n"
    "Build a Corpus directly from a list of text strings (no file I/O).\n"
    "\n"
    "Args:\n"
    "  docs: List of raw document text strings.\n"
    "  doc_ids: Optional list of document names; defaults to \"doc_0\", \"doc_1\", ...\n"
    "  stopwords: Words to exclude during tokenisation.\n"
    "  min_doc_freq: Drop words appearing in fewer than N documents.\n"
    "  max_doc_fraction: Drop words appearing in more than this fraction of documents.\n"
    "  token_regex: Override the default tokenisation regex.";
const char* const kFromStringsParams[] = {"docs",         "doc_ids",          "stopwords",
                                          "min_doc_freq", "max_doc_fraction", "token_regex"};
const Signature kFromStringsSig{"Corpus.from_strings()", kFromStringsParams, 6, 6, 1};

PyObject* from_strings(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    // bind fills one slot per declared parameter, leaving nullptr for any that were not given.
    // Each converter below then keeps its output's initial value, and that initial value is the
    // default.
    if (!bind(kFromStringsSig, args, kwargs, slots)) return nullptr;
    StrList docs;
    std::optional<StrList> doc_ids;
    CommonLoadArgs common;
    // The || chain stops at the first argument that fails, so only that argument's exception is
    // reported.
    if (!arg_str_list(slots[0], "docs", &docs) ||
        !arg_opt_str_list(slots[1], "doc_ids", &doc_ids) ||
        !arg_opt_str_list(slots[2], "stopwords", &common.stopwords) ||
        !arg_u32(slots[3], "min_doc_freq", &common.min_doc_freq) ||
        !arg_f64(slots[4], "max_doc_fraction", &common.max_doc_fraction) ||
        !arg_opt_str(slots[5], "token_regex", &common.token_regex)) {
      return nullptr;
    }
    // PlainText{false} tells the loader that the strings carry no id field. Names come only from
    // doc_ids or are generated below.
    const LoadOptions options = make_load_options(common, PlainText{false});

    const size_t n = docs.items.size();
    // Extra doc_ids beyond the number of docs are ignored, and missing ones are generated. For
    // example, with 3 docs and doc_ids of length 1, named is 1, and documents 1 and 2 get "doc_1"
    // and "doc_2": the number is the document index, not a counter of generated names.
    const size_t named = doc_ids ? std::min(doc_ids->items.size(), n) : 0;
    std::vector<std::string> generated_names;
    // Cannot underflow, because named is at most n.
    generated_names.reserve(n - named);
    for (size_t i = named; i < n; ++i) generated_names.push_back("doc_" + std::to_string(i));
    std::vector<RawDocument> raw(n);
    for (size_t i = 0; i < n; ++i) {
      // The names and texts are views into docs, doc_ids and generated_names. All three live until
      // load_from_strings returns below, and load_from_strings runs with the GIL held.
      raw[i].name = i < named ? doc_ids->items[i] : std::string_view(generated_names[i - named]);
      raw[i].text = docs.items[i];
    }
    return finish_load(load_from_strings(raw, options));
  });
}

const char kFromTextFileDoc[] =
    "from_text_file(path, *, stopwords=None, min_doc_freq=1, max_doc_fraction=1.0, "
    "id_field=False, token_regex=None)\n"
    "--\n"
    "\n"
    "Load from a plain text file (one document per line).";
const char* const kFromTextFileParams[] = {"path",        "stopwords", "min_doc_freq",
                                           "max_doc_fraction", "id_field", "token_regex"};
const Signature kFromTextFileSig{"Corpus.from_text_file()", kFromTextFileParams, 6, 1, 1};

PyObject* from_text_file(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    if (!bind(kFromTextFileSig, args, kwargs, slots)) return nullptr;
    std::string_view path;
    CommonLoadArgs common;
    // Stays false when id_field is not given, since arg_bool leaves its output unchanged for a
    // null slot.
    bool id_field = false;
    if (!arg_str(slots[0], "path", &path) ||
        !arg_opt_str_list(slots[1], "stopwords", &common.stopwords) ||
        !arg_u32(slots[2], "min_doc_freq", &common.min_doc_freq) ||
        !arg_f64(slots[3], "max_doc_fraction", &common.max_doc_fraction) ||
        !arg_bool(slots[4], "id_field", &id_field) ||
        !arg_opt_str(slots[5], "token_regex", &common.token_regex)) {
      return nullptr;
    }
    const LoadOptions options = make_load_options(common, PlainText{id_field});
    // path and the option strings view str objects bound in slots. The loader runs with the GIL
    // released and receives an Interrupt, and it returns before this lambda ends, so those views
    // outlive the call.
    return finish_load(released_gil([&](const Interrupt& interrupt) {
      return load_text_file(path, options, interrupt);
    }));
  });
}

const char kFromTsvFileDoc[] =
    "from_tsv_file(path, *, id_column=0, label_column=None, text_column=1, stopwords=None, "
    "min_doc_freq=1, max_doc_fraction=1.0, token_regex=None)\n"
    "--\n"
    "\n"
    "Load from a tab-separated file (e.g. KORRIN's id TAB label TAB text layout).";
const char* const kFromTsvFileParams[] = {"path",      "id_column",    "label_column",
                                          "text_column", "stopwords",  "min_doc_freq",
                                          "max_doc_fraction", "token_regex"};
const Signature kFromTsvFileSig{"Corpus.from_tsv_file()", kFromTsvFileParams, 8, 1, 1};

PyObject* from_tsv_file(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    if (!bind(kFromTsvFileSig, args, kwargs, slots)) return nullptr;
    std::string_view path;
    // Columns that are not given keep Tsv's own initial values. label_column stays empty unless a
    // value other than None is passed.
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
    // The same load_text_file entry point serves both layouts; only the layout given to
    // make_load_options differs from from_text_file.
    const LoadOptions options = make_load_options(common, layout);
    return finish_load(released_gil([&](const Interrupt& interrupt) {
      return load_text_file(path, options, interrupt);
    }));
  });
}

const char kFromDtmDoc[] =
    "from_dtm(x, vocabulary=None)\n"
    "--\n"
    "\n"
    "Build a Corpus from a document-term count matrix.\n"
    "\n"
    "Args:\n"
    "  x: List[List[float]] of shape [n_docs, n_words], where x[i][j] is the\n"
    "     count of word j in document i.\n"
    "  vocabulary: optional list of word strings (length must equal n_words).\n"
    "              Defaults to \"0\", \"1\", ... if omitted.";
const char* const kFromDtmParams[] = {"x", "vocabulary"};
const Signature kFromDtmSig{"Corpus.from_dtm()", kFromDtmParams, 2, 2, 1};

PyObject* from_dtm(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    if (!bind(kFromDtmSig, args, kwargs, slots)) return nullptr;
    std::vector<std::vector<double>> rows;
    std::optional<StrList> vocabulary;
    if (!arg_f64_rows(slots[0], "x", &rows) ||
        !arg_opt_str_list(slots[1], "vocabulary", &vocabulary)) {
      return nullptr;
    }
    std::optional<std::vector<std::string>> words;
    // Copies each view into an owned std::string. The views point into str objects held only for
    // this call, while corpus_from_dtm takes the words by move.
    if (vocabulary) words.emplace(vocabulary->items.begin(), vocabulary->items.end());
    return finish_load(corpus_from_dtm(rows, std::move(words)));
  });
}

const char* const kPathParam[] = {"path"};

const char kLoadDoc[] =
    "load(path)\n--\n\nLoad a preprocessed binary corpus file produced by `preprocess` or "
    "`corpus.save()`.";
const Signature kLoadSig{"Corpus.load()", kPathParam, 1, 1, 1};

PyObject* load(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    std::string_view path;
    // If bind fails, arg_str is never reached, so an exception from binding is not overwritten.
    if (!bind(kLoadSig, args, kwargs, slots) || !arg_str(slots[0], "path", &path)) return nullptr;
    return finish_load(
        released_gil([&](const Interrupt& interrupt) { return load_corpus(path, interrupt); }));
  });
}

const char kSaveDoc[] =
    "save($self, path)\n--\n\nSave corpus to a binary file that can be reloaded with "
    "`Corpus.load()`.";
const Signature kSaveSig{"Corpus.save()", kPathParam, 1, 1, 1};

PyObject* save(PyObject* self, PyObject* args, PyObject* kwargs) {
  // self is checked before the arguments are bound, so calling save on a non-Corpus object reports
  // that TypeError first. The record is then read by save_corpus while the GIL is released.
  return with_corpus(self, [&](const Corpus& corpus) -> PyObject* {
    PyObject* slots[kMaxParams];
    std::string_view path;
    if (!bind(kSaveSig, args, kwargs, slots) || !arg_str(slots[0], "path", &path)) return nullptr;
    Result<void> saved = released_gil(
        [&](const Interrupt& interrupt) { return save_corpus(corpus, path, interrupt); });
    if (!saved.ok()) return raise_error(saved.error());
    // A successful save returns None; any failure has already been raised from saved's error.
    Py_RETURN_NONE;
  });
}

const char kFromBytesDoc[] =
    "_from_bytes(data)\n--\n\nRebuild a corpus from the bytes of a corpus file (pickle and "
    "copy use this).";
const char* const kFromBytesParams[] = {"data"};
const Signature kFromBytesSig{"Corpus._from_bytes()", kFromBytesParams, 1, 1, 1};

PyObject* from_bytes(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    std::string_view data;
    // data views the bytes object's contents and is valid while that object lives.
    // corpus_from_bytes then runs with the GIL held.
    if (!bind(kFromBytesSig, args, kwargs, slots) || !arg_bytes(slots[0], "data", &data)) {
      return nullptr;
    }
    return finish_load(corpus_from_bytes(data));
  });
}

const char kFromCsrDoc[] =
    "_from_csr(indptr, indices, data, num_columns, vocabulary=None)\n"
    "--\n"
    "\n"
    "Build a corpus from a CSR count matrix (indptr, indices, data: 1-D arrays,\n"
    "read in place; column indices strictly increasing within a row).  The\n"
    "corpus is the one from_dtm builds from the same matrix written out densely,\n"
    "with the same refusals.  Returns (corpus, kept_rows): kept_rows holds, as\n"
    "int64, the rows that became documents, in order.";
const char* const kFromCsrParams[] = {"indptr", "indices", "data", "num_columns", "vocabulary"};
const Signature kFromCsrSig{"Corpus._from_csr()", kFromCsrParams, 5, 5, 4};

PyObject* from_csr(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    if (!bind(kFromCsrSig, args, kwargs, slots)) return nullptr;
    NumberBuffer indptr;
    NumberBuffer indices;
    NumberBuffer data;
    uint64_t num_columns = 0;
    std::optional<StrList> vocabulary;
    // Each NumberBuffer keeps the exporter's buffer held for as long as the buffer lives. The
    // arrays built from them below are read in place rather than copied.
    if (!arg_number_buffer(slots[0], "indptr", &indptr) ||
        !arg_number_buffer(slots[1], "indices", &indices) ||
        !arg_number_buffer(slots[2], "data", &data) ||
        !arg_u64(slots[3], "num_columns", &num_columns) ||
        !arg_opt_str_list(slots[4], "vocabulary", &vocabulary)) {
      return nullptr;
    }
    std::optional<std::vector<std::string>> words;
    if (vocabulary) words.emplace(vocabulary->items.begin(), vocabulary->items.end());
    // The buffers stay held until the end of this function.  The GIL stays
    // held too: Python code in another thread could otherwise write into
    // the arrays while their structure is being checked.
    const CsrInput x{indptr.array(), indices.array(), data.array(), num_columns};
    // On success, built holds the new corpus and kept_rows, the indices of the input rows that
    // became documents.
    Result<CsrCorpus> built = corpus_from_csr(x, std::move(words));
    if (!built.ok()) return raise_error(built.error());
    // kept_rows is turned into an array view before the corpus is wrapped. If the view fails, no
    // Python Corpus object is created, and each Ref drops its reference on any early return.
    Ref kept_rows(view_of_vector(std::move(built->kept_rows)));
    if (!kept_rows) return nullptr;
    Ref corpus(wrap_corpus(std::move(built->corpus)));
    if (!corpus) return nullptr;
    // PyTuple_Pack takes its own references to both items, and the Refs release theirs when the
    // lambda returns, so the tuple becomes their only owner.
    return PyTuple_Pack(2, corpus.get(), kept_rows.get());
  });
}

const char kToCsrDoc[] =
    "_to_csr($self)\n"
    "--\n"
    "\n"
    "The documents as CSR count rows: (indptr, indices, data, word_counts,\n"
    "doc_freqs), one row per document, column ids ascending within a row with\n"
    "a word's occurrences summed; word_counts and doc_freqs (int64, one per\n"
    "word) are counted from the documents.";

PyObject* to_csr(PyObject* self, PyObject*) {
  return with_corpus(self, [&](const Corpus& corpus) -> PyObject* {
    // The counting runs with the GIL released but, unlike the loaders, without an Interrupt.
    CountRows rows = without_gil([&] { return corpus_to_csr(corpus); });
    Ref word_counts(view_of_vector(std::move(rows.word_totals)));
    if (!word_counts) return nullptr;
    Ref doc_freqs(view_of_vector(std::move(rows.word_rows)));
    if (!doc_freqs) return nullptr;
    // csr_count_views returns a 3-tuple of views (indptr, indices, data). PyTuple_GetItem only
    // borrows them, so csr must stay alive until PyTuple_Pack below has taken its own references.
    Ref csr(csr_count_views(std::move(rows.csr)));
    if (!csr) return nullptr;
    return PyTuple_Pack(5, PyTuple_GetItem(csr.get(), 0), PyTuple_GetItem(csr.get(), 1),
                        PyTuple_GetItem(csr.get(), 2), word_counts.get(), doc_freqs.get());
  });
}

const char kReduceDoc[] =
    "__reduce__($self)\n--\n\nReturn (Corpus._from_bytes, (data,)), data the bytes "
    "`save()` writes.";

PyObject* reduce(PyObject* self, PyObject*) {
  return with_corpus(self, [&](const Corpus& corpus) -> PyObject* {
    // Serialises the record with the GIL held into the same bytes save writes, so _from_bytes can
    // rebuild it.
    Result<std::string> bytes = corpus_to_bytes(corpus);
    if (!bytes.ok()) return raise_error(bytes.error());
    Ref data(PyBytes_FromStringAndSize(bytes->data(), static_cast<Py_ssize_t>(bytes->size())));
    if (!data) return nullptr;
    // PyBytes_FromStringAndSize has already copied the data, so this frees the C++ buffer at once
    // rather than when the lambda returns. That keeps two full copies alive together only briefly.
    std::string().swap(*bytes);
    // Looks up _from_bytes on the type so that pickle stores a callable reachable from the class.
    // corpus_type() returns a borrowed reference, so there is nothing to release.
    Ref rebuild(PyObject_GetAttrString(corpus_type(), "_from_bytes"));
    if (!rebuild) return nullptr;
    Ref rebuild_args(PyTuple_Pack(1, data.get()));
    if (!rebuild_args) return nullptr;
    return PyTuple_Pack(2, rebuild.get(), rebuild_args.get());
  });
}

// ---- The type.

constexpr int kStatic = METH_VARARGS | METH_KEYWORDS | METH_STATIC;

// Methods flagged kStatic get no instance as their first argument. save, __reduce__ and _to_csr
// receive self and check it through with_corpus. The all-null entry ends the table.
PyMethodDef corpus_methods[] = {
    {"from_text_file", as_cfunction(from_text_file), kStatic, kFromTextFileDoc},
    {"from_tsv_file", as_cfunction(from_tsv_file), kStatic, kFromTsvFileDoc},
    {"load", as_cfunction(load), kStatic, kLoadDoc},
    {"save", as_cfunction(save), METH_VARARGS | METH_KEYWORDS, kSaveDoc},
    {"from_strings", as_cfunction(from_strings), kStatic, kFromStringsDoc},
    {"from_dtm", as_cfunction(from_dtm), kStatic, kFromDtmDoc},
    {"_from_bytes", as_cfunction(from_bytes), kStatic, kFromBytesDoc},
    {"__reduce__", as_cfunction(reduce), METH_NOARGS, kReduceDoc},
    {"_from_csr", as_cfunction(from_csr), kStatic, kFromCsrDoc},
    {"_to_csr", as_cfunction(to_csr), METH_NOARGS, kToCsrDoc},
    {nullptr, nullptr, 0, nullptr},
};

// No setters are given, so every property is read-only. Only vocabulary carries a docstring.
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

// basicsize reserves room for an Instance<Corpus> holding the record. Py_TPFLAGS_IMMUTABLETYPE
// forbids setting attributes on the type, and the absence of Py_TPFLAGS_BASETYPE forbids
// subclassing, which fits corpus_of's exact-type check.
PyType_Spec corpus_spec = {
    .name = "_korrin.Corpus",
    .basicsize = static_cast<int>(sizeof(Instance<Corpus>)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = corpus_slots,
};

}  // namespace

PyObject* corpus_type() {
  // The type is built on the first call only. If PyType_FromSpec fails, nullptr is returned with
  // its exception set, and a later call tries again.
  if (!g_corpus_type) g_corpus_type = PyType_FromSpec(&corpus_spec);
  return g_corpus_type;
}

PyObject* wrap_corpus(Corpus&& record) {
  PyObject* type = corpus_type();
  // Returns nullptr with the exception from type creation if the type could not be made; the
  // record is then not moved.
  if (!type) return nullptr;
  return wrap_record(type, std::move(record));
}

const Corpus* corpus_of(PyObject* obj) {
  // Passes "Corpus" as the expected name for the TypeError message described in corpus.h.
  return record_of<Corpus>(obj, corpus_type(), "Corpus");
}

bool arg_corpus(PyObject* slot, const char* name, const Corpus** out) {
  // A null slot leaves *out unchanged, which matches the convention for defaulted parameters.
  if (!slot) return true;
  *out = corpus_of(slot);
  if (*out) return true;
  // corpus_of has already set the TypeError. prefix_type_error replaces it with "argument
  // '{name}': ..." and keeps the original as the cause.
  prefix_type_error(name);
  return false;
}

}  // namespace korrin::python
