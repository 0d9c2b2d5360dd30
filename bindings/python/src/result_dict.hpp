// The solver functions' result dict.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "tarn/support_first.hpp"

namespace _tarn {

// Consumes the outcome and returns a new dict with the keys "c", "support", "gain", "quad",
// "iterations", "products" and "status", in that order, or NULL with an exception set when an
// insertion fails. A value that cannot be created is an internal failure (thrown). Holds the
// interpreter lock.
PyObject* to_dict(tarn::support_first::SupportFirstOutcome outcome);

}  // namespace _tarn
