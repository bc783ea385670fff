// The Python class TopicModel: type, properties, repr and methods, inference
// included, the model file (save, load, pickling), and the private members
// the korrin package builds on (matrix views, file bytes, CSR inference).
// Covered by tests/test_topic_model.py, tests/test_infer.py,
// tests/test_binding.py, tests/test_persistence.py and
// tests/test_native_model.py.
#include "python/topic_model.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/types/span.h"
#include "corpus/csr.h"
#include "engine/fast_infer.h"
#include "engine/infer.h"
#include "engine/model_file.h"
#include "engine/top_words.h"
#include "output/log_likelihood.h"
#include "python/array_view.h"
#include "python/binder.h"
#include "python/buffer_input.h"
#include "python/convert.h"
#include "python/corpus.h"
#include "python/errors.h"
#include "python/gil.h"
#include "python/instance.h"
#include "python/interrupt.h"
#include "python/ref.h"

namespace korrin::python {
namespace {

PyObject* g_topic_model_type = nullptr;  // created once per process

// Converts the stored topic and type counts to size_t, so the index arithmetic over the flat
// matrices below happens in size_t.
size_t num_topics(const FittedModel& m) { return static_cast<size_t>(m.state.num_topics); }
size_t num_types(const FittedModel& m) { return static_cast<size_t>(m.state.num_types); }

// Runs read(record) for a property or method of self, inside guarded().
template <typename Read>
PyObject* with_model(PyObject* self, Read&& read) {
  return guarded([&]() -> PyObject* {
    // model_of returns nullptr and sets TypeError when self is not exactly a TopicModel, so read
    // never runs on a foreign object and that error propagates as the method's result.
    const FittedModel* model = model_of(self);
    return model ? read(*model) : nullptr;
  });
}

// Every property goes through with_model, so each access builds a fresh Python object from the
// record. For example, vocabulary returns a new list on each read rather than a cached one.
PyObject* get_num_topics(PyObject* self, void*) {
  return with_model(self, [](const FittedModel& m) {
    return PyLong_FromUnsignedLongLong(m.state.num_topics);
  });
}

PyObject* get_num_types(PyObject* self, void*) {
  return with_model(self, [](const FittedModel& m) {
    return PyLong_FromUnsignedLongLong(m.state.num_types);
  });
}

PyObject* get_num_docs(PyObject* self, void*) {
  return with_model(self,
                    [](const FittedModel& m) { return PyLong_FromUnsignedLongLong(m.num_docs()); });
}

PyObject* get_vocabulary(PyObject* self, void*) {
  return with_model(self, [](const FittedModel& m) { return to_py_str_list(m.vocabulary); });
}

PyObject* get_doc_names(PyObject* self, void*) {
  return with_model(self, [](const FittedModel& m) { return to_py_str_list(m.doc_names); });
}

PyObject* get_doc_labels(PyObject* self, void*) {
  return with_model(self, [](const FittedModel& m) { return to_py_str_list(m.doc_labels); });
}

PyObject* get_alpha(PyObject* self, void*) {
  return with_model(self, [](const FittedModel& m) { return to_py_f64_list(m.state.alpha); });
}

PyObject* get_beta(PyObject* self, void*) {
  return with_model(self, [](const FittedModel& m) { return PyFloat_FromDouble(m.state.beta); });
}

PyObject* model_repr(PyObject* self) {
  return with_model(self, [](const FittedModel& m) {
    // Produces text such as "TopicModel(num_topics=20, num_types=5000, num_docs=100)" from the
    // same three counts the properties expose.
    const std::string text = "TopicModel(num_topics=" + std::to_string(m.state.num_topics) +
                             ", num_types=" + std::to_string(m.state.num_types) +
                             ", num_docs=" + std::to_string(m.num_docs()) + ")";
    return to_py_str(text);
  });
}

// The part before the "--" line follows CPython's text-signature convention: it becomes
// __text_signature__, and help() shows only the text after it.
const char kTopWordsDoc[] =
    "top_words($self, n=10)\n--\n\nReturn the top `n` words for each topic as a list of word "
    "lists.\n\nReturns: List[List[str]], one inner list per topic.";
const char* const kTopWordsParams[] = {"n"};
// Read against the docstrings, the three counts are the number of parameters, how many may be
// passed positionally, and how many are required. Here n is positional and optional, so n keeps
// its default of 10 when omitted.
const Signature kTopWordsSig{"TopicModel.top_words()", kTopWordsParams, 1, 1, 0};

PyObject* top_words(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_model(self, [&](const FittedModel& model) -> PyObject* {
    PyObject* slots[kMaxParams];
    uint64_t n = 10;
    if (!bind(kTopWordsSig, args, kwargs, slots) || !arg_u64(slots[0], "n", &n)) return nullptr;
    // One id list per topic, in ranking order, so ranking.size() is the number of topics and each
    // inner size is at most n.
    const std::vector<std::vector<WordId>> ranking = top_word_ids(model, n);
    Ref result(PyList_New(static_cast<Py_ssize_t>(ranking.size())));
    if (!result) return nullptr;
    for (size_t k = 0; k < ranking.size(); ++k) {
      Ref words(PyList_New(static_cast<Py_ssize_t>(ranking[k].size())));
      if (!words) return nullptr;
      for (size_t i = 0; i < ranking[k].size(); ++i) {
        // PyList_SetItem steals the reference to word even when it fails. On an early return, the
        // Ref releases the partly filled inner list and the words already in it.
        PyObject* word = to_py_str(model.vocabulary[ranking[k][i]]);
        if (!word || PyList_SetItem(words.get(), static_cast<Py_ssize_t>(i), word) < 0) {
          return nullptr;
        }
      }
      // release() hands the inner list's reference to result. Because the reference is stolen even
      // on failure, the list is neither leaked nor freed twice.
      if (PyList_SetItem(result.get(), static_cast<Py_ssize_t>(k), words.release()) < 0) {
        return nullptr;
      }
    }
    return result.release();
  });
}

const char kTopicWordDoc[] =
    "topic_word_matrix($self)\n--\n\nFull topic-word probability matrix.\n\nReturns: "
    "List[List[float]] of shape [num_topics][num_types].\nEach row sums to approximately 1.0.";

// The record stores word_topic word-major ([num_types][num_topics]), but the returned rows are
// topics, so the loop transposes. With 2 topics and 3 types, word 1 / topic 0 sits at
// word_topic[1*2+0]=2 and lands at transposed[0*3+1]=1.
PyObject* topic_word_matrix(PyObject* self, PyObject*) {
  return with_model(self, [](const FittedModel& model) -> PyObject* {
    const size_t k_count = num_topics(model);
    const size_t v_count = num_types(model);
    std::vector<double> transposed(k_count * v_count);
    for (size_t w = 0; w < v_count; ++w) {
      for (size_t k = 0; k < k_count; ++k) {
        transposed[k * v_count + w] = model.word_topic[w * k_count + k];
      }
    }
    return to_py_f64_rows(transposed, k_count, v_count);
  });
}

const char kDocTopicDoc[] =
    "doc_topic_matrix($self)\n--\n\nFull document-topic probability matrix.\n\nReturns: "
    "List[List[float]] of shape [num_docs][num_topics].\nEach row sums to approximately 1.0.";

PyObject* doc_topic_matrix(PyObject* self, PyObject*) {
  return with_model(self, [](const FittedModel& model) -> PyObject* {
    // doc_topic is already stored document-major ([num_docs][num_topics]), so its rows pass
    // through without reordering.
    return to_py_f64_rows(model.doc_topic, model.num_docs(), num_topics(model));
  });
}

const char kGetDocTopicsDoc[] =
    "get_doc_topics($self, doc_idx)\n--\n\nTopic distribution for a single document.\n\n"
    "Returns: List[float] of length num_topics.";
const char* const kGetDocTopicsParams[] = {"doc_idx"};
const Signature kGetDocTopicsSig{"TopicModel.get_doc_topics()", kGetDocTopicsParams, 1, 1, 1};

PyObject* get_doc_topics(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_model(self, [&](const FittedModel& model) -> PyObject* {
    PyObject* slots[kMaxParams];
    uint64_t doc_idx = 0;
    if (!bind(kGetDocTopicsSig, args, kwargs, slots) || !arg_u64(slots[0], "doc_idx", &doc_idx)) {
      return nullptr;
    }
    // doc_idx is unsigned, so this single upper check covers every invalid value; negative input
    // is rejected earlier by arg_u64 or not at all, depending on that converter.
    if (doc_idx >= model.num_docs()) {
      return raise_value_error("doc_idx " + std::to_string(doc_idx) + " out of range (" +
                               std::to_string(model.num_docs()) + " documents)");
    }
    const size_t k_count = num_topics(model);
    const absl::Span<const double> rows(model.doc_topic);
    // Rows are num_topics wide, so with 10 topics, document 2 is elements 20 to 29 of the flat
    // matrix.
    return to_py_f64_list(rows.subspan(static_cast<size_t>(doc_idx) * k_count, k_count));
  });
}

const char kLogLikelihoodDoc[] =
    "log_likelihood($self, corpus)\n--\n\nCompute model log-likelihood on a corpus.";
const char* const kLogLikelihoodParams[] = {"corpus"};
const Signature kLogLikelihoodSig{"TopicModel.log_likelihood()", kLogLikelihoodParams, 1, 1, 1};

PyObject* log_likelihood(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_model(self, [&](const FittedModel& model) -> PyObject* {
    PyObject* slots[kMaxParams];
    const Corpus* corpus = nullptr;
    if (!bind(kLogLikelihoodSig, args, kwargs, slots) ||
        !arg_corpus(slots[0], "corpus", &corpus)) {
      return nullptr;
    }
    // Failures of the core calculation, such as a corpus it cannot score with this model, come
    // back as an error result and are raised as a Python exception here instead of returning a
    // float.
    Result<double> ll = checked_log_likelihood(model.state, *corpus);
    if (!ll.ok()) return raise_error(ll.error());
    return PyFloat_FromDouble(*ll);
  });
}

// Shared by infer and infer_strings. It takes the conversion's Result so a conversion error is
// raised before any sampling starts, and passes the pending-signal check into infer so a long run
// can stop early. The GIL stays held throughout.
PyObject* run_infer(const FittedModel& model, Result<InferDocuments> docs, uint64_t n_iter,
                    uint64_t seed) {
  if (!docs.ok()) return raise_error(docs.error());
  const Interrupt interrupt = pending_signals();
  Result<std::vector<double>> rows =
      infer(model, *docs, n_iter, seed, interrupt.check, interrupt.context);
  if (!rows.ok()) return raise_error(rows.error());
  // infer returns one flat vector; the output is shaped as num_docs rows of num_topics
  // probabilities each.
  return to_py_f64_rows(*rows, docs->num_docs(), static_cast<size_t>(model.state.num_topics));
}

const char kInferDoc[] =
    "infer($self, x, n_iter, seed)\n--\n\nInfer topic distributions for documents in a count "
    "matrix.\n\nRuns Gibbs sampling for `n_iter` iterations with the learned\ntopic-word "
    "distribution held fixed.\n\nArgs:\n  x: List[List[float]] of shape [n_docs, n_words] "
    "(count matrix).\n  n_iter: Gibbs sampling iterations per document.\n  seed: random "
    "seed.\n\nReturns: List[List[float]] of shape [n_docs, num_topics].";
const char* const kInferParams[] = {"x", "n_iter", "seed"};
const Signature kInferSig{"TopicModel.infer()", kInferParams, 3, 3, 3};

PyObject* infer_rows(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_model(self, [&](const FittedModel& model) -> PyObject* {
    PyObject* slots[kMaxParams];
    std::vector<std::vector<double>> x;
    uint64_t n_iter = 0;
    uint64_t seed = 0;
    if (!bind(kInferSig, args, kwargs, slots) || !arg_f64_rows(slots[0], "x", &x) ||
        !arg_u64(slots[1], "n_iter", &n_iter) || !arg_u64(slots[2], "seed", &seed)) {
      return nullptr;
    }
    // The rows are checked against the model's num_types, so every row must be exactly as wide as
    // the vocabulary. "x" names the argument in error messages.
    Result<InferDocuments> docs = documents_from_rows(x, model.state.num_types, "x");
    // Swapping with an empty vector frees the capacity itself, which clear() would not. This means
    // the dense rows and the sampler's documents are never both held during inference.
    std::vector<std::vector<double>>().swap(x);  // the runs replace the rows
    return run_infer(model, std::move(docs), n_iter, seed);
  });
}

const char kInferStringsDoc[] =
    "infer_strings($self, docs, n_iter=50, seed=42)\n--\n\nInfer topic distributions for raw "
    "text documents using the model's vocabulary.\n\nTokenises each document with the same "
    "regex used during corpus loading,\nlowercases tokens, counts occurrences of vocabulary "
    "words, and runs\nGibbs inference with the learned topic-word distribution held "
    "fixed.\nTokens not in the training vocabulary are silently ignored.\n\nArgs:\n  docs: "
    "List of raw text strings.\n  n_iter: Gibbs sampling iterations per document (default "
    "50).\n  seed: Random seed (default 42).\n\nReturns: List[List[float]] of shape [n_docs, "
    "num_topics].";
const char* const kInferStringsParams[] = {"docs", "n_iter", "seed"};
const Signature kInferStringsSig{"TopicModel.infer_strings()", kInferStringsParams, 3, 3, 1};

PyObject* infer_strings(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_model(self, [&](const FittedModel& model) -> PyObject* {
    PyObject* slots[kMaxParams];
    StrList docs;
    // These defaults match the docstring and are kept whenever the caller omits n_iter or seed,
    // since only docs is required.
    uint64_t n_iter = 50;
    uint64_t seed = 42;
    if (!bind(kInferStringsSig, args, kwargs, slots) || !arg_str_list(slots[0], "docs", &docs) ||
        !arg_u64(slots[1], "n_iter", &n_iter) || !arg_u64(slots[2], "seed", &seed)) {
      return nullptr;
    }
    // Texts are tokenised against the model's own vocabulary, so ids line up with word_topic rows,
    // and tokens outside it contribute nothing to any document.
    Result<InferDocuments> texts = documents_from_texts(docs.items, model.vocabulary, "docs");
    return run_infer(model, std::move(texts), n_iter, seed);
  });
}

// ---- Private members for the korrin package: zero-copy views of the
// matrices, the model file's bytes, and inference of CSR rows.

const char kWordTopicViewDoc[] =
    "_word_topic_view($self)\n--\n\nThe num_types x num_topics word-topic matrix as a read-only "
    "float64 view of\nthe model's own memory (numpy.asarray(view).T is the topic-word "
    "matrix).\nThe view keeps the model alive.";

PyObject* word_topic_view(PyObject* self, PyObject*) {
  return with_model(self, [&](const FittedModel& model) -> PyObject* {
    // Unlike topic_word_matrix, the layout is the stored word-major order with no transpose or
    // copy. view_of_owner ties the view's lifetime to self, so the memory stays valid while the
    // view exists.
    return view_of_owner(self, matrix_layout(model.word_topic.data(), num_types(model),
                                           num_topics(model)));
  });
}

const char kDocTopicViewDoc[] =
    "_doc_topic_view($self)\n--\n\nThe num_docs x num_topics document-topic matrix as a "
    "read-only float64 view\nof the model's own memory.  The view keeps the model alive.";

PyObject* doc_topic_view(PyObject* self, PyObject*) {
  return with_model(self, [&](const FittedModel& model) -> PyObject* {
    return view_of_owner(self, matrix_layout(model.doc_topic.data(), model.num_docs(),
                                           num_topics(model)));
  });
}

const char kToBytesDoc[] =
    "_to_bytes($self, *, compact=False)\n--\n\nThe bytes of the model file save(path, "
    "compact=compact) writes.";
const char* const kToBytesParams[] = {"compact"};
const Signature kToBytesSig{"TopicModel._to_bytes()", kToBytesParams, 1, 0, 0};

PyObject* to_bytes(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_model(self, [&](const FittedModel& model) -> PyObject* {
    PyObject* slots[kMaxParams];
    bool compact = false;
    if (!bind(kToBytesSig, args, kwargs, slots) || !arg_bool(slots[0], "compact", &compact)) {
      return nullptr;
    }
    Result<std::string> bytes = model_to_bytes(model, compact);
    if (!bytes.ok()) return raise_error(bytes.error());
    // The serialised model is copied once more into a new bytes object; the std::string is freed
    // when the lambda returns.
    return PyBytes_FromStringAndSize(bytes->data(), static_cast<Py_ssize_t>(bytes->size()));
  });
}

const char kInferCsrDoc[] =
    "_infer_csr($self, indptr, indices, data, n_iter, seed)\n--\n\nInfer topic "
    "distributions for the rows of a CSR count matrix over the\nmodel's vocabulary "
    "(indptr, indices and data: 1-D arrays; column indices\nbelow num_types, strictly "
    "increasing within a row).  Entries are read as\ninfer() reads counts; each row "
    "draws from its own random stream, keyed by\nthe seed and its (word, count) pairs, so "
    "a row's result does not depend on\nthe other rows.  Returns a rows x num_topics "
    "float64 view.";
const char* const kInferCsrParams[] = {"indptr", "indices", "data", "n_iter", "seed"};
const Signature kInferCsrSig{"TopicModel._infer_csr()", kInferCsrParams, 5, 5, 5};

PyObject* infer_csr(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_model(self, [&](const FittedModel& model) -> PyObject* {
    PyObject* slots[kMaxParams];
    NumberBuffer indptr;
    NumberBuffer indices;
    NumberBuffer data;
    uint64_t n_iter = 0;
    uint64_t seed = 0;
    if (!bind(kInferCsrSig, args, kwargs, slots) ||
        !arg_number_buffer(slots[0], "indptr", &indptr) ||
        !arg_number_buffer(slots[1], "indices", &indices) ||
        !arg_number_buffer(slots[2], "data", &data) || !arg_u64(slots[3], "n_iter", &n_iter) ||
        !arg_u64(slots[4], "seed", &seed)) {
      return nullptr;
    }
    // The NumberBuffers hold the caller's arrays while documents_from_csr reads them; num_types
    // bounds the column indices. "X" is the name used in error messages.
    const CsrInput csr{indptr.array(), indices.array(), data.array(), model.state.num_types};
    Result<InferDocuments> docs = documents_from_csr(csr, "X");
    if (!docs.ok()) return raise_error(docs.error());
    const Interrupt interrupt = pending_signals();
    Result<std::vector<double>> rows =
        infer_per_document(model, *docs, n_iter, seed, interrupt.check, interrupt.context);
    if (!rows.ok()) return raise_error(rows.error());
    // The result vector is moved into the view rather than copied, and the view owns it from then
    // on.
    return view_of_matrix(std::move(rows).value(), docs->num_docs(), num_topics(model));
  });
}

const char kInferCsrFastDoc[] =
    "_infer_csr_fast($self, indptr, indices, data, n_iter, seed, num_threads=1)\n--\n\n"
    "_infer_csr() with the fast sampler: the same per-row streams and the same\n"
    "conditional per token, drawn in O(topics in use) instead of O(num_topics),\n"
    "so rows follow the distribution of _infer_csr()'s but not its bits.  Rows\n"
    "are sampled on num_threads threads with the GIL released; the result never\n"
    "depends on num_threads.  Returns a rows x num_topics float64 view.";
const char* const kInferCsrFastParams[] = {"indptr", "indices", "data",
                                           "n_iter", "seed",    "num_threads"};
const Signature kInferCsrFastSig{"TopicModel._infer_csr_fast()", kInferCsrFastParams, 6, 6, 5};

PyObject* infer_csr_fast(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_model(self, [&](const FittedModel& model) -> PyObject* {
    PyObject* slots[kMaxParams];
    NumberBuffer indptr;
    NumberBuffer indices;
    NumberBuffer data;
    FastInferOptions options;
    // num_threads is the only optional argument (six parameters, five required). It is read only
    // when passed, so it otherwise stays 1.
    uint64_t num_threads = 1;
    if (!bind(kInferCsrFastSig, args, kwargs, slots) ||
        !arg_number_buffer(slots[0], "indptr", &indptr) ||
        !arg_number_buffer(slots[1], "indices", &indices) ||
        !arg_number_buffer(slots[2], "data", &data) ||
        !arg_u64(slots[3], "n_iter", &options.n_iter) || !arg_u64(slots[4], "seed", &options.seed) ||
        (slots[5] != nullptr && !arg_u64(slots[5], "num_threads", &num_threads))) {
      return nullptr;
    }
    // The range is checked before any array is read. For example, num_threads=0 or 2000 fails with
    // an invalid-input error and no sampling happens.
    if (num_threads == 0 || num_threads > 1024) {
      return raise_error(Error{ErrorKind::kInvalidInput,
                               "num_threads must be between 1 and 1024, got " +
                                   std::to_string(num_threads)});
    }
    options.num_threads = static_cast<size_t>(num_threads);
    // The arrays are read with the GIL held (no other thread can change them
    // mid-read); sampling reads only the copies in docs and the model, which
    // the caller's reference to self keeps alive and nothing changes.
    const CsrInput csr{indptr.array(), indices.array(), data.array(), model.state.num_types};
    Result<InferDocuments> docs = documents_from_csr(csr, "X");
    if (!docs.ok()) return raise_error(docs.error());
    // GilReleased lives only inside the lambda, so the GIL is held again before raise_error or
    // view_of_matrix touch Python objects. Moving either call inside the lambda would run it
    // without the GIL.
    Result<std::vector<double>> rows = [&] {
      GilReleased released;
      // The interrupt is taken from the released scope, so the sampler threads can see pending
      // signals without holding the GIL.
      options.interrupt = released.interrupt();
      return infer_fast(model, *docs, options);
    }();
    if (!rows.ok()) return raise_error(rows.error());
    return view_of_matrix(std::move(rows).value(), docs->num_docs(), num_topics(model));
  });
}

// ---- The model file.

PyObject* finish_load(Result<FittedModel> model) {
  // Shared by load and _from_bytes: a failed read becomes a Python exception, and a good one is
  // moved into a new TopicModel that owns the record.
  if (!model.ok()) return raise_error(model.error());
  return wrap_topic_model(std::move(model).value());
}

// Shared by save and load. load's signature counts only one parameter, so it accepts path but not
// compact.
const char* const kPathParams[] = {"path", "compact"};

const char kSaveDoc[] =
    "save($self, path, *, compact=False)\n--\n\nSave the model to a binary file that can be "
    "reloaded with `TopicModel.load()`.\n\nThe file replaces `path` only once it is whole: a "
    "failed save leaves an existing\nfile untouched.\n\nArgs:\n  path: file path (str or "
    "os.PathLike).\n  compact: leave out the training state (the per-token topic assignments "
    "and\n    word-topic counts).  A compact file is smaller and infers, ranks top words\n    "
    "and reads every property exactly as the full one, but log_likelihood()\n    refuses it.";
const Signature kSaveSig{"TopicModel.save()", kPathParams, 2, 1, 1};

PyObject* save(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_model(self, [&](const FittedModel& model) -> PyObject* {
    PyObject* slots[kMaxParams];
    // owner keeps alive whatever object path's characters live in, so it must outlive the
    // save_model call that reads path.
    Ref owner;
    std::string_view path;
    bool compact = false;
    if (!bind(kSaveSig, args, kwargs, slots) || !arg_path(slots[0], "path", &owner, &path) ||
        !arg_bool(slots[1], "compact", &compact)) {
      return nullptr;
    }
    Result<void> saved = released_gil(
        [&](const Interrupt& interrupt) { return save_model(model, path, compact, interrupt); });
    if (!saved.ok()) return raise_error(saved.error());
    Py_RETURN_NONE;
  });
}

const char kLoadDoc[] =
    "load(path)\n--\n\nLoad a model file written by `TopicModel.save()`, full or compact.\n\n"
    "Raises ValueError for a file that is damaged, of another kind, or of an\nunsupported "
    "format version.";
const Signature kLoadSig{"TopicModel.load()", kPathParams, 1, 1, 1};

// Static method, so the first argument is unused. Reading the file happens with the GIL released,
// and the Python object is created only afterwards in finish_load, with the GIL held again.
PyObject* load(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    Ref owner;
    std::string_view path;
    if (!bind(kLoadSig, args, kwargs, slots) || !arg_path(slots[0], "path", &owner, &path)) {
      return nullptr;
    }
    return finish_load(
        released_gil([&](const Interrupt& interrupt) { return load_model(path, interrupt); }));
  });
}

