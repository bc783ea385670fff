// The module functions train() and load_stopwords(), and the private
// _check_internal_fault(), _train() (train() with a progress callback),
// _train_parallel() and _train_blocked() (the parallel and the blocked
// chains, GIL released while they sample).
// Covered by tests/test_train.py, tests/test_files.py,
// tests/test_binding.py, tests/test_native_model.py,
// tests/test_parallel_train.py and tests/test_blocked_train.py.
#include "python/module_functions.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "corpus/stoplist.h"
#include "engine/blocked_train.h"
#include "engine/parallel_train.h"
#include "engine/train.h"
#include "python/binder.h"
#include "python/convert.h"
#include "python/corpus.h"
#include "python/errors.h"
#include "python/gil.h"
#include "python/interrupt.h"
#include "python/ref.h"
#include "python/topic_model.h"

namespace korrin::python {
namespace {

const char kTrainDoc[] =
    "train(corpus, num_topics=10, iterations=1000, burn_in=200, optimize_interval=50, "
    "num_samples=5, sample_interval=25, alpha_sum=None, beta=0.01, seed=42, verbose=False)\n"
    "--\n"
    "\n"
    "Train an LDA topic model on `corpus` and return a fitted TopicModel.\n"
    "\n"
    "Args:\n"
    "  corpus: A Corpus object produced by Corpus.from_text_file(), Corpus.from_tsv_file(),\n"
    "          or Corpus.load().\n"
    "  num_topics: Number of topics (default 10).\n"
    "  iterations: Number of Gibbs sampling iterations (default 1000).\n"
    "  burn_in: Iterations before hyperparameter optimization begins (default 200).\n"
    "  optimize_interval: Optimize alpha and beta every N iterations after burn-in\n"
    "                     (default 50; set 0 to disable).\n"
    "  num_samples: Samples to average for final probability estimates (default 5).\n"
    "  sample_interval: Gibbs iterations between samples (default 25).\n"
    "  alpha_sum: Initial symmetric Dirichlet alpha sum (default num_topics).\n"
    "  beta: Initial Dirichlet beta per word (default 0.01).\n"
    "  seed: Random seed for reproducibility (default 42).\n"
    "  verbose: Print log-likelihood progress every 50 iterations (default False).";
// The order of these names fixes the slot indices. arg_training reads slots 0 to 9 in this order,
// and verbose is at slot 10.
const char* const kTrainParams[] = {"corpus",          "num_topics",  "iterations", "burn_in",
                                    "optimize_interval", "num_samples", "sample_interval",
                                    "alpha_sum",       "beta",        "seed",       "verbose"};
// Only corpus has no default, as the doc string's signature shows. Every other slot may be left
// unset by bind and then keeps the option's default.
const Signature kTrainSig{"train()", kTrainParams, 11, 11, 1};

// The ten leading parameters every training entry point shares, in order:
// corpus, num_topics, iterations, burn_in, optimize_interval, num_samples,
// sample_interval, alpha_sum, beta, seed.
bool arg_training(PyObject* const* slots, const Corpus** corpus, TrainOptions* options) {
  // The conversions short-circuit in slot order. The first bad argument raises, and the options
  // after it are left at their defaults, unused.
  return arg_corpus(slots[0], "corpus", corpus) &&
         arg_u64(slots[1], "num_topics", &options->num_topics) &&
         arg_u64(slots[2], "iterations", &options->iterations) &&
         arg_u64(slots[3], "burn_in", &options->burn_in) &&
         arg_u64(slots[4], "optimize_interval", &options->optimize_interval) &&
         arg_u64(slots[5], "num_samples", &options->num_samples) &&
         arg_u64(slots[6], "sample_interval", &options->sample_interval) &&
         arg_opt_f64(slots[7], "alpha_sum", &options->alpha_sum) &&
         arg_f64(slots[8], "beta", &options->beta) && arg_u64(slots[9], "seed", &options->seed);
}

// The optional progress callback: nullptr for a slot not given or None;
// TypeError for an object that cannot be called.
bool arg_progress(PyObject* slot, PyObject** callback) {
  *callback = slot == nullptr || slot == Py_None ? nullptr : slot;
  // A missing slot and None both mean "no callback". Any callable object is accepted without
  // checking its arity, which only shows when it is first called.
  if (*callback == nullptr || PyCallable_Check(*callback)) return true;
  // The type name is fetched only for the error message. If fetching it fails, that exception is
  // returned instead of the TypeError.
  Ref type_name(PyType_GetName(Py_TYPE(*callback)));
  if (!type_name) return false;
  PyErr_Format(PyExc_TypeError, "argument 'progress': '%U' object is not callable",
               type_name.get());
  return false;
}

PyObject* train(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    if (!bind(kTrainSig, args, kwargs, slots)) return nullptr;
    const Corpus* corpus = nullptr;
    TrainOptions options;
    if (!arg_training(slots, &corpus, &options) ||
        !arg_bool(slots[10], "verbose", &options.verbose)) {
      return nullptr;
    }
    // train() keeps the GIL for the whole run. The interrupt check can therefore run Python signal
    // handlers directly, at the core's safe points.
    const Interrupt interrupt = pending_signals();
    Result<FittedModel> fitted =
        korrin::train(*corpus, options, interrupt.check, interrupt.context);
    // When a signal handler raised, raise_error leaves the handler's exception (for example
    // KeyboardInterrupt) as the one the caller sees.
    if (!fitted.ok()) return raise_error(fitted.error());
    return wrap_topic_model(std::move(fitted).value());
  });
}

