// The private class _ChainMerger.  Covered by tests/test_dask.py.
#include "python/chain_merger.h"

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/chain_merger.h"
#include "engine/partition_messages.h"
#include "python/binder.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/gil.h"
#include "python/instance.h"
#include "python/ref.h"
#include "python/topic_model.h"

namespace korrin::python {
namespace {

// Returned as a borrowed reference and kept for the process lifetime; it is never released.
PyObject* g_type = nullptr;  // created once per process

// A call's hold on the merger: a second call at the same time (from another
// thread, while the first runs without the GIL) is refused with RuntimeError,
// and a call after finish() with ValueError.
class Use : public InUse<ChainMerger> {
 public:
  explicit Use(PyObject* self)
      : InUse(self, "_ChainMerger", "this _ChainMerger has finished") {}
};

// The merger of self for a getter, or nullptr with ValueError once spent.
const ChainMerger* merger_of(PyObject* self) {
  // Getters read the state through peek_state rather than a Use hold.
  const ChainMerger* merger = peek_state<ChainMerger>(self);
  if (merger == nullptr) {
    PyErr_SetString(PyExc_ValueError, "this _ChainMerger has finished");
  }
  return merger;
}

// Decodes every item of a list of bytes objects with decode.
template <typename Message, typename Decode>
bool arg_messages(PyObject* slot, const char* name, Decode decode, std::vector<Message>* out) {
  // Only a list is accepted, not any sequence; its items are read as borrowed references with
  // PyList_GetItem.
  if (!PyList_Check(slot)) {
    raise_cannot_convert(slot, "list");
    prefix_type_error(name);
    return false;
  }
  const Py_ssize_t size = PyList_Size(slot);
  for (Py_ssize_t i = 0; i < size; ++i) {
    std::string_view bytes;
    // The first item that is not bytes, or that fails to decode, stops the loop. Messages decoded
    // before it stay in out.
    if (!arg_bytes(PyList_GetItem(slot, i), name, &bytes)) return false;
    Result<Message> message = decode(bytes);
    // A decode failure goes through raise_error, so it is not a TypeError carrying the "argument
    // '...'" prefix.
    if (!message.ok()) {
      raise_error(message.error());
      return false;
    }
    out->push_back(std::move(message).value());
  }
  return true;
}

// Copies the bytes as native-order values of T. Going through memcpy means the bytes object's
// alignment does not matter. Example: 24 bytes become 3 doubles, while 20 bytes fail because 20 %
// 8 = 4.
template <typename T>
bool arg_raw(PyObject* slot, const char* name, std::vector<T>* out) {
  std::string_view bytes;
  if (!arg_bytes(slot, name, &bytes)) return false;
  if (bytes.size() % sizeof(T) != 0) {
    PyErr_Format(PyExc_ValueError, "argument '%s': %zu bytes are not whole values", name,
                 bytes.size());
    return false;
  }
  out->resize(bytes.size() / sizeof(T));
  // Skipped when empty, since the data() pointers of empty containers need not be valid for
  // memcpy.
  if (!bytes.empty()) std::memcpy(out->data(), bytes.data(), bytes.size());
  return true;
}

// StrList items are views into Python strings, so they are copied into owned strings before the
// core sees them.
std::vector<std::string> strings_of(const StrList& list) {
  return std::vector<std::string>(list.items.begin(), list.items.end());
}

const char kCreateDoc[] =
    "create(setups, num_types, vocabulary, num_topics, num_samples, alpha_sum, beta)\n--\n\n"
    "A merger for the parts whose setup messages are given, in document order,\n"
    "of a corpus of num_types words (vocabulary: their names, for messages).\n"
    "Refuses what train() refuses, with its messages.";
const char* const kCreateParams[] = {"setups",      "num_types", "vocabulary", "num_topics",
                                     "num_samples", "alpha_sum", "beta"};
// 7, 7, 7: all seven parameters may be given by position, and all are required.
const Signature kCreateSig{"_ChainMerger.create()", kCreateParams, 7, 7, 7};

PyObject* create(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    std::vector<PartitionSetup> setups;
    uint64_t num_types = 0;
    StrList vocabulary;
    TrainOptions options;
    // The converters run in order and short-circuit, so the exception raised is that of the first
    // failing argument. A None alpha_sum leaves options.alpha_sum unset.
    if (!bind(kCreateSig, args, kwargs, slots) ||
        !arg_messages(slots[0], "setups", decode_setup, &setups) ||
        !arg_u64(slots[1], "num_types", &num_types) ||
        !arg_str_list(slots[2], "vocabulary", &vocabulary) ||
        !arg_u64(slots[3], "num_topics", &options.num_topics) ||
        !arg_u64(slots[4], "num_samples", &options.num_samples) ||
        !arg_opt_f64(slots[5], "alpha_sum", &options.alpha_sum) ||
        !arg_f64(slots[6], "beta", &options.beta)) {
      return nullptr;
    }
    const std::vector<std::string> words = strings_of(vocabulary);
    // Runs with the GIL released; setups, words and options are plain C++ values, so no Python
    // object is touched inside.
    Result<ChainMerger> merger =
        without_gil([&] { return ChainMerger::create(setups, num_types, words, options); });
    if (!merger.ok()) return raise_error(merger.error());
    // The merger is moved to the heap; ownership passes to the new instance through wrap_state.
    return wrap_state(chain_merger_type(),
                      std::make_unique<ChainMerger>(std::move(merger).value()));
  });
}

