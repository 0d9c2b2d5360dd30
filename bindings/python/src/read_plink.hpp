// The body of read_plink: the reader called with the interpreter lock released, its error turned
// into a ValueError, its panel into the result dict.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

namespace _tarn {

// A new dict with the keys "z", "n", "m", "p", "s" and "ids", in that order, or NULL with an
// exception set. A value that cannot be created is an internal failure (thrown).
PyObject* read_plink(const std::string& prefix);

}  // namespace _tarn