const char kPrivateTrainDoc[] =
    "_train(corpus, num_topics=10, iterations=1000, burn_in=200, optimize_interval=50, "
    "num_samples=5, sample_interval=25, alpha_sum=None, beta=0.01, seed=42, progress=None, "
    "early_stop_tolerance=0.0, early_stop_window=3)\n"
    "--\n"
    "\n"
    "train() with a progress callback instead of printing: progress(sweep,\n"
    "total_sweeps, ll_per_token) is called after every sweep, main and sampling\n"
    "(total_sweeps = iterations + num_samples * sample_interval), with the\n"
    "per-token log-likelihood after every 50th main sweep and None otherwise.\n"
    "An exception raised by the callback stops training and propagates.  The\n"
    "model is the one train() gives for the same arguments, bit for bit.\n"
    "early_stop_tolerance > 0 ends the main sweeps once the log-likelihood per\n"
    "token has changed by less than that fraction at early_stop_window\n"
    "checkpoints in a row past burn_in; total_sweeps then shrinks to the main\n"
    "sweeps run + num_samples * sample_interval.";
const char* const kPrivateTrainParams[] = {
    "corpus",          "num_topics", "iterations", "burn_in", "optimize_interval", "num_samples",
    "sample_interval", "alpha_sum",  "beta",       "seed",    "progress", "early_stop_tolerance",
    "early_stop_window"};
// There are thirteen parameters, and progress and the two early stop settings occupy slots 10 to
// 12. verbose has no place here, because output goes through the callback.
const Signature kPrivateTrainSig{"_train()", kPrivateTrainParams, 13, 11, 1};

// The early stop settings of the private trainers, at slots[first] and
// slots[first + 1]; defaults (off) for slots not given.
bool arg_early_stop(PyObject* const* slots, size_t first, TrainOptions* options) {
  // The default tolerance of 0.0 leaves early stopping off. early_stop_window matters only when
  // the tolerance is above zero.
  return arg_f64(slots[first], "early_stop_tolerance", &options->early_stop_tolerance) &&
         arg_u64(slots[first + 1], "early_stop_window", &options->early_stop_window);
}

// The Python progress callback behind the core's hook.  An exception the
// callback raises is taken out of the interpreter's error state and kept
// here, the hook stops the run, and the caller puts the exception back once
// training has returned, so the user sees the callback's own exception.
class ProgressCallback {
 public:
  // The object only borrows the callback. The callable stays alive because it is an argument of
  // the Python call that owns this object.
  explicit ProgressCallback(PyObject* callback) : callback_(callback) {}
  ProgressCallback(const ProgressCallback&) = delete;
  ProgressCallback& operator=(const ProgressCallback&) = delete;
  // This drops a stashed exception that restore() never handed back, so its three references are
  // not leaked on any path out.
  ~ProgressCallback() {
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(traceback_);
  }

  // This is a trampoline with the plain function signature that TrainProgress stores. The context
  // must be the ProgressCallback it was built with.
  static bool hook(void* context, const SweepProgress& progress) {
    return static_cast<ProgressCallback*>(context)->call(progress);
  }

  // Re-raises the stashed exception; true if there was one.
  bool restore() {
    if (!type_) return false;
    // std::exchange clears the members while passing them on. PyErr_Restore steals those
    // references, so the destructor must not release them a second time.
    PyErr_Restore(std::exchange(type_, nullptr), std::exchange(value_, nullptr),
                  std::exchange(traceback_, nullptr));
    return true;
  }

