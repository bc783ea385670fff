// The single mapping from failures to Python exceptions.
//
//   core Error value            -> ValueError with the error's message
//   ErrorKind::kInterrupted     -> the exception already set by the interrupt
//                                  check (KeyboardInterrupt)
//   std::bad_alloc              -> MemoryError
//   InternalFault or any other  -> InternalError, derived directly from
//   C++ exception                  BaseException
//
// Every entry point runs its body through guarded(), so no C++ exception ever
// unwinds into the interpreter.
#ifndef KORRIN_PYTHON_ERRORS_H_
#define KORRIN_PYTHON_ERRORS_H_

#include <exception>
#include <new>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "python/py.h"

namespace korrin::python {

// The exception class for internal faults; created once per process by
// init_errors().  Not an attribute of the module.
PyObject* internal_error_type();
bool init_errors();

// Set the Python exception for a core error, a ValueError or an internal
// fault.  The message keeps every byte, NULs included.  raise_error and
// raise_value_error return nullptr, for tail calls.
PyObject* raise_error(const Error& error);
PyObject* raise_value_error(std::string_view message);
void raise_internal_fault(std::string_view what);

// Runs body() (returning PyObject* or nullptr with an exception set) and maps
// escaping C++ exceptions.  R is PyObject* or int for slot functions.
template <typename Body>
auto guarded(Body&& body) noexcept -> decltype(body()) {
  using R = decltype(body());
  try {
    return body();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal_fault(e.what());
  } catch (...) {
    raise_internal_fault("unknown C++ exception");
  }
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return R(-1);
  }
}

}  // namespace korrin::python

#endif  // KORRIN_PYTHON_ERRORS_H_