const char kMergeDoc[] =
    "merge($self, counts)\n--\n\nThe parts' counts messages (a list, in document order) "
    "become the counts.";
const char* const kMergeParams[] = {"counts"};
const Signature kMergeSig{"_ChainMerger.merge()", kMergeParams, 1, 1, 1};

PyObject* merge(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    std::vector<PartitionCounts> parts;
    // The hold is taken before binding, so a busy or finished merger is reported even when the
    // arguments are also wrong.
    Use use(self);
    if (!use || !bind(kMergeSig, args, kwargs, slots) ||
        !arg_messages(slots[0], "counts", decode_counts, &parts)) {
      return nullptr;
    }
    // merge() runs with the GIL released; the decoded parts are owned C++ values.
    Result<void> merged = without_gil([&] { return use.state().merge(parts); });
    if (!merged.ok()) return raise_error(merged.error());
    Py_RETURN_NONE;
  });
}

const char kOptimizeDoc[] =
    "optimize($self)\n--\n\nRe-estimates alpha (from the last merge's statistics), then beta.";

PyObject* optimize(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    Use use(self);
    if (!use) return nullptr;
    // Unlike merge, optimize runs with the GIL held.
    Result<void> done = use.state().optimize();
    if (!done.ok()) return raise_error(done.error());
    Py_RETURN_NONE;
  });
}

const char kSnapshotDoc[] =
    "snapshot($self)\n--\n\nThe snapshot message of the current counts and hyperparameters.";

PyObject* snapshot(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    Use use(self);
    if (!use) return nullptr;
    // Snapshotting and encoding run without the GIL; the bytes object is built only after the GIL
    // is held again.
    const std::string bytes = without_gil([&] { return encode_snapshot(use.state().snapshot()); });
    return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
  });
}

const char kLogLikelihoodDoc[] =
    "log_likelihood($self, document_sum)\n--\n\nThe log-likelihood, given the document "
    "part's sum over all documents.";
const char* const kLogLikelihoodParams[] = {"document_sum"};
const Signature kLogLikelihoodSig{"_ChainMerger.log_likelihood()", kLogLikelihoodParams, 1, 1,
                                  1};

PyObject* log_likelihood(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    double sum = 0.0;
    Use use(self);
    if (!use || !bind(kLogLikelihoodSig, args, kwargs, slots) ||
        !arg_f64(slots[0], "document_sum", &sum)) {
      return nullptr;
    }
    // Computed with the GIL held, from a document_sum supplied by the caller.
    return PyFloat_FromDouble(use.state().log_likelihood(sum));
  });
}

const char kAccumulateDoc[] =
    "accumulate_word_topic($self)\n--\n\nOne sample of the topic-word average.";

PyObject* accumulate_word_topic(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    Use use(self);
    if (!use) return nullptr;
    // accumulate_word_topic() runs with the GIL released and returns nothing to check.
    without_gil([&] { use.state().accumulate_word_topic(); });
    Py_RETURN_NONE;
  });
}