 private:
  // A true return asks the core to stop the run. A false return lets training continue.
  bool call(const SweepProgress& progress) {
    // The log-likelihood is passed only on sweeps that computed it, every 50th main sweep; on all
    // other sweeps the callback gets None.
    Ref ll(progress.has_log_likelihood ? PyFloat_FromDouble(progress.ll_per_token)
                                       : Py_NewRef(Py_None));
    // If the float could not be created, the call is skipped. The pending allocation error is then
    // stashed below, as a callback failure would be.
    Ref result(ll ? PyObject_CallFunction(callback_, "KKO",
                                          static_cast<unsigned long long>(progress.sweep),
                                          static_cast<unsigned long long>(progress.total_sweeps),
                                          ll.get())
                  : nullptr);
    // The callback's return value is ignored. Only whether it raised decides between continuing
    // and stopping.
    if (result) return false;
    // The error is moved out of the interpreter state so that no exception stays set while the
    // core unwinds. Returning true stops the run at this sweep.
    PyErr_Fetch(&type_, &value_, &traceback_);
    return true;
  }

  PyObject* const callback_;  // borrowed: the argument outlives the call
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

PyObject* private_train(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    if (!bind(kPrivateTrainSig, args, kwargs, slots)) return nullptr;
    const Corpus* corpus = nullptr;
    TrainOptions options;
    PyObject* callback = nullptr;
    if (!arg_training(slots, &corpus, &options) || !arg_progress(slots[10], &callback) ||
        !arg_early_stop(slots, 11, &options)) {
      return nullptr;
    }
    // This lives on the stack for the whole train call, because the hook's context points at it.
    ProgressCallback progress(callback);
    // Without a callback the hook is empty, so the core makes no progress calls at all.
    const TrainProgress hook =
        callback ? TrainProgress{&ProgressCallback::hook, &progress} : TrainProgress{};
    const Interrupt interrupt = pending_signals();
    Result<FittedModel> fitted =
        korrin::train(*corpus, options, interrupt.check, interrupt.context, hook);
    // The callback's exception is checked before the training result. Once the callback has
    // stopped the run, whatever train returned is discarded and the callback's exception
    // propagates.
    if (progress.restore()) return nullptr;
    if (!fitted.ok()) return raise_error(fitted.error());
    return wrap_topic_model(std::move(fitted).value());
  });
}

const char kPrivateTrainParallelDoc[] =
    "_train_parallel(corpus, num_topics=10, iterations=1000, burn_in=200, "
    "optimize_interval=50, num_samples=5, sample_interval=25, alpha_sum=None, beta=0.01, "
    "seed=42, num_threads=1, progress=None, early_stop_tolerance=0.0, early_stop_window=3)\n"
    "--\n"
    "\n"
    "Train with the parallel Gibbs chain on num_threads threads (0 counts as 1),\n"
    "with the GIL released while sweeps run.  The model depends on the corpus,\n"
    "the settings and the seed only, never on num_threads; it is a different\n"
    "chain from train()'s.  Schedule, checks and the progress callback as for\n"
    "_train(), early stop too; Ctrl-C is honoured between sweeps.";
const char* const kPrivateTrainParallelParams[] = {
    "corpus",          "num_topics", "iterations", "burn_in", "optimize_interval", "num_samples",
    "sample_interval", "alpha_sum",  "beta",       "seed",    "num_threads",       "progress",
    "early_stop_tolerance", "early_stop_window"};
// Fourteen parameters: num_threads takes slot 10 and pushes progress and the early stop settings
// one slot further than in _train.
const Signature kPrivateTrainParallelSig{"_train_parallel()", kPrivateTrainParallelParams, 14, 12,
                                         1};

// The progress hook of a training call that runs with the GIL released: it
// takes the GIL back through the guard to call the Python callback, on this
// thread, between sweeps.
struct ReleasedProgress {
  // Both fields point to objects on train_released's stack, and both outlive the training call
  // that uses this struct.
  GilReleased* released;
  ProgressCallback* progress;

  static bool hook(void* context, const SweepProgress& sweep) {
    auto* self = static_cast<ReleasedProgress*>(context);
    // The GIL is taken back just for the Python callback, on the training thread, and released
    // again when the callback returns.
    return self->released->with_gil([&] { return ProgressCallback::hook(self->progress, sweep); });
  }
};

