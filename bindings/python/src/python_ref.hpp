// Owned references to interpreter objects, and the rule for interpreter calls that create one.
//
// Every Ref is created, moved and destroyed with the interpreter lock held: nothing in this
// module keeps a Ref alive across the span in which the lock is released for the core. The one
// exception is the end of a thread while the interpreter finalises, which destroys the thread's
// Refs without the lock (see ~Ref).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "tarn/internal_failure.hpp"

namespace _tarn {

// One owned (strong) reference, released on destruction. Construction from a raw pointer
// steals it, which matches the "new reference" results of the interpreter's API.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* object) noexcept : object_(object) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : object_(other.release()) {}
  // Releasing a reference may run a __del__, and the interpreter may end the thread inside it
  // (see thread_end.hpp); so nothing that releases one is noexcept, the destructor
  // included.
  Ref& operator=(Ref&& other) {
    reset(other.release());
    return *this;
  }

  // A thread that the interpreter ends while it finalises unwinds without the interpreter lock,
  // while the finalising thread tears objects down. Its Refs must not touch a reference count
  // then: that would race with the finalising thread, and a count that reached zero would run a
  // deallocator without the lock. The interpreter stops counting as initialised in the same step
  // in which it starts ending threads, so from then on a Ref keeps its reference and leaves the
  // object to the ending process. On the finalising thread, which does hold the lock, this leaks
  // what a call made from a finaliser would have released, in a process about to end anyway.
  ~Ref() noexcept(false) {
    if (object_ != nullptr && Py_IsInitialized()) {
      Py_DECREF(object_);
    }
  }

  static Ref borrowed(PyObject* object) noexcept {
    Py_XINCREF(object);
    return Ref(object);
  }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

  // Hands the reference to the caller, for a result returned to the interpreter or for a
  // call that steals it (PyList_SetItem).
  PyObject* release() noexcept {
    PyObject* object = object_;
    object_ = nullptr;
    return object;
  }

  void reset(PyObject* object = nullptr) {
    PyObject* old = object_;
    object_ = object;
    Py_XDECREF(old);
  }

 private:
  PyObject* object_ = nullptr;
};

// A NULL from an interpreter call that creates an object (a list, a float, a key string) while
// a result is being built is not a fault of the caller's data but exhausted memory or a broken
// interpreter: it becomes an internal failure. Whatever exception the interpreter left pending
// is reported as unraisable by the boundary before the internal-failure exception replaces it.
inline Ref created(PyObject* object, const char* what) {
  if (object == nullptr) {
    tarn::fail_internal(std::string("could not create ") + what);
  }
  return Ref(object);
}

// The type flags through the limited API (the tp_flags field itself is not part of it).
inline bool has_type_flag(PyObject* object, unsigned long flag) noexcept {
  return (PyType_GetFlags(Py_TYPE(object)) & flag) != 0;
}

}  // namespace _tarn
