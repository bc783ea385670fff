// Covered by tests/test_package.py (LDA.save, korrin.load) and tests/test_vis.py
// (report).
#include "python/files.h"

#include <string.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "engine/estimator_file.h"
#include "engine/model_file.h"
#include "python/binder.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/gil.h"
#include "python/ref.h"
#include "python/topic_model.h"

namespace korrin::python {
namespace {

// Raises OSError(errno, strerror, path) for an error of a system call (the
// subclass follows errno), else what raise_error raises.  Returns nullptr.
PyObject* raise_file_error(const Error& error, PyObject* path) {
  // Only I/O errors that carry an errno become OSError; everything else, including an interrupt,
  // is raised through raise_error.
  if (error.kind != ErrorKind::kIo || error.os_errno == 0) return raise_error(error);
  char buf[256];
  // This form of strerror_r returns the message, which may be buf or some other static text, so
  // text is used and buf is not read directly.
  const char* text = strerror_r(error.os_errno, buf, sizeof buf);
  // Calling OSError with (errno, message, path) lets Python pick the subclass from errno, such as
  // FileNotFoundError for a missing file, and keeps the path as filename.
  Ref exception(PyObject_CallFunction(PyExc_OSError, "isO", error.os_errno, text, path));
  if (!exception) return nullptr;
  // The type is taken from the instance that was built, so the errno-specific subclass is raised
  // rather than plain OSError.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
  return nullptr;
}

const char kWriteFileDoc[] =
    "_write_file(path, chunks)\n--\n\n"
    "Replace the file at path with the bytes objects in chunks (a list or tuple),\n"
    "back to back, as TopicModel.save() replaces its file: a new file beside it,\n"
    "flushed and renamed over it, an existing file's mode and owner kept, a file\n"
    "the caller may not write refused, a symbolic link written through, a FIFO\n"
    "written in place.  The GIL is released while writing; Ctrl-C stops it.";
const char* const kWriteFileParams[] = {"path", "chunks"};
// Both arguments are required and may be given by position or by keyword.
const Signature kWriteFileSig{"_write_file()", kWriteFileParams, 2, 2, 2};

PyObject* write_file(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    // owner is filled by arg_path together with path and keeps alive whatever path's bytes are
    // read from, until the write ends.
    Ref owner;
    std::string_view path;
    if (!bind(kWriteFileSig, args, kwargs, slots) ||
        !arg_path(slots[0], "path", &owner, &path)) {
      return nullptr;
    }
    PyObject* list = slots[1];
    // Only a list or tuple is accepted; the error message is prefixed with the parameter name
    // "chunks".
    if (!PyList_Check(list) && !PyTuple_Check(list)) {
      raise_cannot_convert(list, "list");
      prefix_type_error("chunks");
      return nullptr;
    }
    // Each chunk is held by a reference of our own: the list may change in
    // another thread while the file is written without the GIL.
    const Py_ssize_t count = PySequence_Size(list);
    if (count < 0) return nullptr;
    std::vector<Ref> held;
    std::vector<std::string_view> chunks;
    for (Py_ssize_t i = 0; i < count; ++i) {
      // PySequence_GetItem returns a new reference, which item now owns.
      Ref item(PySequence_GetItem(list, i));
      if (!item) return nullptr;
      std::string_view bytes;
      if (!arg_bytes(item.get(), "chunks", &bytes)) return nullptr;
      // Moving the Ref moves only the pointer, so the bytes view taken above stays valid even when
      // held grows.
      held.push_back(std::move(item));
      chunks.push_back(bytes);
    }
    // The lambda limits GilReleased to the write, so the GIL is held again before raise_file_error
    // or Py_RETURN_NONE touch Python objects. The interrupt is valid only inside the lambda.
    Result<void> written = [&] {
      GilReleased released;
      return replace_file_with_chunks(path, chunks, released.interrupt());
    }();
    // slots[0] is the path object exactly as the caller passed it, so the OSError reports that
    // value.
    if (!written.ok()) return raise_file_error(written.error(), slots[0]);
    Py_RETURN_NONE;
  });
}

const char kFrameDoc[] =
    "_estimator_file_frame(header, payload)\n--\n\n"
    "(head, trailer): the bytes an estimator file has before its header and after\n"
    "its payload (the fixed fields, the checksum), in the version written.";
