// The instance layout shared by the two classes, and its life cycle.
//
// An instance is the object header, an owning pointer to an immutable record
// and an atomic count of shared (read) accesses in progress.  The record is
// moved in only after the core call that built it has succeeded, and is never
// changed afterwards, so every access is shared and none can conflict; the
// count exists so that a future exclusive access could be refused safely.
// Instances hold no Python references, hence no GC support.
#ifndef KORRIN_PYTHON_INSTANCE_H_
#define KORRIN_PYTHON_INSTANCE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "python/py.h"

namespace korrin::python {

template <typename Record>
struct Instance {
  PyObject_HEAD
  std::unique_ptr<const Record> record;
  std::atomic<int64_t> shared_accesses;
};

template <typename Record>
Instance<Record>* as_instance(PyObject* self) {
  return reinterpret_cast<Instance<Record>*>(self);
}

// Allocates an instance of type that owns record.  nullptr with an exception
// set on failure (the record is then dropped).
template <typename Record>
PyObject* wrap_record(PyObject* type, Record&& record) {
  auto owned = std::make_unique<const Record>(std::move(record));
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* self = alloc(tp, 0);
  if (!self) return nullptr;
  auto* inst = as_instance<Record>(self);
  new (&inst->record) std::unique_ptr<const Record>(std::move(owned));
  new (&inst->shared_accesses) std::atomic<int64_t>(0);
  return self;
}

template <typename Record>
void dealloc_instance(PyObject* self) {
  auto* inst = as_instance<Record>(self);
  inst->record.~unique_ptr<const Record>();
  inst->shared_accesses.~atomic<int64_t>();
  PyTypeObject* tp = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

// Shared read access to an instance's record for the span of one call.
template <typename Record>
class SharedAccess {
 public:
  explicit SharedAccess(PyObject* self) : inst_(as_instance<Record>(self)) {
    inst_->shared_accesses.fetch_add(1, std::memory_order_acquire);
  }
  ~SharedAccess() { inst_->shared_accesses.fetch_sub(1, std::memory_order_release); }
  SharedAccess(const SharedAccess&) = delete;
  SharedAccess& operator=(const SharedAccess&) = delete;

  const Record& operator*() const { return *inst_->record; }
  const Record* operator->() const { return inst_->record.get(); }

 private:
  Instance<Record>* inst_;
};

// Py_tp_new of a class without a constructor.
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

}  // namespace korrin::python

#endif  // KORRIN_PYTHON_INSTANCE_H_