// num_threads of a threaded trainer: an unsigned int, at most 1024 (more
// only costs memory and start-up).
bool arg_threads(PyObject* slot, uint64_t* num_threads) {
  // At 2000, for example, the call fails with "num_threads must be at most 1024, got 2000". A
  // value of 0 passes this check, and the doc strings say it counts as 1.
  constexpr uint64_t kMaxThreads = 1024;
  if (!arg_u64(slot, "num_threads", num_threads)) return false;
  if (*num_threads > kMaxThreads) {
    PyErr_Format(PyExc_ValueError, "num_threads must be at most %d, got %llu",
                 static_cast<int>(kMaxThreads), static_cast<unsigned long long>(*num_threads));
    return false;
  }
  return true;
}

// Runs train(check, context, hook) with the GIL released, the progress
// callback (or None) and Ctrl-C served between sweeps on this thread, and
// returns the wrapped model or raises.
template <typename Train>
PyObject* train_released(PyObject* callback, Train&& train) {
  // This is declared outside the released block. Its restore() call and its destructor, which
  // touch Python objects, then run only after the GIL is held again.
  ProgressCallback progress(callback);
  // The optional lets the result be produced inside the released scope yet read after it, without
  // needing a default Result.
  std::optional<Result<FittedModel>> fitted;
  {
    // The GIL is released for this scope. It is reacquired when the scope ends, before restore()
    // or wrap_topic_model create or touch Python objects.
    GilReleased released;
    ReleasedProgress released_progress{&released, &progress};
    const TrainProgress hook = callback
                                   ? TrainProgress{&ReleasedProgress::hook, &released_progress}
                                   : TrainProgress{};
    // This interrupt check takes the GIL back for each Ctrl-C check, unlike pending_signals(),
    // which assumes the GIL is already held.
    const Interrupt interrupt = released.interrupt();
    fitted.emplace(train(interrupt.check, interrupt.context, hook));
  }
  // As in _train, a stashed callback exception takes precedence over whatever error Result the
  // stopped run produced.
  if (progress.restore()) return nullptr;
  if (!fitted->ok()) return raise_error(fitted->error());
  return wrap_topic_model(std::move(*fitted).value());
}

PyObject* private_train_parallel(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    if (!bind(kPrivateTrainParallelSig, args, kwargs, slots)) return nullptr;
    const Corpus* corpus = nullptr;
    TrainOptions options;
    uint64_t num_threads = 1;
    PyObject* callback = nullptr;
    // The slot indices follow kPrivateTrainParallelParams: num_threads at 10, progress at 11,
    // early stop at 12 and 13.
    if (!arg_training(slots, &corpus, &options) || !arg_threads(slots[10], &num_threads) ||
        !arg_progress(slots[11], &callback) || !arg_early_stop(slots, 12, &options)) {
      return nullptr;
    }
    // The lambda captures corpus and options by reference. Both outlive it, because train_released
    // calls it before returning.
    return train_released(callback, [&](InterruptCheck check, void* context,
                                        TrainProgress hook) {
      // The cast is exact, since arg_threads has already capped num_threads at 1024.
      return train_parallel(*corpus, options, static_cast<size_t>(num_threads), check, context,
                            hook);
    });
  });
}

const char kPrivateTrainBlockedDoc[] =
    "_train_blocked(corpus, num_topics=10, iterations=1000, burn_in=200, "
    "optimize_interval=50, num_samples=5, sample_interval=25, alpha_sum=None, beta=0.01, "
    "seed=42, num_threads=1, num_blocks=0, progress=None, early_stop_tolerance=0.0, "
    "early_stop_window=3)\n"
    "--\n"
    "\n"
    "Train with the blocked Gibbs chain on num_threads threads (0 counts as 1),\n"
    "with the GIL released while sweeps run: the vocabulary and the documents\n"
    "cut into num_blocks parts each (0: a default from the corpus size), a\n"
    "sweep run as num_blocks rounds of blocks that share no word and no\n"
    "document.  The model depends on the corpus, the settings, num_blocks and\n"
    "the seed only, never on num_threads; it is a different chain from\n"
    "train()'s and _train_parallel()'s.  Schedule, checks and the progress\n"
    "callback as for _train(), early stop too; Ctrl-C is honoured between sweeps.";
const char* const kPrivateTrainBlockedParams[] = {
    "corpus",          "num_topics", "iterations", "burn_in", "optimize_interval", "num_samples",
    "sample_interval", "alpha_sum",  "beta",       "seed",    "num_threads",       "num_blocks",
    "progress",        "early_stop_tolerance",      "early_stop_window"};
