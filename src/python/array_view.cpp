// Covered by tests/test_native_model.py and tests/test_native_corpus.py.
#include "python/array_view.h"

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "python/errors.h"

namespace korrin::python {
namespace {

// Instance memory comes from the type's tp_alloc, so the C++ member storage is built with
// construct_at in new_view and ended with destroy_at in dealloc; owner or storage keeps the data
// alive.
struct ArrayViewObject {
  PyObject_HEAD
  PyObject* owner;                       // strong reference, or nullptr
  std::shared_ptr<const void> storage;   // or the owned memory
  ArrayLayout layout;
  // One character and a terminator, so Py_buffer.format can point at it.
  char format[2];                        // layout.format as a C string
};

// Created lazily by array_view_type.
PyObject* g_array_view_type = nullptr;  // created once per process

ArrayViewObject* as_view(PyObject* self) { return reinterpret_cast<ArrayViewObject*>(self); }

// Memory for zero-size views: consumers may not accept a null buffer.
const double kEmpty = 0;

// Walks from the last dimension; the expected stride is itemsize times the extents after d, and
// dimensions of extent 0 or 1 impose nothing. float64 shape (3, 4) needs strides (32, 8).
bool is_c_contiguous(const ArrayLayout& s) {
  Py_ssize_t expected = s.itemsize;
  for (int d = s.ndim - 1; d >= 0; --d) {
    if (s.shape[d] > 1 && s.strides[d] != expected) return false;
    expected *= s.shape[d];
  }
  return true;
}

// The same from the first dimension: float64 shape (3, 4) needs strides (8, 24).
bool is_f_contiguous(const ArrayLayout& s) {
  Py_ssize_t expected = s.itemsize;
  for (int d = 0; d < s.ndim; ++d) {
    if (s.shape[d] > 1 && s.strides[d] != expected) return false;
    expected *= s.shape[d];
  }
  return true;
}

// Refuses the first unmet request in the order below; writing is always refused.
int get_buffer(PyObject* self, Py_buffer* view, int flags) {
  const ArrayLayout& layout = as_view(self)->layout;
  const char* refusal = nullptr;
  const bool c_order = is_c_contiguous(layout);
  const bool f_order = is_f_contiguous(layout);
  if (flags & PyBUF_WRITABLE) {
    refusal = "the array is read-only";
  } else if ((flags & PyBUF_C_CONTIGUOUS) == PyBUF_C_CONTIGUOUS && !c_order) {
    refusal = "the array is not C-contiguous";
  } else if ((flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS && !f_order) {
    refusal = "the array is not Fortran-contiguous";
  } else if ((flags & PyBUF_ANY_CONTIGUOUS) == PyBUF_ANY_CONTIGUOUS && !c_order && !f_order) {
    refusal = "the array is not contiguous";
  } else if ((flags & PyBUF_STRIDES) != PyBUF_STRIDES && !c_order) {
    refusal = "the array needs strides";
  } else if ((flags & PyBUF_ND) != PyBUF_ND && layout.ndim != 1) {
    refusal = "the array has more than one dimension";
  }
  if (refusal) {
    // The buffer protocol expects obj null when the request fails.
    view->obj = nullptr;
    PyErr_SetString(PyExc_BufferError, refusal);
    return -1;
  }
  Py_ssize_t items = 1;
  for (int d = 0; d < layout.ndim; ++d) items *= layout.shape[d];
  // A zero-size or null-data view points at kEmpty, so buf is never null.
  view->buf = const_cast<void*>(items == 0 || !layout.data ? static_cast<const void*>(&kEmpty)
                                                         : layout.data);
  // The exported buffer holds a reference to this view, keeping owner or storage alive until the
  // buffer is released.
  view->obj = Py_NewRef(self);
  view->len = items * layout.itemsize;
  view->readonly = 1;
  view->itemsize = layout.itemsize;
  view->format = (flags & PyBUF_FORMAT) ? as_view(self)->format : nullptr;
  view->ndim = layout.ndim;
  // shape and strides point into layout, which lives as long as the view.
  view->shape = (flags & PyBUF_ND) == PyBUF_ND ? const_cast<Py_ssize_t*>(layout.shape) : nullptr;
  view->strides =
      (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? const_cast<Py_ssize_t*>(layout.strides) : nullptr;
  view->suboffsets = nullptr;
  view->internal = nullptr;
  return 0;
}

void dealloc(PyObject* self) {
  ArrayViewObject* v = as_view(self);
  // owner may be null for views with storage.
  Py_XDECREF(v->owner);
  std::destroy_at(&v->storage);
  PyTypeObject* tp = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  // Instances of a heap type hold a reference to their type.
  Py_DECREF(tp);
}

PyObject* view_repr(PyObject* self) {
  const ArrayLayout& s = as_view(self)->layout;
  // Any format other than 'd' or 'i' prints as int64; only the first two dimensions are shown, so
  // shape (3, 4) float64 gives "<_korrin._ArrayView float64 (3, 4)>".
  const char* type = s.format == 'd' ? "float64" : s.format == 'i' ? "int32" : "int64";
  std::string shape = std::to_string(s.shape[0]);
  shape += s.ndim == 1 ? "," : ", " + std::to_string(s.shape[1]);
  return PyUnicode_FromFormat("<_korrin._ArrayView %s (%s)>", type, shape.c_str());
}

// Views are made only through new_view, never from Python.
PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "cannot create '_korrin._ArrayView' instances");
  return nullptr;
}

PyType_Slot view_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(view_repr)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(get_buffer)},
    {Py_tp_doc, const_cast<char*>("A read-only array shared with NumPy without a copy: "
                                  "numpy.asarray(view) or memoryview(view).")},
    {0, nullptr},
};

PyType_Spec view_type_definition = {
    .name = "_korrin._ArrayView",
    .basicsize = static_cast<int>(sizeof(ArrayViewObject)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = view_slots,
};

// Returns nullptr with a Python error set when the type cannot be created or allocation fails;
// owner may be null and gains a reference.
PyObject* new_view(PyObject* owner, std::shared_ptr<const void> storage, const ArrayLayout& layout) {
  PyObject* type = array_view_type();
  if (!type) return nullptr;
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* self = alloc(tp, 0);
  if (!self) return nullptr;
  ArrayViewObject* v = as_view(self);
  v->owner = Py_XNewRef(owner);
  std::construct_at(&v->storage, std::move(storage));
  v->layout = layout;
  v->format[0] = layout.format;
  v->format[1] = '\0';
  return self;
}

}  // namespace

// On failure nothing is cached, so the next call tries again.
PyObject* array_view_type() {
  if (!g_array_view_type) g_array_view_type = PyType_FromSpec(&view_type_definition);
  return g_array_view_type;
}

// The view keeps owner alive and reads layout.data from it.
PyObject* view_of_owner(PyObject* owner, const ArrayLayout& layout) {
  return new_view(owner, nullptr, layout);
}

// The view shares ownership of storage.
PyObject* view_with_storage(std::shared_ptr<const void> storage, const ArrayLayout& layout) {
  return new_view(nullptr, std::move(storage), layout);
}

}  // namespace korrin::python
