// The entry frame: every call from the interpreter enters native code here.
// It binds arguments to a callable's parameter table, converts them, runs the
// operation, converts its result, and turns error values, internal failures
// and allocation failures into Python exceptions. Nothing else in either
// module touches the interpreter's error indicator.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "errors.hpp"
#include "object_ref.hpp"
#include "parking.hpp"

namespace morvata {

inline constexpr Py_ssize_t kMaxParams = 5;
inline constexpr Py_ssize_t kAllRequired = -1;

// The parameters of one callable, in order: the first `required` must be
// given (all of them unless said otherwise), the rest are optional and keep
// their converted default when missing; the first `positional_only` cannot be
// passed by keyword.
struct CallSignature {
  const char* class_name;
  const char* function;  // "__new__" for a constructor
  Py_ssize_t count;
  const char* names[kMaxParams];
  Py_ssize_t required = kAllRequired;
  Py_ssize_t positional_only = 0;
  // Interned copies of `names`, filled when the class object is built. Only a
  // fast path for keyword matching (pointer before string compare), so relaxed
  // atomics are enough: a null entry just falls back to the string compare.
  mutable std::atomic<PyObject*> interned[kMaxParams] = {};
};

// Interns the parameter names of `sig` (done once, when its class is built).
void intern_names(const CallSignature& sig);

// A `waiter`: a tuple of exactly two items, each held as its own reference.
struct Pair {
  ObjectRef first;
  ObjectRef second;
};

// ---- frame services (frame.cpp) -------------------------------------------

// Binds the vector-call arguments to `sig`; `out` receives one borrowed object
// per parameter. Returns false with the binding TypeError set.
bool bind_vector_general(const CallSignature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                         PyObject** out);
// The same, with the common call (every argument positional, none missing)
// bound inline: it is most of the cost of a one-argument call otherwise.
// `N` is `sig.count`, known when the entry is compiled, so the copy is a few
// moves rather than a library call.
template <Py_ssize_t N>
inline bool bind_vector(const CallSignature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        PyObject** out) {
  if (kwnames == nullptr && PyVectorcall_NARGS(nargs) == N) [[likely]] {  // every parameter, by position
    for (Py_ssize_t i = 0; i < N; ++i) out[i] = args[i];
    return true;
  }
  // By position, the optional ones at the end left out.
  const Py_ssize_t given = PyVectorcall_NARGS(nargs);
  if (kwnames == nullptr && sig.required != kAllRequired && given >= sig.required && given < N) {
    for (Py_ssize_t i = 0; i < N; ++i) out[i] = i < given ? args[i] : nullptr;
    return true;
  }
  return bind_vector_general(sig, args, nargs, kwnames, out);
}
// Same for the tuple-and-dictionary form of a constructor.
bool bind_tuple(const CallSignature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// Conversions: each returns false with the interpreter's exception set.
bool convert_u64(PyObject* obj, std::uint64_t& out);
bool convert_i64(PyObject* obj, std::int64_t& out);
bool convert_pair(PyObject* obj, Pair& out);
// Timeouts: None for no limit, else a real number of seconds. The queue form
// refuses a negative one (ValueError, as queue.Queue does); the lock form
// takes zero or less as "do not wait" (as threading's waits do). A value of
// another type is refused with the TypeError the stdlib's comparison gives.
bool convert_queue_timeout(PyObject* obj, Deadline& out);
bool convert_lock_timeout(PyObject* obj, Deadline& out);
// Sets the wrong-type TypeError for `obj` against `expected`; returns false.
bool set_wrong_type(PyObject* obj, PyTypeObject* expected);
// Adds "while processing '<name>'" to the pending exception's notes.
void note_argument(const char* name);

// Raises an error value. Always returns null, for `return raise(...)`.
PyObject* raise(Error error);
// Raises an internal failure as native_runtime.InternalFailure, after a
// diagnostic on stderr. Aborts if even that fails.
void raise_internal_failure(const char* message, const char* file, int line) noexcept;
// Takes the pending exception as an error value, or the SystemError for a
// failure reported without an exception.
Error capture_pending();
// A new reference to an object the interpreter just made for a result or a
// message; a null one is a failed allocation, which becomes the internal
// failure "PyObject pointer is null" after any pending exception is written
// as unraisable.
ObjectRef checked(PyObject* made);
// Fails the call as an interpreter allocation that returned nothing: writes
// the pending exception as unraisable, then raises the internal failure.
[[noreturn]] void allocation_failed();

// ---- result conversion ----------------------------------------------------

inline ObjectRef to_python(Nothing) { return ObjectRef::new_ref(Py_None); }
inline ObjectRef to_python(bool v) { return ObjectRef::new_ref(v ? Py_True : Py_False); }
inline ObjectRef to_python(std::uint64_t v) { return checked(PyLong_FromUnsignedLongLong(v)); }
// A stored object, handed over; an empty reference means None.
inline ObjectRef to_python(ObjectRef v) { return v ? std::move(v) : to_python(Nothing{}); }
inline ObjectRef to_python(Pair v) {
  ObjectRef tuple = checked(PyTuple_New(2));
  PyTuple_SET_ITEM(tuple.get(), 0, v.first.release());
  PyTuple_SET_ITEM(tuple.get(), 1, v.second.release());
  return tuple;
}
template <class T>
ObjectRef to_python(std::optional<T> v) {
  return v ? to_python(std::move(*v)) : to_python(Nothing{});
}

// ---- argument conversion, by parameter type -------------------------------

template <class T>
struct Param;
template <>
struct Param<PyObject*> {  // any object, borrowed for the call
  static bool convert(PyObject* obj, PyObject*& out) {
    out = obj;
    return true;
  }
};
template <>
struct Param<std::uint64_t> {
  static bool convert(PyObject* obj, std::uint64_t& out) {
    // Most indexes are small exact ints, whose value is read in place.
    if (PyLong_CheckExact(obj) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(obj))) {
      Py_ssize_t small = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(obj));
      if (small >= 0) {
        out = static_cast<std::uint64_t>(small);
        return true;
      }
    }
    return convert_u64(obj, out);
  }
};
template <>
struct Param<std::int64_t> {
  static bool convert(PyObject* obj, std::int64_t& out) { return convert_i64(obj, out); }
};
template <>
struct Param<Pair> {
  static bool convert(PyObject* obj, Pair& out) { return convert_pair(obj, out); }
};
// An optional parameter whose default is decided by the operation.
template <class T>
struct Param<std::optional<T>> {
  static bool convert(PyObject* obj, std::optional<T>& out) { return Param<T>::convert(obj, out.emplace()); }
};

