// The private class _PartitionSampler.  Covered by tests/test_dask.py.
#include "python/partition_sampler.h"

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/partition_messages.h"
#include "engine/partition_sampler.h"
#include "python/binder.h"
#include "python/convert.h"
#include "python/corpus.h"
#include "python/errors.h"
#include "python/gil.h"
#include "python/instance.h"
#include "python/ref.h"

namespace korrin::python {
namespace {

// Set by partition_sampler_type() on its first successful call and kept for the rest of the
// process; create() hands it to wrap_state for each new instance.
PyObject* g_type = nullptr;  // created once per process

// A call's hold on the sampler: a second call at the same time (from another
// thread, while the first runs without the GIL) is refused instead of racing
// on the sampler's scratch.  A sampler is never spent.
class Use : public InUse<PartitionSampler> {
 public:
  explicit Use(PyObject* self)
      : InUse(self, "_PartitionSampler", "this _PartitionSampler has no state") {}
  // Only meaningful once the Use has tested true, which is why every method checks `if (!use)`
  // before calling this.
  PartitionSampler& sampler() const { return state(); }
};

// Copies the view into a new bytes object; returns nullptr with the Python exception set when
// allocation fails.
PyObject* to_py_bytes(std::string_view bytes) {
  return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}

// Copies the topics in native byte order, four bytes each, which is the layout arg_assignments
// reads back; three topics become 12 bytes.
PyObject* assignments_bytes(const std::vector<TopicId>& assignments) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(assignments.data()),
                                   static_cast<Py_ssize_t>(assignments.size() * sizeof(TopicId)));
}

// Raw 32-bit topics from a bytes object whose size is a multiple of 4.
bool arg_assignments(PyObject* slot, const char* name, std::vector<TopicId>* out) {
  // The view borrows the bytes object's buffer, so it is copied into out before returning.
  std::string_view bytes;
  if (!arg_bytes(slot, name, &bytes)) return false;
  // A length that is not a multiple of four is rejected rather than truncated: 10 bytes raise
  // ValueError, while 8 bytes give two topics.
  if (bytes.size() % sizeof(TopicId) != 0) {
    PyErr_Format(PyExc_ValueError, "argument '%s': %zu bytes are not whole 32-bit topics", name,
                 bytes.size());
    return false;
  }
  out->resize(bytes.size() / sizeof(TopicId));
  // Guarded because an empty vector's data() may be null, and memcpy must not be given a null
  // pointer even for zero bytes.
  if (!bytes.empty()) std::memcpy(out->data(), bytes.data(), bytes.size());
  return true;
}

bool arg_snapshot(PyObject* slot, const char* name, ChainSnapshot* out) {
  std::string_view bytes;
  if (!arg_bytes(slot, name, &bytes)) return false;
  // A decoding failure is turned into a Python exception by raise_error, so callers only need to
  // test the bool.
  Result<ChainSnapshot> snapshot = decode_snapshot(bytes);
  if (!snapshot.ok()) {
    raise_error(snapshot.error());
    return false;
  }
  *out = std::move(snapshot).value();
  return true;
}

const char kCreateDoc[] =
    "create(corpus, first_doc, num_topics, num_types, num_threads=1)\n--\n\n"
    "A sampler for the documents of corpus (its words are not read; None for no\n"
    "documents), document i being document first_doc + i of a corpus of\n"
    "num_types words.";
const char* const kCreateParams[] = {"corpus", "first_doc", "num_topics", "num_types",
                                     "num_threads"};
const Signature kCreateSig{"_PartitionSampler.create()", kCreateParams, 5, 5, 4};

PyObject* create(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    // Starts null and is set either to `empty` or by arg_corpus; each path below that continues
    // leaves it non-null.
    const Corpus* corpus = nullptr;
    uint64_t first_doc = 0;
    uint64_t num_topics = 0;
    uint64_t num_types = 0;
    uint64_t num_threads = 1;
    // None stands for a part without documents.
    const Corpus empty;
    if (!bind(kCreateSig, args, kwargs, slots)) return nullptr;
    if (slots[0] == Py_None) {
      corpus = &empty;
    } else if (!arg_corpus(slots[0], "corpus", &corpus)) {
      return nullptr;
    }
    // Arguments are converted in order and the first failure stops the rest, leaving its exception
    // set.
    if (!arg_u64(slots[1], "first_doc", &first_doc) ||
        !arg_u64(slots[2], "num_topics", &num_topics) ||
        !arg_u64(slots[3], "num_types", &num_types) ||
        !arg_u64(slots[4], "num_threads", &num_threads)) {
      return nullptr;
    }
    // Checked here so a huge thread count fails before create is called without the GIL; 1025
    // raises ValueError naming the value.
    constexpr uint64_t kMaxThreads = 1024;
    if (num_threads > kMaxThreads) {
      return raise_value_error("num_threads must be at most 1024, got " +
                               std::to_string(num_threads));
    }
    // The corpus is read with the GIL released; its Python object stays alive because the call's
    // arguments hold it.
    Result<std::unique_ptr<PartitionSampler>> sampler =
        without_gil([&] {
          return PartitionSampler::create(*corpus, first_doc, num_topics, num_types,
                                          static_cast<size_t>(num_threads));
        });
    if (!sampler.ok()) return raise_error(sampler.error());
    // The unique_ptr moves into the new instance, which frees it through dealloc_state when the
    // object dies.
    return wrap_state(partition_sampler_type(), std::move(sampler).value());
  });
}