const Signature kPrivateTrainBlockedSig{"_train_blocked()", kPrivateTrainBlockedParams, 15, 13,
                                        1};

PyObject* private_train_blocked(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    if (!bind(kPrivateTrainBlockedSig, args, kwargs, slots)) return nullptr;
    const Corpus* corpus = nullptr;
    TrainOptions options;
    uint64_t num_threads = 1;
    // A value of 0 is passed through unchanged; the core then picks num_blocks from the corpus
    // size, as the doc string says.
    uint64_t num_blocks = 0;
    PyObject* callback = nullptr;
    // The slots are num_threads at 10, num_blocks at 11, progress at 12, and the early stop
    // settings at 13 and 14.
    if (!arg_training(slots, &corpus, &options) || !arg_threads(slots[10], &num_threads) ||
        !arg_u64(slots[11], "num_blocks", &num_blocks) || !arg_progress(slots[12], &callback) ||
        !arg_early_stop(slots, 13, &options)) {
      return nullptr;
    }
    return train_released(callback, [&](InterruptCheck check, void* context,
                                        TrainProgress hook) {
      return train_blocked(*corpus, options, num_blocks, static_cast<size_t>(num_threads), check,
                           context, hook);
    });
  });
}

const char kLoadStopwordsDoc[] =
    "load_stopwords(path)\n--\n\nLoad a stopword list from a file (one word per line, # "
    "comments ignored).\n\nReturns: List[str]";
const char* const kPathParam[] = {"path"};
const Signature kLoadStopwordsSig{"load_stopwords()", kPathParam, 1, 1, 1};

PyObject* load_stopwords(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    std::string_view path;
    if (!bind(kLoadStopwordsSig, args, kwargs, slots) || !arg_str(slots[0], "path", &path)) {
      return nullptr;
    }
    // The file is read with the GIL held, so pending_signals() can run signal handlers directly
    // while the file is being read.
    auto words = load_stoplist(path, pending_signals());
    if (!words.ok()) return raise_error(words.error());
    // The set's own iteration order: entries are distinct, order unspecified.
    Ref list(PyList_New(0));
    if (!list) return nullptr;
    for (const std::string& word : *words) {
      Ref item(to_py_str(word));
      // On a failed conversion or append, the partly filled list is dropped when the list Ref goes
      // out of scope.
      if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    // release() hands the list's single reference to the caller as the function's new-reference
    // result.
    return list.release();
  });
}

const char kCheckInternalFaultDoc[] =
    "_check_internal_fault()\n--\n\nRaise the internal-fault exception the way a broken "
    "invariant in the core does, through the one error mapping of every call.  For tests.";

// The function is registered as METH_NOARGS, so CPython passes null as the second argument, and it
// goes unused.
PyObject* check_internal_fault(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* {
    // No return statement follows, because the call is expected to leave through guarded's error
    // mapping, the same path a broken invariant in the core takes.
    internal_fault(__FILE__, __LINE__, "raised on request by _check_internal_fault()");
  });
}

}  // namespace

// The table is static so the pointer stays valid after return. It lists the public functions only;
// the underscore functions are in private_module_functions().
PyMethodDef* module_functions() {
  static PyMethodDef table[] = {
      {"train", as_cfunction(train), METH_VARARGS | METH_KEYWORDS, kTrainDoc},
      {"load_stopwords", as_cfunction(load_stopwords), METH_VARARGS | METH_KEYWORDS,
       kLoadStopwordsDoc},
      {nullptr, nullptr, 0, nullptr},
  };
  return table;
}

// _check_internal_fault is registered with METH_NOARGS to match its two-argument signature. The
// other entries take positional and keyword arguments, which bind resolves.
PyMethodDef* private_module_functions() {
  static PyMethodDef table[] = {
      {"_check_internal_fault", as_cfunction(check_internal_fault), METH_NOARGS,
       kCheckInternalFaultDoc},
      {"_train", as_cfunction(private_train), METH_VARARGS | METH_KEYWORDS, kPrivateTrainDoc},
      {"_train_parallel", as_cfunction(private_train_parallel), METH_VARARGS | METH_KEYWORDS,
       kPrivateTrainParallelDoc},
      {"_train_blocked", as_cfunction(private_train_blocked), METH_VARARGS | METH_KEYWORDS,
       kPrivateTrainBlockedDoc},
      {nullptr, nullptr, 0, nullptr},
  };
  return table;
}

}  // namespace korrin::python