const char kFinishDoc[] =
    "finish($self, assignments, doc_topic, num_samples, vocabulary, doc_names, doc_labels)\n"
    "--\n\n"
    "The fitted TopicModel: assignments (raw 32-bit topics) and doc_topic (raw\n"
    "float64 sums) of all parts, concatenated in document order.  The merger is\n"
    "spent afterwards.";
const char* const kFinishParams[] = {"assignments", "doc_topic",  "num_samples",
                                     "vocabulary",  "doc_names", "doc_labels"};
const Signature kFinishSig{"_ChainMerger.finish()", kFinishParams, 6, 6, 6};

PyObject* finish(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    std::vector<TopicId> assignments;
    std::vector<double> doc_topic;
    uint64_t num_samples = 0;
    StrList vocabulary;
    StrList doc_names;
    StrList doc_labels;
    Use use(self);
    if (!use || !bind(kFinishSig, args, kwargs, slots) ||
        !arg_raw(slots[0], "assignments", &assignments) ||
        !arg_raw(slots[1], "doc_topic", &doc_topic) ||
        !arg_u64(slots[2], "num_samples", &num_samples) ||
        !arg_str_list(slots[3], "vocabulary", &vocabulary) ||
        !arg_str_list(slots[4], "doc_names", &doc_names) ||
        !arg_str_list(slots[5], "doc_labels", &doc_labels)) {
      return nullptr;
    }
    // The merger is spent whether or not finish succeeds: it has moved its
    // state out by then.
    std::unique_ptr<ChainMerger> owned = use.take();
    // finish runs with the GIL held. It consumes the merger and the moved-in vectors.
    Result<FittedModel> fitted = std::move(*owned).finish(
        std::move(assignments), std::move(doc_topic), num_samples, strings_of(vocabulary),
        strings_of(doc_names), strings_of(doc_labels));
    if (!fitted.ok()) return raise_error(fitted.error());
    return wrap_topic_model(std::move(fitted).value());
  });
}

// Both getters fail with ValueError after finish(), because merger_of then finds no state.
PyObject* get_num_docs(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    const ChainMerger* merger = merger_of(self);
    return merger ? PyLong_FromUnsignedLongLong(merger->num_docs()) : nullptr;
  });
}

PyObject* get_total_tokens(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    const ChainMerger* merger = merger_of(self);
    return merger ? PyLong_FromUnsignedLongLong(merger->total_tokens()) : nullptr;
  });
}

// create is METH_STATIC: it is called on the class and its self argument is unused. The all-null
// entry ends the table.
PyMethodDef methods[] = {
    {"create", as_cfunction(create), METH_VARARGS | METH_KEYWORDS | METH_STATIC, kCreateDoc},
    {"merge", as_cfunction(merge), METH_VARARGS | METH_KEYWORDS, kMergeDoc},
    {"optimize", as_cfunction(optimize), METH_NOARGS, kOptimizeDoc},
    {"snapshot", as_cfunction(snapshot), METH_NOARGS, kSnapshotDoc},
    {"log_likelihood", as_cfunction(log_likelihood), METH_VARARGS | METH_KEYWORDS,
     kLogLikelihoodDoc},
    {"accumulate_word_topic", as_cfunction(accumulate_word_topic), METH_NOARGS, kAccumulateDoc},
    {"finish", as_cfunction(finish), METH_VARARGS | METH_KEYWORDS, kFinishDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"num_docs", get_num_docs, nullptr, nullptr, nullptr},
    {"total_tokens", get_total_tokens, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Py_tp_new is no_constructor, so instances come only from create(). Deallocation goes through
// dealloc_state.
PyType_Slot type_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_state<ChainMerger>)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

// Py_TPFLAGS_IMMUTABLETYPE stops Python code from setting attributes on the type. The instance
// size is that of StateInstance<ChainMerger>.
PyType_Spec type_spec = {
    .name = "_korrin._ChainMerger",
    .basicsize = static_cast<int>(sizeof(StateInstance<ChainMerger>)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = type_slots,
};

}  // namespace

PyObject* chain_merger_type() {
  // Created on first use. If PyType_FromSpec fails, g_type stays null with the exception set, and
  // the next call tries again.
  if (!g_type) g_type = PyType_FromSpec(&type_spec);
  return g_type;
}

}  // namespace korrin::python
