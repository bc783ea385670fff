// The instance layouts of the binding's classes, and their life cycle.
//
// Instance<Record>: the public classes (Corpus, TopicModel).  An instance is
// the object header and an owning pointer to an immutable record.  The record
// is moved in only after the core call that built it has succeeded, and is
// never changed afterwards, so every access is a plain read.
//
// StateInstance<State>: the private classes that drive a chain from outside
// (_PartitionSampler, _ChainMerger).  Their state changes from call to call,
// and calls run with the GIL released, so a call takes the state through an
// InUse guard: a second call while one runs (from another thread) is refused
// with RuntimeError instead of racing on the state, and a state that a call
// has taken away (spent) is reported by the class's own message.
//
// Instances hold no Python references, hence no GC support.  The members are
// constructed in the memory tp_alloc returns (std::construct_at) and
// destroyed in dealloc (std::destroy_at): Python owns the object's memory,
// the members own what they point to.
#ifndef KORRIN_PYTHON_INSTANCE_H_
#define KORRIN_PYTHON_INSTANCE_H_

#include <atomic>
#include <memory>
#include <utility>

#include "python/convert.h"
#include "python/py.h"

namespace korrin::python {

// The memory layout of every instance: the object header, then one member
// (or struct of members) constructed and destroyed as a whole.
template <typename Members>
struct ObjectOf {
  PyObject_HEAD
  Members members;
};

template <typename Object>
auto& members_of(PyObject* self) {
  return reinterpret_cast<Object*>(self)->members;
}

// A new object of `type` whose members are constructed from args; nullptr
// with an exception set when the type or the memory is missing (args are
// then dropped by the caller).
template <typename Object, typename... Args>
PyObject* allocate_object(PyObject* type, Args&&... args) {
  if (!type) return nullptr;
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* self = alloc(tp, 0);
  if (!self) return nullptr;
  std::construct_at(&members_of<Object>(self), std::forward<Args>(args)...);
  return self;
}

// Py_tp_dealloc: destroys the members of self, frees its memory and drops
// its type.
template <typename Object>
void free_object(PyObject* self) {
  std::destroy_at(&members_of<Object>(self));
  PyTypeObject* tp = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

// ---- Immutable records of the public classes.

template <typename Record>
using Instance = ObjectOf<std::unique_ptr<const Record>>;

// Allocates an instance of type that owns record.  nullptr with an exception
// set on failure (the record is then dropped).
template <typename Record>
PyObject* wrap_record(PyObject* type, Record&& record) {
  return allocate_object<Instance<Record>>(type,
                                           std::make_unique<const Record>(std::move(record)));
}

template <typename Record>
void dealloc_instance(PyObject* self) {
  free_object<Instance<Record>>(self);
}

// The record of obj when obj's type is exactly type (a borrowed reference;
// nullptr means the type could not be created and an exception is set).
// Only the exact type is accepted: the classes are final, and
// isinstance() would also accept an object whose __class__ merely claims the
// type, whose memory holds no record.  Otherwise returns nullptr with
// TypeError "'{type of obj}' object cannot be converted to '{type_name}'".
template <typename Record>
const Record* record_of(PyObject* obj, PyObject* type, const char* type_name) {
  if (!type) return nullptr;
  if (Py_TYPE(obj) != reinterpret_cast<PyTypeObject*>(type)) {
    raise_cannot_convert(obj, type_name);
    return nullptr;
  }
  return members_of<Instance<Record>>(obj).get();
}

// Py_tp_new of a class without a constructor: TypeError "No constructor
// defined for {type name}".
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// ---- Mutable state of the private classes.

template <typename State>
struct StateMembers {
  explicit StateMembers(std::unique_ptr<State> owned) : state(std::move(owned)) {}

  std::unique_ptr<State> state;  // null once a call has taken it (spent)
  std::atomic<bool> busy{false};
};

template <typename State>
using StateInstance = ObjectOf<StateMembers<State>>;

// A new instance of type owning state; nullptr with an exception set on
// failure (the state is then dropped).
template <typename State>
PyObject* wrap_state(PyObject* type, std::unique_ptr<State> state) {
  return allocate_object<StateInstance<State>>(type, std::move(state));
}

template <typename State>
void dealloc_state(PyObject* self) {
  free_object<StateInstance<State>>(self);
}

// The state of self for a read of what never changes after creation (the
// getters, with the GIL held); nullptr when spent.
template <typename State>
const State* peek_state(PyObject* self) {
  return members_of<StateInstance<State>>(self).state.get();
}

// Marks self's state in use for the guard's lifetime.  False (with an
// exception set) when another call holds it ("{class} is in use by another
// call", RuntimeError) or when it is spent (ValueError `spent_message`).
// Not copyable: exactly one guard releases the mark.
template <typename State>
class InUse {
 public:
  InUse(PyObject* self, const char* class_name, const char* spent_message)
      : members_(&members_of<StateInstance<State>>(self)) {
    bool expected = false;
    if (!members_->busy.compare_exchange_strong(expected, true)) {
      PyErr_Format(PyExc_RuntimeError, "%s is in use by another call", class_name);
      return;
    }
    acquired_ = true;
    if (!members_->state) PyErr_SetString(PyExc_ValueError, spent_message);
  }
  ~InUse() {
    if (acquired_) members_->busy.store(false);
  }
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;

  explicit operator bool() const { return acquired_ && members_->state != nullptr; }
  State& state() const { return *members_->state; }
  // Takes the state away: the instance is spent from now on.
  std::unique_ptr<State> take() { return std::move(members_->state); }

 private:
  StateMembers<State>* members_;
  bool acquired_ = false;
};

}  // namespace korrin::python

#endif  // KORRIN_PYTHON_INSTANCE_H_
