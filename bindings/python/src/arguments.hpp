// Binding a call's arguments to a function's signature and converting each one into the native
// value the body works with. Runs with the interpreter lock held and touches only the objects
// passed and the values it produces.
//
// Failures are reported the interpreter's way: the function returns false with an exception
// set. Binding errors are the module's own TypeError texts without a note; a conversion keeps
// the type and text of what its conversion raised and gets the note "while processing '<name>'"
// where the interpreter has exception notes.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "python_ref.hpp"

namespace _tarn {

// One function's parameters: all of them positional-or-keyword, the first `required` without a
// default.
struct Signature {
  const char* name;
  const char* const* parameters;
  std::size_t parameter_count;
  std::size_t required;
};

constexpr std::size_t kMostParameters = 11;  // solve_sexed_capped

// One object per parameter, in parameter order; empty where nothing was passed. The references
// are owned, not borrowed from the argument tuple and keyword dict: a caller that hands its own
// keyword dict to the function (_thread.start_new_thread and operator.methodcaller do) can
// empty that dict from a conversion method, and the objects still to be converted must outlive
// it.
using Slots = std::array<Ref, kMostParameters>;

bool bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs, Slots& slots);

// The contents of a bytes object, borrowed for the call, not copied. The view holds a reference
// to the object, so that the contents stay until they are copied even when the caller's last
// reference goes while later arguments convert.
struct ByteView {
  Ref owner;
  const char* data = nullptr;
  std::size_t size = 0;
};

// The conversions, one per parameter kind. Each returns false with the conversion's own
// exception set (no note yet).
bool to_byte_view(PyObject* object, ByteView& out);
bool to_machine_word(PyObject* object, std::uint64_t& out);
bool to_double(PyObject* object, double& out);
bool to_iteration_count(PyObject* object, std::uint32_t& out);
bool to_double_list(PyObject* object, std::vector<double>& out);
bool to_bool_list(PyObject* object, std::vector<std::uint8_t>& out);
bool to_utf8_string(PyObject* object, std::string& out);

// Sets the TypeError for an object of the wrong type: "'<qualname>' object is not an instance of
// '<target qualname>'", or "'None' is not an instance of '<target qualname>'".
void set_not_instance_error(PyObject* object, PyObject* target_type);

// Adds the note "while processing '<parameter>'" to the pending exception, where the
// interpreter supports notes, and leaves it pending with its type and text unchanged.
void add_argument_note(const char* parameter);

constexpr std::uint32_t kDefaultMaxIter = 10000;
constexpr double kDefaultTol = 1e-9;

// What a solver body receives, in parameter order. `male` and `caps` stay empty for the
// variants that have no such parameter.
struct SolverArguments {
  ByteView z;
  std::uint64_t n = 0;
  std::uint64_t m = 0;
  double s = 0.0;
  double ridge = 0.0;
  std::vector<double> b;
  std::vector<std::uint8_t> male;
  std::vector<double> caps;
  double k = 0.0;
  std::uint32_t max_iter = kDefaultMaxIter;
  double tol = kDefaultTol;
};

enum class SolverVariant { Plain, Capped, Sexed, SexedCapped };

const Signature& solver_signature(SolverVariant variant);
extern const Signature kReadPlinkSignature;

// Binds and converts the arguments of one solver function.
bool convert_solver_arguments(SolverVariant variant, PyObject* args, PyObject* kwargs,
                              SolverArguments& out);

// Binds and converts the single argument of read_plink.
bool convert_read_plink_arguments(PyObject* args, PyObject* kwargs, std::string& prefix);

}  // namespace _tarn
