// The instance layout shared by the two classes, and its life cycle.
//
// An instance is the object header and an owning pointer to an immutable
// record.  The record is moved in only after the core call that built it has
// succeeded, and is never changed afterwards, so every access is a plain
// read.  Instances hold no Python references, hence no GC support.
#ifndef KORRIN_PYTHON_INSTANCE_H_
#define KORRIN_PYTHON_INSTANCE_H_

#include <memory>
#include <new>
#include <utility>

#include "python/convert.h"
#include "python/py.h"

namespace korrin::python {

template <typename Record>
struct Instance {
  PyObject_HEAD
  std::unique_ptr<const Record> record;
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
  new (&as_instance<Record>(self)->record) std::unique_ptr<const Record>(std::move(owned));
  return self;
}

template <typename Record>
void dealloc_instance(PyObject* self) {
  as_instance<Record>(self)->record.~unique_ptr<const Record>();
  PyTypeObject* tp = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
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
  return as_instance<Record>(obj)->record.get();
}

// Py_tp_new of a class without a constructor.
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

}  // namespace korrin::python

#endif  // KORRIN_PYTHON_INSTANCE_H_