const char* const kFrameParams[] = {"header", "payload"};
const Signature kFrameSig{"_estimator_file_frame()", kFrameParams, 2, 2, 2};

PyObject* estimator_frame(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    std::string_view header;
    std::string_view payload;
    if (!bind(kFrameSig, args, kwargs, slots) || !arg_bytes(slots[0], "header", &header) ||
        !arg_bytes(slots[1], "payload", &payload)) {
      return nullptr;
    }
    Result<EstimatorFileFrame> frame =
        without_gil([&] { return estimator_file_frame(header, payload); });
    if (!frame.ok()) return raise_error(frame.error());
    Ref head(PyBytes_FromStringAndSize(frame->head.data(),
                                       static_cast<Py_ssize_t>(frame->head.size())));
    if (!head) return nullptr;
    Ref trailer(PyBytes_FromStringAndSize(frame->trailer.data(),
                                          static_cast<Py_ssize_t>(frame->trailer.size())));
    if (!trailer) return nullptr;
    // PyTuple_Pack takes its own references, and the two Refs then drop theirs.
    return PyTuple_Pack(2, head.get(), trailer.get());
  });
}

const char kLoadEstimatorDoc[] =
    "_load_estimator_file(path)\n--\n\n"
    "(header, model): the header's bytes and the TopicModel of the estimator file\n"
    "at path, every field of the container checked.  Raises ValueError for a file\n"
    "that is damaged, of another kind or of an unsupported version, OSError when\n"
    "it cannot be read.  The GIL is released while reading; Ctrl-C stops it.";
const char* const kLoadEstimatorParams[] = {"path"};
const Signature kLoadEstimatorSig{"_load_estimator_file()", kLoadEstimatorParams, 1, 1, 1};

PyObject* load_estimator(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    Ref owner;
    std::string_view path;
    if (!bind(kLoadEstimatorSig, args, kwargs, slots) ||
        !arg_path(slots[0], "path", &owner, &path)) {
      return nullptr;
    }
    // These are optionals so the lambda can fill them without the GIL, and they are read after it
    // is taken back.
    std::optional<EstimatorFile> file;
    std::optional<Result<FittedModel>> model;
    Result<void> read = [&]() -> Result<void> {
      GilReleased released;
      KORRIN_ASSIGN_OR_RETURN(EstimatorFile loaded,
                              load_estimator_file(path, released.interrupt()));
      file.emplace(std::move(loaded));
      // The payload is parsed while the GIL is still released, and its Result is kept apart, so a
      // damaged model raises ValueError and never reaches the OSError mapping.
      model.emplace(model_from_bytes(file->payload()));
      return {};
    }();
    if (!read.ok()) return raise_file_error(read.error(), slots[0]);
    // model was emplaced on every path where read succeeded, so dereferencing it here is valid.
    if (!model->ok()) return raise_error(model->error());
    Ref header(PyBytes_FromStringAndSize(file->header().data(),
                                         static_cast<Py_ssize_t>(file->header().size())));
    if (!header) return nullptr;
    // The file's bytes are freed before the model is wrapped, so both are not held at the peak.
    file.reset();  // the file's bytes are not needed past this point
    Ref wrapped(wrap_topic_model(std::move(*model).value()));
    if (!wrapped) return nullptr;
    return PyTuple_Pack(2, header.get(), wrapped.get());
  });
}

}  // namespace

PyMethodDef* file_functions() {
  // as_cfunction adapts the three-argument functions that METH_KEYWORDS calls to the PyCFunction
  // type the table stores; the table is static.
  static PyMethodDef table[] = {
      {"_write_file", as_cfunction(write_file), METH_VARARGS | METH_KEYWORDS, kWriteFileDoc},
      {"_estimator_file_frame", as_cfunction(estimator_frame), METH_VARARGS | METH_KEYWORDS,
       kFrameDoc},
      {"_load_estimator_file", as_cfunction(load_estimator), METH_VARARGS | METH_KEYWORDS,
       kLoadEstimatorDoc},
      {nullptr, nullptr, 0, nullptr},
  };
  return table;
}

}  // namespace korrin::python