// A timeout of a call that waits as queue.Queue's do (missing: no limit).
struct QueueTimeout {
  Deadline deadline = Deadline::never();
};
// A timeout of a call that waits as threading's do (missing: no limit).
struct LockTimeout {
  Deadline deadline = Deadline::never();
};
template <>
struct Param<QueueTimeout> {
  static bool convert(PyObject* obj, QueueTimeout& out) { return convert_queue_timeout(obj, out.deadline); }
};
template <>
struct Param<LockTimeout> {
  static bool convert(PyObject* obj, LockTimeout& out) { return convert_lock_timeout(obj, out.deadline); }
};

// ---- the entry frame ------------------------------------------------------

// Runs `body` as one entry from the interpreter; `failed` is what the entry
// returns with an exception set (null, or -1 for module execution).
template <class R, class F>
R enter(R failed, F&& body) noexcept {
  try {
    return body();
  } catch (const InternalFailure& f) {
    raise_internal_failure(f.what(), f.file(), f.line());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (...) {
    raise_internal_failure(nullptr, __FILE__, __LINE__);
  }
  return failed;
}

// The Python object of a class: the interpreter's header, then the owned record.
template <class Record>
struct Boxed {
  PyObject_HEAD
  Record* record;  // owned; set by the constructor, deleted by the deallocator
};

// The Python object of a class whose record lives inside it, right after
// the header (a class whose Record says `static constexpr bool kEmbedded =
// true`): one allocation per object, and room after the record for items
// when the class has an item size. The header is the variable-size one.
template <class Record>
struct Embedded {
  PyObject_VAR_HEAD Record record;
};

template <class Record>
concept EmbeddedRecord = Record::kEmbedded;

template <class Record>
Record& record_of(PyObject* self) {
  if constexpr (EmbeddedRecord<Record>) {
    return reinterpret_cast<Embedded<Record>*>(self)->record;
  } else {
    return *reinterpret_cast<Boxed<Record>*>(self)->record;
  }
}

// The object an embedded record lives in.
template <EmbeddedRecord Record>
PyObject* object_of(Record& record) {
  // The record is the member that follows the header, at the header's size
  // rounded up to the record's alignment.
  constexpr std::size_t offset = (sizeof(PyVarObject) + alignof(Record) - 1) / alignof(Record) * alignof(Record);
  return reinterpret_cast<PyObject*>(reinterpret_cast<char*>(&record) - offset);
}

template <class M>
struct MethodTraits;
template <class R, class C, class... A>
struct MethodTraits<Result<R> (C::*)(A...)> {
  using Record = C;
  using Args = std::tuple<A...>;
  static constexpr std::size_t arity = sizeof...(A);
};
template <class R, class C, class... A>
struct MethodTraits<Result<R> (C::*)(A...) const> : MethodTraits<Result<R> (C::*)(A...)> {};

// Converts the result of an operation into the entry's return value.
template <class R>
[[gnu::always_inline]] inline PyObject* finish(Result<R>&& result) {
  if (!result.ok()) [[unlikely]]
    return raise(std::move(result.error()));
  return to_python(std::move(result.value())).release();
}

// Converts `bound` into `args` in parameter order; false at the first failure,
// with its exception noted.
template <class Args, std::size_t... I>
bool convert_all(const CallSignature& sig, PyObject* const* bound, Args& args, std::index_sequence<I...>) {
  auto one = [&](auto& slot, PyObject* obj, const char* name) {
    if (obj == nullptr) return true;  // an optional parameter not given keeps its default
    if (Param<std::remove_reference_t<decltype(slot)>>::convert(obj, slot)) return true;
    note_argument(name);
    return false;
  };
  (void)one;  // unused by callables without parameters
  return (one(std::get<I>(args), bound[I], sig.names[I]) && ...);
}

// METH_NOARGS entry for `Op`.
template <auto Op>
PyObject* noargs_entry(PyObject* self, PyObject*) noexcept {
  using Record = typename MethodTraits<decltype(Op)>::Record;
  return enter<PyObject*>(nullptr, [&] { return finish((record_of<Record>(self).*Op)()); });
}

// METH_FASTCALL | METH_KEYWORDS entry for `Op`, bound by `Sig`.
template <auto Op, const CallSignature& Sig>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  using Traits = MethodTraits<decltype(Op)>;
  static_assert(Traits::arity >= 1 && Traits::arity <= kMaxParams);
  return enter<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* bound[Traits::arity];
    if (!bind_vector<Traits::arity>(Sig, args, nargs, kwnames, bound)) return nullptr;
    typename Traits::Args converted{};
    constexpr auto seq = std::make_index_sequence<Traits::arity>{};
    if (!convert_all(Sig, bound, converted, seq)) return nullptr;
    auto& record = record_of<typename Traits::Record>(self);
    return finish(std::apply([&](auto&&... a) { return (record.*Op)(std::move(a)...); }, std::move(converted)));
  });
}