const char kSetupDoc[] =
    "setup($self)\n--\n\nThe part's setup message: document lengths and word frequencies.";

PyObject* setup(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    Use use(self);
    if (!use) return nullptr;
    // Runs under the Use hold, so a concurrent call on the same sampler is refused rather than
    // reading the scratch.
    return to_py_bytes(encode_setup(use.sampler().setup()));
  });
}

const char kInitializeDoc[] =
    "initialize($self, seed)\n--\n\nSweep 0 of the part: (assignments, counts message).";
const char* const kSeedParams[] = {"seed"};
const Signature kInitializeSig{"_PartitionSampler.initialize()", kSeedParams, 1, 1, 1};

PyObject* initialize(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    uint64_t seed = 0;
    // Arguments are bound and converted before the Use is taken, so a bad argument fails without
    // claiming the sampler.
    if (!bind(kInitializeSig, args, kwargs, slots) || !arg_u64(slots[0], "seed", &seed)) {
      return nullptr;
    }
    Use use(self);
    if (!use) return nullptr;
    // Both are filled inside the lambda, so encoding the counts also happens without the GIL.
    PartitionCounts counts;
    std::string message;
    std::vector<TopicId> assignments = without_gil([&] {
      std::vector<TopicId> result = use.sampler().initialize(seed, &counts);
      message = encode_counts(counts);
      return result;
    });
    // Each Ref drops its object on return; PyTuple_Pack takes its own references, so a failure at
    // any step leaks nothing.
    Ref first(assignments_bytes(assignments));
    if (!first) return nullptr;
    Ref second(to_py_bytes(message));
    if (!second) return nullptr;
    return PyTuple_Pack(2, first.get(), second.get());
  });
}

const char kSweepDoc[] =
    "sweep($self, snapshot, assignments, seed, sweep, alpha_statistics)\n--\n\n"
    "Sweep number `sweep` of the part from `assignments` against `snapshot`:\n"
    "(new assignments, counts message), the alpha statistics included when\n"
    "alpha_statistics is true.";
const char* const kSweepParams[] = {"snapshot", "assignments", "seed", "sweep",
                                    "alpha_statistics"};
const Signature kSweepSig{"_PartitionSampler.sweep()", kSweepParams, 5, 5, 5};

PyObject* sweep(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    ChainSnapshot snapshot;
    std::vector<TopicId> before;
    uint64_t seed = 0;
    uint64_t sweep_number = 0;
    bool with_alpha = false;
    if (!bind(kSweepSig, args, kwargs, slots) || !arg_snapshot(slots[0], "snapshot", &snapshot) ||
        !arg_assignments(slots[1], "assignments", &before) ||
        !arg_u64(slots[2], "seed", &seed) || !arg_u64(slots[3], "sweep", &sweep_number) ||
        !arg_bool(slots[4], "alpha_statistics", &with_alpha)) {
      return nullptr;
    }
    // Sweep 0 is what initialize() produces, so sweep numbering starts at 1 here.
    if (sweep_number == 0) return raise_value_error("sweep must be >= 1");
    Use use(self);
    if (!use) return nullptr;
    PartitionCounts counts;
    std::string message;
    // The message is encoded only on success; on failure it stays empty and only the error is
    // raised.
    Result<std::vector<TopicId>> after = without_gil([&] {
      Result<std::vector<TopicId>> result =
          use.sampler().sweep(snapshot, before, seed, sweep_number, with_alpha, &counts);
      if (result.ok()) message = encode_counts(counts);
      return result;
    });
    if (!after.ok()) return raise_error(after.error());
    Ref first(assignments_bytes(*after));
    if (!first) return nullptr;
    Ref second(to_py_bytes(message));
    if (!second) return nullptr;
    return PyTuple_Pack(2, first.get(), second.get());
  });
}

const char kAddLogLikelihoodDoc[] =
    "add_log_likelihood($self, snapshot, assignments, sum)\n--\n\n"
    "The document part of the log-likelihood continued over the part's documents\n"
    "from `sum`, with the snapshot's alpha.";
const char* const kAddLogLikelihoodParams[] = {"snapshot", "assignments", "sum"};
const Signature kAddLogLikelihoodSig{"_PartitionSampler.add_log_likelihood()",
                                     kAddLogLikelihoodParams, 3, 3, 3};

