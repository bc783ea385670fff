// _korrin._ScheduleSteps.  Covered by tests/test_schedule_steps.py, and by
// tests/test_dask.py through the driver that walks it.
#include "python/schedule_steps.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>

#include "engine/schedule.h"
#include "python/binder.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/instance.h"
#include "python/ref.h"

namespace korrin::python {
namespace {

// The plan is a few integers: it lives in the object itself, needs no
// destructor, and is advanced only with the GIL held.
struct StepsObject {
  PyObject_HEAD
  SchedulePlan plan;
};
// dealloc frees the object's memory without destroying plan, so SchedulePlan must stay trivially
// destructible; this assertion stops compilation if it ever gains a destructor.
static_assert(std::is_trivially_destructible_v<SchedulePlan>);

// If PyType_FromSpec fails, this stays null and the next call to schedule_steps_type tries again.
PyObject* g_type = nullptr;  // created once per process

// The cast checks nothing, so self must be an instance of this type; the object header is laid out
// first so the cast lines up.
StepsObject* as_steps(PyObject* self) { return reinterpret_cast<StepsObject*>(self); }

// The line ending in "--" followed by a blank line is the CPython convention for exposing the
// first line as __text_signature__.
const char kCreateDoc[] =
    "create(iterations, burn_in, optimize_interval, num_samples, sample_interval, "
    "early_stop_tolerance=0.0, early_stop_window=3)\n--\n\n"
    "The steps of a training run with these settings, in order: each a tuple\n"
    "(sweep, reestimate, log_likelihood, accumulate), sweep 0 for a sample\n"
    "taken without a sweep (sample_interval 0).  With early_stop_tolerance > 0\n"
    "the per-token log-likelihood of every step that carries one must be given\n"
    "to observe_log_likelihood() before the next step is taken.";
const char* const kCreateParams[] = {"iterations",      "burn_in",
                                     "optimize_interval", "num_samples",
                                     "sample_interval", "early_stop_tolerance",
                                     "early_stop_window"};
const Signature kCreateSig{"_ScheduleSteps.create()", kCreateParams, 7, 7, 5};

// Instances come only from here: the arguments are bound and converted (a failed conversion
// returns with its exception already set), the two early-stop settings are checked, then raw
// memory is allocated and plan is built in place.
PyObject* create(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    TrainOptions options;
    if (!bind(kCreateSig, args, kwargs, slots) ||
        !arg_u64(slots[0], "iterations", &options.iterations) ||
        !arg_u64(slots[1], "burn_in", &options.burn_in) ||
        !arg_u64(slots[2], "optimize_interval", &options.optimize_interval) ||
        !arg_u64(slots[3], "num_samples", &options.num_samples) ||
        !arg_u64(slots[4], "sample_interval", &options.sample_interval) ||
        !arg_f64(slots[5], "early_stop_tolerance", &options.early_stop_tolerance) ||
        !arg_u64(slots[6], "early_stop_window", &options.early_stop_window)) {
      return nullptr;
    }
    // The negated comparison also rejects NaN, because every comparison with NaN is false, and
    // isfinite rejects infinities; -0.0 passes because -0.0 >= 0.
    if (!(options.early_stop_tolerance >= 0) || !std::isfinite(options.early_stop_tolerance)) {
      PyErr_SetString(PyExc_ValueError, "early_stop_tolerance must be a finite number >= 0");
      return nullptr;
    }
    // The window is checked only when early stop is on, so tolerance 0.0 with window 0 is
    // accepted.
    if (options.early_stop_tolerance > 0 && options.early_stop_window == 0) {
      PyErr_SetString(PyExc_ValueError, "early_stop_window must be >= 1");
      return nullptr;
    }
    // This is a borrowed reference, so it is not released here.
    PyObject* type = schedule_steps_type();
    if (!type) return nullptr;
    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    // Under the limited API, tp_alloc can only be reached through PyType_GetSlot. For a heap type,
    // the default allocator takes a reference to the type, which dealloc gives back.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
    PyObject* self = alloc(tp, 0);
    if (!self) return nullptr;
    // The allocator returns memory with no C++ object in it, so plan must be constructed
    // explicitly before first use.
    std::construct_at(&as_steps(self)->plan, options);
    return self;
  });
}

