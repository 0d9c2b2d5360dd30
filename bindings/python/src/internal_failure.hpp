// The one boundary between the module's C++ code and the interpreter.
//
// Code below an entry point reports the caller's faults the interpreter's way (an exception set,
// a NULL or false returned) and broken invariants by throwing: tarn::InternalFailure from the
// core or from this module, std::bad_alloc and std::length_error from allocations. Each entry
// point runs its body through at_boundary, so no C++ exception reaches the interpreter and no
// NULL is returned without an exception set.
//
// The one unwind let through is the one that ends the thread (thread_end.hpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <stdexcept>

#include "tarn/internal_failure.hpp"
#include "thread_end.hpp"

namespace _tarn {

// Reports the failure on standard error, one line, and raises the dedicated exception (derived
// from BaseException, so that `except Exception` does not swallow a broken invariant) with
// `message` as its single argument. An exception the interpreter already had pending is first
// reported through PyErr_WriteUnraisable, so that it is not silently lost. Holds the
// interpreter lock; always leaves an exception set, unless the thread is ended (writing the
// report runs Python code).
void raise_internal_failure(const char* message);

// Runs `body`, which returns `failure` with an exception set when it fails, and turns every C++
// exception into the internal-failure exception. Any span that released the interpreter lock
// has taken it back by the time a handler runs (without_interpreter_lock rethrows only then).
template <class Result, class Body>
Result at_boundary(Result failure, Body&& body) {
  try {
    Result result = body();
    if (result == failure && PyErr_Occurred() == nullptr) {
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    return result;
  } catch (const tarn::InternalFailure& internal) {
    raise_internal_failure(internal.what());
  } catch (const std::bad_alloc&) {
    raise_internal_failure("memory could not be allocated");
  } catch (const std::length_error&) {
    raise_internal_failure("requested size cannot be represented");
  } catch (const std::exception& other) {
    raise_internal_failure(other.what());
  } catch (...) {
    if (caught_foreign_unwind()) {
      throw;
    }
    raise_internal_failure("unexpected C++ exception");
  }
  return failure;
}

}  // namespace _tarn
