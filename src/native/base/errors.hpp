// Error values and the internal-failure exception type: how every operation of
// both modules fails, up to the one boundary (the entry frame) that raises.
#pragma once

#include <exception>
#include <string>
#include <utility>
#include <variant>

#include "object_ref.hpp"

namespace morvata {

// The exception class an error value raises.
enum class ErrorClass : unsigned char {
  Given,    // a class the module owns (its own exceptions, or ones it imported)
  Runtime,  // RuntimeError
  Index,    // IndexError
  Type,     // TypeError
  Value,    // ValueError
  Raised,   // an exception object already made (by the interpreter or the frame)
  Thrown,   // an exception object raised anew, as a raise statement does
};

// How an operation fails: an exception class with a fixed message, or an
// exception object the interpreter raised and the frame captured. Making one
// touches nothing Python-side; only the entry frame raises it.
class Error {
 public:
  static Error fixed(ErrorClass cls, const char* message) noexcept { return Error(cls, message); }
  // An exception of a class the module keeps alive for as long as any of its
  // objects (borrowed); a null message raises it without arguments.
  static Error of_class(PyObject* cls, const char* message) noexcept {
    Error e(ErrorClass::Given, message);
    e.given_ = cls;
    return e;
  }
  // Takes over a normalized exception object (a new reference).
  static Error raised(ObjectRef exception) noexcept {
    Error e(ErrorClass::Raised, nullptr);
    e.exception_ = std::move(exception);
    return e;
  }
  // Takes over an object kept as an exception (a new reference), to be raised
  // as `raise exception` would: chained to the exception the calling thread
  // is handling (its __context__), a class instantiated, anything that is no
  // exception a TypeError; as a future's stored exception is.
  static Error thrown(ObjectRef exception) noexcept {
    Error e(ErrorClass::Thrown, nullptr);
    e.exception_ = std::move(exception);
    return e;
  }

  ErrorClass cls() const noexcept { return cls_; }
  const char* message() const noexcept { return message_; }
  PyObject* given_class() const noexcept { return given_; }
  // The exception of a Raised or Thrown error; the error keeps nothing after.
  ObjectRef take_exception() noexcept { return std::move(exception_); }

 private:
  Error(ErrorClass cls, const char* message) noexcept : cls_(cls), message_(message) {}
  ErrorClass cls_;
  const char* message_;
  PyObject* given_ = nullptr;  // borrowed; only for Given
  ObjectRef exception_;
};

// What an operation returns: a value or an error value.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  T& value() noexcept { return *std::get_if<0>(&v_); }
  Error& error() noexcept { return *std::get_if<1>(&v_); }

 private:
  std::variant<T, Error> v_;
};

// The result of an operation that gives back nothing (Python's None).
struct Nothing {};
using Status = Result<Nothing>;
inline Status ok() { return Nothing{}; }

// A failure an operation cannot express as an error value. Thrown anywhere in
// the core and caught only by the entry frame, which raises it as
// native_runtime.InternalFailure.
class InternalFailure : public std::exception {
 public:
  InternalFailure(std::string message, const char* file, int line)
      : message_(std::move(message)), file_(file), line_(line) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const char* file() const noexcept { return file_; }
  int line() const noexcept { return line_; }

 private:
  std::string message_;
  const char* file_;
  int line_;
};

// The pending exception as "TypeName: text", clearing it; for diagnostics.
std::string describe_pending_exception();

#define MORVATA_FAIL(message) throw ::morvata::InternalFailure((message), __FILE__, __LINE__)

}  // namespace morvata
