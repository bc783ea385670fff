// TopicModel.infer() and TopicModel.infer_strings().  Covered by
// tests/test_infer.py.
#include "python/infer.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/infer.h"
#include "python/binder.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/topic_model.h"

namespace korrin::python {

const char kInferDoc[] =
    "infer($self, x, n_iter, seed)\n--\n\nInfer topic distributions for documents in a count "
    "matrix.\n\nRuns Gibbs sampling for `n_iter` iterations with the learned\ntopic-word "
    "distribution held fixed.\n\nArgs:\n  x: List[List[float]] of shape [n_docs, n_words] "
    "(count matrix).\n  n_iter: Gibbs sampling iterations per document.\n  seed: random "
    "seed.\n\nReturns: List[List[float]] of shape [n_docs, num_topics].";

const char kInferStringsDoc[] =
    "infer_strings($self, docs, n_iter=50, seed=42)\n--\n\nInfer topic distributions for raw "
    "text documents using the model's vocabulary.\n\nTokenises each document with the same "
    "regex used during corpus loading,\nlowercases tokens, counts occurrences of vocabulary "
    "words, and runs\nGibbs inference with the learned topic-word distribution held "
    "fixed.\nTokens not in the training vocabulary are silently ignored.\n\nArgs:\n  docs: "
    "List of raw text strings.\n  n_iter: Gibbs sampling iterations per document (default "
    "50).\n  seed: Random seed (default 42).\n\nReturns: List[List[float]] of shape [n_docs, "
    "num_topics].";

namespace {

const char* const kInferParams[] = {"x", "n_iter", "seed"};
// All three arguments are required; infer has no defaults.
const Signature kInferSig{"TopicModel.infer()", kInferParams, 3, 3, 3};

const char* const kInferStringsParams[] = {"docs", "n_iter", "seed"};
// Only docs is required; n_iter and seed keep the 50 and 42 set below when they are not given.
const Signature kInferStringsSig{"TopicModel.infer_strings()", kInferStringsParams, 3, 3, 1};

// Asked between documents and every few milliseconds of sampling: lets
// Ctrl-C end a long call.  The interpreter lock is held throughout, so
// checking for signals here is allowed.
bool signal_pending(void*) { return PyErr_CheckSignals() != 0; }

// Shared tail of both methods. A failure from either document builder arrives inside docs and is
// raised here before any sampling starts.
PyObject* run_infer(const FittedModel& model, Result<InferDocuments> docs, uint64_t n_iter,
                    uint64_t seed) {
  if (!docs.ok()) return raise_error(docs.error());
  // signal_pending is the check the core asks between documents and during sampling; a Ctrl-C
  // turns into an interrupted error, which raise_error leaves as KeyboardInterrupt.
  Result<std::vector<double>> rows = infer(model, *docs, n_iter, seed, signal_pending, nullptr);
  if (!rows.ok()) return raise_error(rows.error());
  // rows holds num_docs times K values, which are split into one list per document; for example, 2
  // docs and 3 topics gives 6 values and two lists of 3.
  return to_py_f64_rows(*rows, docs->num_docs(), static_cast<size_t>(model.state.num_topics));
}

}  // namespace

PyObject* model_infer(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    std::vector<std::vector<double>> x;
    uint64_t n_iter = 0;
    uint64_t seed = 0;
    if (!bind(kInferSig, args, kwargs, slots) || !arg_f64_rows(slots[0], "x", &x) ||
        !arg_u64(slots[1], "n_iter", &n_iter) || !arg_u64(slots[2], "seed", &seed)) {
      return nullptr;
    }
    ModelAccess m(self);
    // The rows are checked against the model's vocabulary size, and "x" is the name used in error
    // messages.
    Result<InferDocuments> docs = documents_from_rows(x, m->state.num_types, "x");
    // Swapping with an empty vector frees the rows' memory before sampling, which clear() would
    // not do.
    std::vector<std::vector<double>>().swap(x);  // the runs replace the rows
    return run_infer(*m, std::move(docs), n_iter, seed);
  });
}

PyObject* model_infer_strings(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    StrList docs;
    uint64_t n_iter = 50;
    uint64_t seed = 42;
    if (!bind(kInferStringsSig, args, kwargs, slots) || !arg_str_list(slots[0], "docs", &docs) ||
        !arg_u64(slots[1], "n_iter", &n_iter) || !arg_u64(slots[2], "seed", &seed)) {
      return nullptr;
    }
    ModelAccess m(self);
    // Each text is tokenised and matched against the model's own vocabulary, and unknown tokens
    // are dropped.
    return run_infer(*m, documents_from_texts(docs.items, m->vocabulary, "docs"), n_iter, seed);
  });
}

}  // namespace korrin::python