const char kFromBytesDoc[] =
    "_from_bytes(data)\n--\n\nRebuild a model from the bytes of a model file (pickle and "
    "copy use this).";
const char* const kFromBytesParams[] = {"data"};
const Signature kFromBytesSig{"TopicModel._from_bytes()", kFromBytesParams, 1, 1, 1};

PyObject* from_bytes(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    std::string_view data;
    if (!bind(kFromBytesSig, args, kwargs, slots) || !arg_bytes(slots[0], "data", &data)) {
      return nullptr;
    }
    // Unlike load, parsing runs with the GIL held, while data still points into the caller's bytes
    // object.
    return finish_load(model_from_bytes(data));
  });
}

const char kReduceDoc[] =
    "__reduce__($self)\n--\n\nReturn (TopicModel._from_bytes, (data,)), data the model file's "
    "bytes:\nfull, or compact for a model loaded from a compact file.";

PyObject* reduce(PyObject* self, PyObject*) {
  return with_model(self, [&](const FittedModel& model) -> PyObject* {
    // Passing model.compact() means a model loaded from a compact file pickles compact, and a full
    // model pickles full, so a pickle round trip keeps the same form.
    Result<std::string> bytes = model_to_bytes(model, model.compact());
    if (!bytes.ok()) return raise_error(bytes.error());
    Ref data(PyBytes_FromStringAndSize(bytes->data(), static_cast<Py_ssize_t>(bytes->size())));
    if (!data) return nullptr;
    // Swapping with an empty string frees the C++ copy right away, leaving only the Python bytes
    // while the tuple is built.
    std::string().swap(*bytes);
    // Looked up on the class, the static method gives a plain callable. Pickle later calls it with
    // (data,) to rebuild the model.
    Ref rebuild(PyObject_GetAttrString(topic_model_type(), "_from_bytes"));
    if (!rebuild) return nullptr;
    Ref rebuild_args(PyTuple_Pack(1, data.get()));
    if (!rebuild_args) return nullptr;
    // PyTuple_Pack adds its own references, so the Refs can drop theirs when the lambda returns.
    return PyTuple_Pack(2, rebuild.get(), rebuild_args.get());
  });
}