// This is tp_iternext. Returning nullptr with no exception set ends iteration, while an error
// raised inside guarded still propagates.
PyObject* next_step(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const std::optional<ScheduleStep> step = as_steps(self)->plan.next();
    if (!step) return nullptr;  // the end: StopIteration, with no exception set
    // sweep is held in a Ref because PyTuple_Pack takes its own reference to each item; the bool
    // singletons are passed borrowed for the same reason.
    Ref sweep(PyLong_FromUnsignedLongLong(step->sweep));
    if (!sweep) return nullptr;
    return PyTuple_Pack(4, sweep.get(), step->reestimate ? Py_True : Py_False,
                        step->log_likelihood ? Py_True : Py_False,
                        step->accumulate ? Py_True : Py_False);
  });
}

const char kObserveDoc[] =
    "observe_log_likelihood($self, ll_per_token)\n--\n\n"
    "The per-token log-likelihood after the step last taken; with early stop on\n"
    "it may end the main phase there.";
const char* const kObserveParams[] = {"ll_per_token"};
const Signature kObserveSig{"_ScheduleSteps.observe_log_likelihood()", kObserveParams, 1, 1, 1};

// This only forwards the value to plan; whether and how it ends the main phase is decided there.
PyObject* observe(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    double value = 0.0;
    if (!bind(kObserveSig, args, kwargs, slots) || !arg_f64(slots[0], "ll_per_token", &value)) {
      return nullptr;
    }
    as_steps(self)->plan.observe_log_likelihood(value);
    Py_RETURN_NONE;
  });
}

// The getset entries have no setter, so these three attributes are read-only from Python.
PyObject* get_total_sweeps(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(as_steps(self)->plan.total_sweeps());
}

PyObject* get_main_sweeps(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(as_steps(self)->plan.main_sweeps());
}

PyObject* get_needs_ll(PyObject* self, void*) {
  return PyBool_FromLong(as_steps(self)->plan.needs_log_likelihood() ? 1 : 0);
}

// No C++ destructor runs here (see the static_assert). The type is released after the memory is
// freed, matching the reference the allocator took.
void dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

PyMethodDef methods[] = {
    {"create", as_cfunction(create), METH_VARARGS | METH_KEYWORDS | METH_STATIC, kCreateDoc},
    {"observe_log_likelihood", as_cfunction(observe), METH_VARARGS | METH_KEYWORDS, kObserveDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"total_sweeps", get_total_sweeps, nullptr,
     "main sweeps + num_samples * sample_interval, or 2**64 - 1 when that is larger; the\n"
     "main sweeps are iterations until an early stop ends them.", nullptr},
    {"main_sweeps", get_main_sweeps, nullptr, "The main sweeps handed out so far.", nullptr},
    {"needs_log_likelihood", get_needs_ll, nullptr,
     "True when observe_log_likelihood() must hear every due log-likelihood.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// With no_constructor as tp_new, calling the type fails and create is the only way in.
// PyObject_SelfIter makes iter() return the object itself, so each plan can be walked once.
PyType_Slot type_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(next_step)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_tp_doc, const_cast<char*>("The steps of a training schedule, computed one at a time.")},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed, and IMMUTABLETYPE stops Python code
// from setting attributes on the type.
PyType_Spec type_spec = {
    .name = "_korrin._ScheduleSteps",
    .basicsize = static_cast<int>(sizeof(StepsObject)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = type_slots,
};

}  // namespace

// On failure, this returns nullptr with PyType_FromSpec's exception set and leaves g_type null.
PyObject* schedule_steps_type() {
  if (!g_type) g_type = PyType_FromSpec(&type_spec);
  return g_type;
}

}  // namespace korrin::python
