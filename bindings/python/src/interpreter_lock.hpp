// Releasing the interpreter lock around native work, and objects made once per process.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <exception>
#include <mutex>

#include "thread_end.hpp"

namespace _tarn {

// Runs work() with the interpreter lock released and takes the lock back on every exit. The
// handler that turns a C++ exception from the work into a Python exception must run with the
// lock held, so the work's exception is kept, the lock taken back, and the exception rethrown.
// Nothing inside the work may touch a Python object.
//
// Not a guard whose destructor takes the lock back: taking the lock may end the thread with a
// forced unwind (thread_end.hpp), and an unwind that starts in a destructor (implicitly
// noexcept), or while another unwind is under way, terminates the process. Here the lock is
// taken back in ordinary code once the work's own unwind is over, and the thread's end unwinds
// on through the caller's frames, none of which stops it.
template <class Work>
void without_interpreter_lock(Work&& work) {
  PyThreadState* const thread_state = PyEval_SaveThread();
  std::exception_ptr failure;
  try {
    work();
  } catch (...) {
    if (caught_foreign_unwind()) {
      // Only a cancellation of this thread gets here. It must unwind on, and a thread that is
      // being cancelled has no use for the lock.
      throw;
    }
    failure = std::current_exception();
  }
  PyEval_RestoreThread(thread_state);
  if (failure) {
    std::rethrow_exception(failure);
  }
}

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
    without_interpreter_lock([&] { lock.lock(); });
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