// The table ends with the null sentinel entry. load and _from_bytes carry METH_STATIC so they can
// be called on the class with no instance.
PyMethodDef model_methods[] = {
    {"top_words", as_cfunction(top_words), METH_VARARGS | METH_KEYWORDS, kTopWordsDoc},
    {"topic_word_matrix", as_cfunction(topic_word_matrix), METH_NOARGS, kTopicWordDoc},
    {"doc_topic_matrix", as_cfunction(doc_topic_matrix), METH_NOARGS, kDocTopicDoc},
    {"get_doc_topics", as_cfunction(get_doc_topics), METH_VARARGS | METH_KEYWORDS,
     kGetDocTopicsDoc},
    {"log_likelihood", as_cfunction(log_likelihood), METH_VARARGS | METH_KEYWORDS,
     kLogLikelihoodDoc},
    {"infer", as_cfunction(infer_rows), METH_VARARGS | METH_KEYWORDS, kInferDoc},
    {"infer_strings", as_cfunction(infer_strings), METH_VARARGS | METH_KEYWORDS,
     kInferStringsDoc},
    {"save", as_cfunction(save), METH_VARARGS | METH_KEYWORDS, kSaveDoc},
    {"load", as_cfunction(load), METH_VARARGS | METH_KEYWORDS | METH_STATIC, kLoadDoc},
    {"_from_bytes", as_cfunction(from_bytes), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     kFromBytesDoc},
    {"__reduce__", as_cfunction(reduce), METH_NOARGS, kReduceDoc},
    {"_word_topic_view", as_cfunction(word_topic_view), METH_NOARGS, kWordTopicViewDoc},
    {"_doc_topic_view", as_cfunction(doc_topic_view), METH_NOARGS, kDocTopicViewDoc},
    {"_to_bytes", as_cfunction(to_bytes), METH_VARARGS | METH_KEYWORDS, kToBytesDoc},
    {"_infer_csr", as_cfunction(infer_csr), METH_VARARGS | METH_KEYWORDS, kInferCsrDoc},
    {"_infer_csr_fast", as_cfunction(infer_csr_fast), METH_VARARGS | METH_KEYWORDS,
     kInferCsrFastDoc},
    {nullptr, nullptr, 0, nullptr},
};