PyObject* add_log_likelihood(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    ChainSnapshot snapshot;
    std::vector<TopicId> assignments;
    double sum = 0.0;
    if (!bind(kAddLogLikelihoodSig, args, kwargs, slots) ||
        !arg_snapshot(slots[0], "snapshot", &snapshot) ||
        !arg_assignments(slots[1], "assignments", &assignments) ||
        !arg_f64(slots[2], "sum", &sum)) {
      return nullptr;
    }
    Use use(self);
    if (!use) return nullptr;
    // The snapshot and assignments were decoded into local copies before the GIL is released, so
    // no Python object is touched inside.
    Result<double> result = without_gil(
        [&] { return use.sampler().add_log_likelihood(snapshot, assignments, sum); });
    if (!result.ok()) return raise_error(result.error());
    return PyFloat_FromDouble(*result);
  });
}

const char kAccumulateDoc[] =
    "accumulate_doc_topic($self, snapshot, assignments, sums)\n--\n\n"
    "One sample of the part's document-topic rows added to `sums` (the raw bytes\n"
    "of num_docs x num_topics float64 values, or None for zeros); returns the new\n"
    "sums' bytes.";
const char* const kAccumulateParams[] = {"snapshot", "assignments", "sums"};
const Signature kAccumulateSig{"_PartitionSampler.accumulate_doc_topic()", kAccumulateParams, 3,
                               3, 3};

PyObject* accumulate_doc_topic(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    ChainSnapshot snapshot;
    std::vector<TopicId> assignments;
    if (!bind(kAccumulateSig, args, kwargs, slots) ||
        !arg_snapshot(slots[0], "snapshot", &snapshot) ||
        !arg_assignments(slots[1], "assignments", &assignments)) {
      return nullptr;
    }
    // Left empty when sums is None, which the doc string calls zeros; 24 bytes become three
    // float64 values and 20 bytes raise ValueError.
    std::vector<double> sums;
    if (slots[2] != Py_None) {
      std::string_view bytes;
      if (!arg_bytes(slots[2], "sums", &bytes)) return nullptr;
      if (bytes.size() % sizeof(double) != 0) {
        return raise_value_error("argument 'sums': not whole float64 values");
      }
      sums.resize(bytes.size() / sizeof(double));
      if (!bytes.empty()) std::memcpy(sums.data(), bytes.data(), bytes.size());
    }
    Use use(self);
    if (!use) return nullptr;
    Result<void> result = without_gil(
        [&] { return use.sampler().accumulate_doc_topic(snapshot, assignments, sums); });
    if (!result.ok()) return raise_error(result.error());
    // Returns sums as accumulate_doc_topic left it, in the same native float64 layout the argument
    // came in.
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(sums.data()),
                                     static_cast<Py_ssize_t>(sums.size() * sizeof(double)));
  });
}

// The getters read through peek_state without taking a Use, so they do not wait on or refuse
// during a running call.
PyObject* get_num_docs(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    return PyLong_FromUnsignedLongLong(peek_state<PartitionSampler>(self)->num_docs());
  });
}

PyObject* get_num_tokens(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    return PyLong_FromUnsignedLongLong(peek_state<PartitionSampler>(self)->num_tokens());
  });
}

// create is static, so it is called on the class; with tp_new set to no_constructor it is the way
// instances get made.
PyMethodDef methods[] = {
    {"create", as_cfunction(create), METH_VARARGS | METH_KEYWORDS | METH_STATIC, kCreateDoc},
    {"setup", as_cfunction(setup), METH_NOARGS, kSetupDoc},
    {"initialize", as_cfunction(initialize), METH_VARARGS | METH_KEYWORDS, kInitializeDoc},
    {"sweep", as_cfunction(sweep), METH_VARARGS | METH_KEYWORDS, kSweepDoc},
    {"add_log_likelihood", as_cfunction(add_log_likelihood), METH_VARARGS | METH_KEYWORDS,
     kAddLogLikelihoodDoc},
    {"accumulate_doc_topic", as_cfunction(accumulate_doc_topic), METH_VARARGS | METH_KEYWORDS,
     kAccumulateDoc},
    {nullptr, nullptr, 0, nullptr},
};

// No setters, so both attributes are read-only.
PyGetSetDef getset[] = {
    {"num_docs", get_num_docs, nullptr, nullptr, nullptr},
    {"num_tokens", get_num_tokens, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot type_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_state<PartitionSampler>)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

// The instance size is that of the StateInstance holding the sampler; the immutable-type flag
// stops Python code from changing the class's attributes.
PyType_Spec type_spec = {
    .name = "_korrin._PartitionSampler",
    .basicsize = static_cast<int>(sizeof(StateInstance<PartitionSampler>)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = type_slots,
};

}  // namespace

PyObject* partition_sampler_type() {
  // Caches only a successful result: if PyType_FromSpec fails, g_type stays null, the exception
  // stays set and the next call tries again.
  if (!g_type) g_type = PyType_FromSpec(&type_spec);
  return g_type;
}

}  // namespace korrin::python
