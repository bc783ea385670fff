// Error values of the core.
//
// A fallible core function returns Result<T>: either the value or an Error
// holding a kind and the final message text the user reads.  The binding layer
// turns every Error into ValueError with the message unchanged; the kind only
// tells C++ callers (tests, fuzzers, benchmarks) what went wrong.
//
// A broken invariant is not an error value: KORRIN_CHECK throws InternalFault,
// which only the binding boundary catches (it becomes the module's dedicated
// BaseException subclass).  Nothing else in the core throws on purpose;
// std::bad_alloc may escape from allocation and becomes MemoryError.
#ifndef KORRIN_BASE_ERROR_H_
#define KORRIN_BASE_ERROR_H_

#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace korrin {

enum class ErrorKind {
  kInvalidInput,  // a bad argument value or pattern
  kInvalidData,   // malformed bytes in a file or stream
  kIo,            // an operating-system failure: "{} (os error {})"
  kInterrupted,   // a caller's interrupt check asked a long call to stop
};

struct Error {
  ErrorKind kind;
  std::string message;
  // The errno value behind a kIo error made by os_error(); 0 for every other
  // error.  Lets a caller that reports OS errors as such (OSError in Python)
  // keep their number.
  int os_errno = 0;
};

// Builds the "{description} (os error {errno})" error for an errno value,
// with os_errno set to it.
Error os_error(int errnum);

// Result<T>: the value, or an Error.  Result<void> carries only the error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // REQUIRES: ok().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // REQUIRES: !ok().
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }

 private:
  Error error_{};
  bool ok_ = true;
};

// The one internal-fault type: a broken invariant inside the core.
class InternalFault : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] void internal_fault(const char* file, int line, const char* what);

}  // namespace korrin

#define KORRIN_CHECK(cond)                                             \
  do {                                                                 \
    if (!(cond)) ::korrin::internal_fault(__FILE__, __LINE__, #cond); \
  } while (0)

// Returns the error of a failed Result from the enclosing function, which
// must itself return a Result.
#define KORRIN_RETURN_IF_ERROR(expr)            \
  do {                                          \
    auto korrin_result_ = (expr);               \
    if (!korrin_result_.ok()) {                 \
      return std::move(korrin_result_).error(); \
    }                                           \
  } while (0)

// Evaluates a Result<T> expression; on failure returns its error from the
// enclosing function, on success declares or assigns `lhs` from its value:
//   KORRIN_ASSIGN_OR_RETURN(const uint32_t count, reader.u32("count"));
#define KORRIN_ASSIGN_OR_RETURN(lhs, expr) \
  KORRIN_ASSIGN_OR_RETURN_IMPL_(KORRIN_CONCAT_(korrin_result_, __LINE__), lhs, expr)
#define KORRIN_ASSIGN_OR_RETURN_IMPL_(result, lhs, expr) \
  auto result = (expr);                                  \
  if (!result.ok()) return std::move(result).error();    \
  lhs = std::move(result).value()
#define KORRIN_CONCAT_(a, b) KORRIN_CONCAT_IMPL_(a, b)
#define KORRIN_CONCAT_IMPL_(a, b) a##b

#ifndef NDEBUG
#define KORRIN_DCHECK(cond) KORRIN_CHECK(cond)
#else
#define KORRIN_DCHECK(cond) \
  do {                      \
  } while (0)
#endif

#endif  // KORRIN_BASE_ERROR_H_
