#include "internal_failure.hpp"

#include <cstring>

#include "interpreter_lock.hpp"
#include "thread_end.hpp"

namespace _tarn {
namespace {

constexpr const char kClassName[] = "_tarn.InternalFailure";
constexpr const char kClassDoc[] =
    "A broken invariant inside _tarn (never a fault in the caller's data): an index out of "
    "range, a size that cannot be represented, or memory that could not be allocated. A "
    "report has been written to standard error. The single argument is the failure's message.";

// Made on first use and not added to the module: the module's attributes are its five
// functions and __all__.
PyObject* make_internal_failure_class() {
  return PyErr_NewExceptionWithDoc(kClassName, kClassDoc, PyExc_BaseException, nullptr);
}

OncePerProcess internal_failure_class(make_internal_failure_class);

}  // namespace

void raise_internal_failure(const char* message) {
  if (PyErr_Occurred() != nullptr) {
    PyErr_WriteUnraisable(nullptr);
  }
  PySys_FormatStderr("_tarn: internal failure: %s\n", message);
  PyErr_Clear();  // a failed write to sys.stderr must not mask the failure itself

  PyObject* exception_class = nullptr;
  try {
    exception_class = internal_failure_class.get();
  } catch (...) {
    if (caught_foreign_unwind()) {
      throw;
    }
    // Otherwise only the mutex can throw here; the class is then not to be had.
  }
  if (exception_class == nullptr) {
    // The class itself could not be made: its own exception (a MemoryError) stays set.
    if (PyErr_Occurred() == nullptr) {
      PyErr_SetString(PyExc_SystemError, message);
    }
    return;
  }
  PyObject* text =
      PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)), "replace");
  if (text == nullptr) {
    return;  // its MemoryError stays set
  }
  PyErr_SetObject(exception_class, text);
  Py_DECREF(text);
}

}  // namespace _tarn
