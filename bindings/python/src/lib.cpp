// The module `_tarn`: its definition, the five functions' C entry points and the exec slot that
// puts them on the module.
//
// Import is multi-phase: PyInit__tarn only hands the definition to the interpreter, which makes
// the module object and runs module_exec on it. The module has no state of its own, no classes
// and no shut-down work; every call's data lives on that call's stack.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <string>

#include "arguments.hpp"
#include "internal_failure.hpp"
#include "python_ref.hpp"
#include "read_plink.hpp"
#include "solvers.hpp"

namespace _tarn {
namespace {

// ---------------------------------------------------------------------------------------------
// C entry points. METH_STATIC makes the interpreter pass NULL as self, which none of them reads.

template <SolverVariant variant>
PyObject* solver_entry(PyObject* /*self*/, PyObject* args, PyObject* kwargs) {
  return at_boundary<PyObject*>(nullptr, [&]() -> PyObject* {
    SolverArguments arguments;
    if (!convert_solver_arguments(variant, args, kwargs, arguments)) {
      return nullptr;
    }
    return run_solver(variant, arguments);
  });
}

PyObject* read_plink_entry(PyObject* /*self*/, PyObject* args, PyObject* kwargs) {
  return at_boundary<PyObject*>(nullptr, [&]() -> PyObject* {
    std::string prefix;
    if (!convert_read_plink_arguments(args, kwargs, prefix)) {
      return nullptr;
    }
    return read_plink(prefix);
  });
}

// PyMethodDef stores every function as a PyCFunction; the flags tell the interpreter the real
// type. The detour through void (*)() keeps the compiler's cast-function-type check quiet. The
// casts stand in the table itself so that it is filled at link time: loading the shared object
// runs no code of this module.
#define TARN_AS_METHOD(function) \
  reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function))

constexpr int kFlags = METH_VARARGS | METH_KEYWORDS | METH_STATIC;
static_assert(kFlags == 0x23, "positional tuple, keyword dict, no self");

// Docstrings in the interpreter's text-signature form: the signature line becomes
// __text_signature__ and only what follows the blank line becomes __doc__.
constexpr const char kSolveDoc[] =
    "solve(z, n, m, s, ridge, b, k, max_iter=10000, tol=1e-9)\n--\n\n"
    "Simplex TARN: maximise bᵀc s.t. Σc = 1, c ≥ 0, cᵀGc ≤ k.";
constexpr const char kReadPlinkDoc[] =
    "read_plink(prefix)\n--\n\n"
    "Read a PLINK 1 trio (`<prefix>.bed`/`.bim`/`.fam`) into centred genotypes.\n"
    "\n"
    "Genotypes come back as row-major, native-endian 8-byte IEEE-754 doubles in a\n"
    "`bytes` object, the mirror of the input path. The Python layer wraps them with\n"
    "`np.frombuffer`, so a real panel of tens of millions of entries is never a Python list.";
constexpr const char kSolveSexedDoc[] =
    "solve_sexed(z, n, m, s, ridge, b, male, k, max_iter=10000, tol=1e-9)\n--\n\n"
    "Sexed TARN: the same with Σ_males = Σ_females = ½.";
constexpr const char kSolveCappedDoc[] =
    "solve_capped(z, n, m, s, ridge, b, caps, k, max_iter=10000, tol=1e-9)\n--\n\n"
    "Simplex TARN with per-candidate caps 0 ≤ c ≤ u.";
constexpr const char kSolveSexedCappedDoc[] =
    "solve_sexed_capped(z, n, m, s, ridge, b, male, caps, k, max_iter=10000, tol=1e-9)\n--\n\n"
    "Sexed TARN with per-candidate caps.";

// In the order the module body adds them, which is the order of __all__.
PyMethodDef methods[] = {
    {"solve", TARN_AS_METHOD(solver_entry<SolverVariant::Plain>), kFlags, kSolveDoc},
    {"read_plink", TARN_AS_METHOD(read_plink_entry), kFlags, kReadPlinkDoc},
    {"solve_sexed", TARN_AS_METHOD(solver_entry<SolverVariant::Sexed>), kFlags, kSolveSexedDoc},
    {"solve_capped", TARN_AS_METHOD(solver_entry<SolverVariant::Capped>), kFlags, kSolveCappedDoc},
    {"solve_sexed_capped", TARN_AS_METHOD(solver_entry<SolverVariant::SexedCapped>), kFlags,
     kSolveSexedCappedDoc},
};

#undef TARN_AS_METHOD

// ---------------------------------------------------------------------------------------------
// The module body

// The function object for one definition, bound to the module, with the module's name as its
// __module__.
Ref create_function(PyObject* module, PyMethodDef* definition) {
  Ref name(PyModule_GetNameObject(module));
  if (!name) {
    return Ref();
  }
  return Ref(PyCMethod_New(definition, module, name.get(), nullptr));
}

// The module's __all__, made (as an empty list) when the module has none yet.
Ref module_all(PyObject* module) {
  Ref all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    PyObject* pending = PyErr_Occurred();
    if (pending == nullptr || !PyErr_GivenExceptionMatches(pending, PyExc_AttributeError)) {
      return Ref();
    }
    PyErr_Clear();
    all = created(PyList_New(0), "__all__");
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) {
      return Ref();
    }
    return all;
  }
  if (!has_type_flag(all.get(), Py_TPFLAGS_LIST_SUBCLASS)) {
    set_not_instance_error(all.get(), reinterpret_cast<PyObject*>(&PyList_Type));
    return Ref();
  }
  return all;
}

bool add_function(PyObject* module, PyObject* function) {
  Ref name(PyObject_GetAttrString(function, "__name__"));
  if (!name) {
    return false;
  }
  if (!has_type_flag(name.get(), Py_TPFLAGS_UNICODE_SUBCLASS)) {
    set_not_instance_error(name.get(), reinterpret_cast<PyObject*>(&PyUnicode_Type));
    return false;
  }
  Ref all = module_all(module);
  if (!all) {
    return false;
  }
  if (PyList_Append(all.get(), name.get()) < 0) {
    tarn::fail_internal("could not append __name__ to __all__");
  }
  // A failure here leaves the name in __all__: nothing added so far is undone.
  return PyObject_SetAttr(module, name.get(), function) == 0;
}

}  // namespace

// Adds the five functions in table order; the first failure stops it with its exception set.
bool _tarn(PyObject* module) {
  for (PyMethodDef& definition : methods) {
    Ref function = create_function(module, &definition);
    if (!function || !add_function(module, function.get())) {
      return false;
    }
  }
  return true;
}

namespace {

int module_exec(PyObject* module) {
  return at_boundary<int>(-1, [&]() -> int {
    if (module == nullptr) {
      return -1;
    }
    PyTypeObject* type = Py_TYPE(module);
    if (type != &PyModule_Type && !PyType_IsSubtype(type, &PyModule_Type)) {
      set_not_instance_error(module, reinterpret_cast<PyObject*>(&PyModule_Type));
      return -1;
    }
    return _tarn(module) ? 0 : -1;
  });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// Writable: PyModuleDef_Init initialises its header in place.
PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "_tarn",  // m_name
    "",       // m_doc: empty, not NULL, so that __doc__ is ""
    0,        // m_size: no per-module state
    nullptr,  // m_methods: the exec slot adds the functions
    slots,    // m_slots
    nullptr,  // m_traverse
    nullptr,  // m_clear
    nullptr,  // m_free
};

}  // namespace
}  // namespace _tarn

PyMODINIT_FUNC PyInit__tarn(void) { return PyModuleDef_Init(&_tarn::definition); }
