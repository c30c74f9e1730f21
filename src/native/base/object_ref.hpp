// ObjectRef: the one owner type for every PyObject* the core keeps.
#pragma once

#include <utility>

#include "python.hpp"

namespace morvata {

// An owned strong reference, or nothing. Move-only; releasing it may run the
// object's finaliser, so it must never be dropped while a lock of the core is
// held, and only on a thread attached to the interpreter.
class ObjectRef {
 public:
  ObjectRef() noexcept = default;
  ObjectRef(const ObjectRef&) = delete;
  ObjectRef& operator=(const ObjectRef&) = delete;
  ObjectRef(ObjectRef&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
  ObjectRef& operator=(ObjectRef&& other) noexcept {
    ObjectRef old(std::move(*this));
    ptr_ = other.ptr_;
    other.ptr_ = nullptr;
    return *this;
  }
  ~ObjectRef() { reset(); }

  // Takes over a reference the caller owns (may be null).
  static ObjectRef steal(PyObject* obj) noexcept { return ObjectRef(obj); }
  // Takes a new reference to a borrowed object (may be null).
  static ObjectRef new_ref(PyObject* obj) noexcept {
    Py_XINCREF(obj);
    return ObjectRef(obj);
  }

  // Takes a new reference for an object that another thread is likely to
  // drop: a queued item or task. On the free-threaded build a reference taken
  // by the object's owning thread lives in its thread-local count, and the
  // last drop by any other thread then has to be handed back to the owner
  // (queued, the owner interrupted to merge the counts), which costs more than
  // the queue itself. Counted in the shared field instead, as Py_INCREF does
  // on any other thread, the reference can be dropped anywhere and the object
  // is freed at once by whichever thread drops the last one.
  static ObjectRef new_shared_ref(PyObject* obj) noexcept {
    if (!_Py_IsImmortal(obj)) {
      _Py_atomic_add_ssize(&obj->ob_ref_shared, Py_ssize_t{1} << _Py_REF_SHARED_SHIFT);
#ifdef Py_REF_DEBUG
      _Py_INCREF_IncRefTotal();
#endif
    }
    return ObjectRef(obj);
  }

  // Hands the reference to the caller, leaving this empty.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
  // Drops the reference now.
  void reset() noexcept {
    if (PyObject* obj = std::exchange(ptr_, nullptr)) Py_DECREF(obj);
  }

  PyObject* get() const noexcept { return ptr_; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }

 private:
  explicit ObjectRef(PyObject* obj) noexcept : ptr_(obj) {}
  PyObject* ptr_ = nullptr;
};

}  // namespace morvata
