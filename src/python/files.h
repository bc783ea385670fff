// The private module functions through which the korrin package writes and
// reads its own files: _write_file (any file the package writes, through the
// core's atomic writer, base/atomic_file.h), and _estimator_file_frame and
// _load_estimator_file (the estimator file's container,
// engine/estimator_file.h).
//
// A failing system call is raised as OSError with its errno (so Python sees
// FileNotFoundError, PermissionError, IsADirectoryError, ... and the path),
// as the package's callers expect of a file operation; a damaged file is a
// ValueError; Ctrl-C while the I/O runs (the GIL released) raises
// KeyboardInterrupt and leaves any existing file as it was.
#ifndef KORRIN_PYTHON_FILES_H_
#define KORRIN_PYTHON_FILES_H_

#include "python/py.h"

namespace korrin::python {

// Sentinel-terminated table.
PyMethodDef* file_functions();

}  // namespace korrin::python

#endif  // KORRIN_PYTHON_FILES_H_