// The class being instantiated, for a Record::create that needs it (a
// runtime class finds its module's state from it); never bound to a parameter.
struct CreatingType {
  PyTypeObject* type;
};

template <class F>
struct CreateTraits;
template <class Record, class... A>
struct CreateTraits<Result<std::unique_ptr<Record>> (*)(A...)> {
  using Args = std::tuple<A...>;
  static constexpr bool wants_type = false;
  static constexpr std::size_t arity = sizeof...(A);
};
template <class Record, class... A>
struct CreateTraits<Result<std::unique_ptr<Record>> (*)(CreatingType, A...)> {
  using Args = std::tuple<A...>;
  static constexpr bool wants_type = true;
  static constexpr std::size_t arity = sizeof...(A);
};

// Py_tp_new entry: binds and converts the arguments, builds the record with
// Record::create, then makes the object (object.__new__) and moves the record in.
template <class Record, const CallSignature& Sig>
PyObject* constructor_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  using Traits = CreateTraits<decltype(&Record::create)>;
  return enter<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* bound[Traits::arity + 1];
    if (!bind_tuple(Sig, args, kwargs, bound)) return nullptr;
    typename Traits::Args converted{};
    constexpr auto seq = std::make_index_sequence<Traits::arity>{};
    if (!convert_all(Sig, bound, converted, seq)) return nullptr;
    Result<std::unique_ptr<Record>> built = [&] {
      if constexpr (Traits::wants_type) {
        return std::apply([&](auto&&... a) { return Record::create(CreatingType{type}, std::move(a)...); },
                          std::move(converted));
      } else {
        return std::apply(Record::create, std::move(converted));
      }
    }();
    if (!built.ok()) return raise(std::move(built.error()));
    ObjectRef no_args = checked(PyTuple_New(0));
    PyObject* obj = PyBaseObject_Type.tp_new(type, no_args.get(), nullptr);
    if (obj == nullptr) {
      Error why = capture_pending();
      built.value().reset();  // may release objects: no exception may be pending
      return raise(std::move(why));
    }
    reinterpret_cast<Boxed<Record>*>(obj)->record = built.value().release();
    return obj;
  });
}