// Every entry has a null setter, so every property is read-only and assigning one raises
// AttributeError.
PyGetSetDef model_getset[] = {
    {"num_topics", get_num_topics, nullptr, nullptr, nullptr},
    {"num_types", get_num_types, nullptr, nullptr, nullptr},
    {"num_docs", get_num_docs, nullptr, nullptr, nullptr},
    {"vocabulary", get_vocabulary, nullptr,
     "Ordered vocabulary list: vocabulary[word_id] == word string.", nullptr},
    {"doc_names", get_doc_names, nullptr, nullptr, nullptr},
    {"doc_labels", get_doc_labels, nullptr, nullptr, nullptr},
    {"alpha", get_alpha, nullptr, "Per-topic alpha values (asymmetric Dirichlet).", nullptr},
    {"beta", get_beta, nullptr, "Symmetric word prior beta.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot model_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<FittedModel>)},
    {Py_tp_repr, reinterpret_cast<void*>(model_repr)},
    {Py_tp_methods, model_methods},
    {Py_tp_getset, model_getset},
    {0, nullptr},
};

// The instance size is the fixed Instance<FittedModel> with no variable part. IMMUTABLETYPE
// forbids setting attributes on the class itself.
PyType_Spec model_spec = {
    .name = "_korrin.TopicModel",
    .basicsize = static_cast<int>(sizeof(Instance<FittedModel>)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = model_slots,
};

}  // namespace

PyObject* topic_model_type() {
  // If creation fails, this returns null with the Python error set and leaves the global null, so
  // a later call tries again. Callers must hold the GIL, because nothing else guards the check.
  if (!g_topic_model_type) g_topic_model_type = PyType_FromSpec(&model_spec);
  return g_topic_model_type;
}

PyObject* wrap_topic_model(FittedModel&& record) {
  PyObject* type = topic_model_type();
  // Type creation failure propagates as nullptr with the exception already set.
  if (!type) return nullptr;
  return wrap_record(type, std::move(record));
}

const FittedModel* model_of(PyObject* obj) {
  // Compared against the exact type, so any other object gets the TypeError and nullptr.
  return record_of<FittedModel>(obj, topic_model_type(), "TopicModel");
}

}  // namespace korrin::python
