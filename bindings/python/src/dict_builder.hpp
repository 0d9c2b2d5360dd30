// Filling a result dict entry by entry, in the order its keys are to be iterated.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>
#include <string>
#include <vector>

#include "python_ref.hpp"

namespace _tarn {

class DictBuilder {
 public:
  DictBuilder() : dict_(created(PyDict_New(), "result dict")) {}

  // Inserts key -> value. A NULL from creating the key is an internal failure (thrown); a
  // failed insertion returns false with the interpreter's exception pending (a SystemError when
  // it left none), and the caller abandons the dict, so no partial dict reaches Python.
  bool insert(const char* key, Ref value) {
    Ref key_object = created(
        PyUnicode_FromStringAndSize(key, static_cast<Py_ssize_t>(std::strlen(key))), "dict key");
    if (PyDict_SetItem(dict_.get(), key_object.get(), value.get()) < 0) {
      if (PyErr_Occurred() == nullptr) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
      }
      return false;
    }
    return true;
  }

  PyObject* release() noexcept { return dict_.release(); }

 private:
  Ref dict_;
};

// A new list made at its final length and filled index by index; `make_item` returns a new
// reference or NULL (an internal failure naming `what`).
template <class Sequence, class MakeItem>
Ref list_of(const Sequence& items, MakeItem make_item, const char* what) {
  Ref list = created(PyList_New(static_cast<Py_ssize_t>(items.size())), "list");
  Py_ssize_t index = 0;
  for (const auto& item : items) {
    Ref value = created(make_item(item), what);
    if (PyList_SetItem(list.get(), index, value.release()) < 0) {
      tarn::fail_internal("list item out of range");
    }
    ++index;
  }
  return list;
}

}  // namespace _tarn