// Py_tp_dealloc entry: drops the record, frees the object, then releases the
// instance's reference to its class. Failures are written as unraisable.
template <class Record>
void dealloc_entry(PyObject* self) noexcept {
  auto* boxed = reinterpret_cast<Boxed<Record>*>(self);
  if (PyType_IS_GC(Py_TYPE(self))) PyObject_GC_UnTrack(self);
  if (PyType_HasFeature(Py_TYPE(self), Py_TPFLAGS_MANAGED_WEAKREF)) PyObject_ClearWeakRefs(self);
  // An exception may be in flight while an instance dies; keep it out of the way.
  PyObject* in_flight = PyErr_GetRaisedException();
  bool failed = enter<bool>(true, [&] {
    delete std::exchange(boxed->record, nullptr);
    return false;
  });
  if (failed) PyErr_WriteUnraisable(nullptr);
  PyErr_SetRaisedException(in_flight);
  ObjectRef base = ObjectRef::new_ref(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  ObjectRef::steal(reinterpret_cast<PyObject*>(type)).reset();
}

// METH_O entry for `Op`, whose one positional-only parameter `Sig` names.
template <auto Op, const CallSignature& Sig>
PyObject* onearg_entry(PyObject* self, PyObject* arg) noexcept {
  using Traits = MethodTraits<decltype(Op)>;
  static_assert(Traits::arity == 1);
  return enter<PyObject*>(nullptr, [&]() -> PyObject* {
    typename Traits::Args converted{};
    if (!convert_all(Sig, &arg, converted, std::make_index_sequence<1>{})) return nullptr;
    auto& record = record_of<typename Traits::Record>(self);
    return finish((record.*Op)(std::move(std::get<0>(converted))));
  });
}

// Attribute getter entry for `Op` (a method without parameters).
template <auto Op>
PyObject* getter_entry(PyObject* self, void*) noexcept {
  using Record = typename MethodTraits<decltype(Op)>::Record;
  return enter<PyObject*>(nullptr, [&] { return finish((record_of<Record>(self).*Op)()); });
}

// A module function: `Fn(module, args...)`, bound by `Sig`.
template <class F>
struct FunctionTraits;
template <class R, class... A>
struct FunctionTraits<Result<R> (*)(PyObject*, A...)> {
  using Args = std::tuple<A...>;
  static constexpr std::size_t arity = sizeof...(A);
};

// METH_FASTCALL | METH_KEYWORDS entry for the module function `Fn`.
template <auto Fn, const CallSignature& Sig>
PyObject* function_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  using Traits = FunctionTraits<decltype(Fn)>;
  static_assert(Traits::arity >= 1 && Traits::arity <= kMaxParams);
  return enter<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* bound[Traits::arity];
    if (!bind_vector<Traits::arity>(Sig, args, nargs, kwnames, bound)) return nullptr;
    typename Traits::Args converted{};
    constexpr auto seq = std::make_index_sequence<Traits::arity>{};
    if (!convert_all(Sig, bound, converted, seq)) return nullptr;
    return finish(std::apply([&](auto&&... a) { return Fn(module, std::move(a)...); }, std::move(converted)));
  });
}

// Helpers for method tables.
template <auto Op>
constexpr PyMethodDef noargs_method(const char* name, const char* doc) {
  return {name, reinterpret_cast<PyCFunction>(noargs_entry<Op>), METH_NOARGS, doc};
}
template <auto Op, const CallSignature& Sig>
constexpr PyMethodDef fastcall_method(const char* doc) {
  return {Sig.function, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastcall_entry<Op, Sig>)),
          METH_FASTCALL | METH_KEYWORDS, doc};
}
template <auto Op, const CallSignature& Sig>
constexpr PyMethodDef onearg_method(const char* doc) {
  return {Sig.function, reinterpret_cast<PyCFunction>(onearg_entry<Op, Sig>), METH_O, doc};
}
template <auto Fn, const CallSignature& Sig>
constexpr PyMethodDef function_def(const char* doc) {
  return {Sig.function, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function_entry<Fn, Sig>)),
          METH_FASTCALL | METH_KEYWORDS, doc};
}
template <auto Op>
constexpr PyGetSetDef getter(const char* name, const char* doc) {
  return {name, getter_entry<Op>, nullptr, doc, nullptr};
}

}  // namespace morvata
