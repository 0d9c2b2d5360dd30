// Releasing the interpreter lock around native work, and objects made once per process.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <mutex>

namespace _tarn {

// Releases the interpreter lock for the lifetime of the guard and takes it back on every exit,
// including a C++ exception thrown by the work inside: the handler that turns that exception
// into a Python exception must run with the lock held. Nothing inside the guarded span may
// touch a Python object.
class ReleasedInterpreterLock {
 public:
  ReleasedInterpreterLock() noexcept : state_(PyEval_SaveThread()) {}
  ~ReleasedInterpreterLock() { PyEval_RestoreThread(state_); }
  ReleasedInterpreterLock(const ReleasedInterpreterLock&) = delete;
  ReleasedInterpreterLock& operator=(const ReleasedInterpreterLock&) = delete;

 private:
  PyThreadState* state_;
};

// An interpreter object made on first use and then held for the life of the process.
//
// Making it may run Python code that releases the interpreter lock (an import does), so another
// thread can arrive while it is being made. A waiter therefore never blocks on the mutex while
// it holds the interpreter lock: it releases the lock, takes the mutex, and takes the lock back
// to look again. The maker holds the mutex while it waits for the interpreter lock, which is
// safe because nobody waits for that mutex with the interpreter lock held.
//
// The Python code that the maker runs (an import hook, a finaliser, a signal handler) may call
// back into this module on the same thread and need the same object. The mutex is recursive so
// that such a nested call makes the object itself rather than wait for itself; the object that
// is stored first is the one kept.
class OncePerProcess {
 public:
  using Maker = PyObject* (*)();  // a new reference, or NULL with an exception set

  // constexpr, so that a process-wide instance is constant-initialised: loading the shared
  // object runs no code of this module.
  constexpr explicit OncePerProcess(Maker maker) noexcept : maker_(maker) {}
  OncePerProcess(const OncePerProcess&) = delete;
  OncePerProcess& operator=(const OncePerProcess&) = delete;

  // A borrowed reference, or NULL with the maker's exception set; a failed making is tried
  // again on the next use. The caller holds the interpreter lock.
  PyObject* get() {
    if (PyObject* object = object_.load(std::memory_order_acquire)) {
      return object;
    }
    std::unique_lock<std::recursive_mutex> lock(mutex_, std::defer_lock);
    {
      ReleasedInterpreterLock released;
      lock.lock();
    }
    if (PyObject* object = object_.load(std::memory_order_acquire)) {
      return object;
    }
    PyObject* object = maker_();
    if (object == nullptr) {
      return nullptr;
    }
    PyObject* stored = nullptr;
    if (!object_.compare_exchange_strong(stored, object, std::memory_order_acq_rel)) {
      Py_DECREF(object);  // a nested call on this thread made and stored it meanwhile
      return stored;
    }
    return object;
  }

 private:
  Maker maker_;
  std::atomic<PyObject*> object_{nullptr};
  std::recursive_mutex mutex_;
};

}  // namespace _tarn
