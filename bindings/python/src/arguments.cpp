#include "arguments.hpp"

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "interpreter_lock.hpp"
#include "python_ref.hpp"
#include "tarn/internal_failure.hpp"

namespace _tarn {
namespace {

// ---------------------------------------------------------------------------------------------
// Signatures

constexpr const char* kSolveParameters[] = {"z", "n", "m",        "s",  "ridge",
                                            "b", "k", "max_iter", "tol"};
constexpr const char* kSolveCappedParameters[] = {"z", "n",    "m", "s",        "ridge",
                                                  "b", "caps", "k", "max_iter", "tol"};
constexpr const char* kSolveSexedParameters[] = {"z", "n",    "m", "s",        "ridge",
                                                 "b", "male", "k", "max_iter", "tol"};
constexpr const char* kSolveSexedCappedParameters[] = {
    "z", "n", "m", "s", "ridge", "b", "male", "caps", "k", "max_iter", "tol"};
constexpr const char* kReadPlinkParameters[] = {"prefix"};

template <std::size_t N>
constexpr Signature signature(const char* name, const char* const (&parameters)[N],
                              std::size_t optional) {
  static_assert(N <= kMostParameters, "a signature longer than the slots");
  return Signature{name, parameters, N, N - optional};
}

// max_iter and tol are the solvers' two optional parameters.
constexpr Signature kSolveSignature = signature("solve", kSolveParameters, 2);
constexpr Signature kSolveCappedSignature = signature("solve_capped", kSolveCappedParameters, 2);
constexpr Signature kSolveSexedSignature = signature("solve_sexed", kSolveSexedParameters, 2);
constexpr Signature kSolveSexedCappedSignature =
    signature("solve_sexed_capped", kSolveSexedCappedParameters, 2);

// The one fixed text for a str where a list of numbers or of bools is expected: a str is a
// sequence, and iterating it would turn "0.5" into three characters rather than refuse it.
constexpr const char kStrIsNotAList[] = "a str is not converted into a list";

constexpr const char kFailedTypeName[] = "<failed to extract type name>";

// ---------------------------------------------------------------------------------------------
// Objects made once per process

PyObject* make_sequence_class() {
  Ref module_name(PyUnicode_FromString("collections.abc"));
  if (!module_name) {
    return nullptr;
  }
  Ref module(PyImport_Import(module_name.get()));
  if (!module) {
    return nullptr;
  }
  return PyObject_GetAttrString(module.get(), "Sequence");
}

PyObject* make_add_note_name() { return PyUnicode_InternFromString("add_note"); }

OncePerProcess sequence_class(make_sequence_class);
OncePerProcess add_note_name(make_add_note_name);

// ---------------------------------------------------------------------------------------------
// Type names in messages

void append_utf8(std::string& out, Py_UCS4 code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// The UTF-8 of a str, each character that UTF-8 cannot carry (a lone surrogate) replaced with
// U+FFFD. False, with nothing pending, when even the characters cannot be read.
bool utf8_replacing_surrogates(PyObject* text, std::string& out) {
  Ref encoded(PyUnicode_AsUTF8String(text));
  if (encoded) {
    out.assign(PyBytes_AsString(encoded.get()),
               static_cast<std::size_t>(PyBytes_Size(encoded.get())));
    return true;
  }
  PyErr_Clear();
  const Py_ssize_t length = PyUnicode_GetLength(text);
  Py_UCS4* characters = length < 0 ? nullptr : PyUnicode_AsUCS4Copy(text);
  if (characters == nullptr) {
    PyErr_Clear();
    return false;
  }
  out.clear();
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 code_point = characters[i];
    const bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
    append_utf8(out, surrogate ? 0xFFFD : code_point);
  }
  PyMem_Free(characters);
  return true;
}

// The __qualname__ of a type, for a message. Never fails: whatever stands in the way of reading
// it gives the fixed placeholder text, and no exception is left pending.
std::string qualname_text(PyObject* type) {
  Ref qualname(PyObject_GetAttrString(type, "__qualname__"));
  std::string text;
  if (!qualname) {
    PyErr_Clear();
    return kFailedTypeName;
  }
  if (!has_type_flag(qualname.get(), Py_TPFLAGS_UNICODE_SUBCLASS) ||
      !utf8_replacing_surrogates(qualname.get(), text)) {
    return kFailedTypeName;
  }
  return text;
}

// ---------------------------------------------------------------------------------------------
// Binding

std::string quoted_names(const std::vector<const char*>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        text += " and ";
      } else if (i + 1 == names.size()) {
        text += ", and ";
      } else {
        text += ", ";
      }
    }
    text += '\'';
    text += names[i];
    text += '\'';
  }
  return text;
}

// The index of the parameter that a keyword names, or parameter_count when it names none. A key
// that is not a str, or that cannot be encoded, names none.
std::size_t parameter_named(const Signature& signature, PyObject* key) {
  if (!has_type_flag(key, Py_TPFLAGS_UNICODE_SUBCLASS)) {
    return signature.parameter_count;
  }
  Ref encoded(PyUnicode_AsUTF8String(key));
  if (!encoded) {
    PyErr_Clear();
    return signature.parameter_count;
  }
  const char* bytes = PyBytes_AsString(encoded.get());
  const std::size_t size = static_cast<std::size_t>(PyBytes_Size(encoded.get()));
  for (std::size_t i = 0; i < signature.parameter_count; ++i) {
    const char* parameter = signature.parameters[i];
    if (std::strlen(parameter) == size && std::memcmp(parameter, bytes, size) == 0) {
      return i;
    }
  }
  return signature.parameter_count;
}

// ---------------------------------------------------------------------------------------------
// Conversion of sequences

// A NumPy boolean scalar is recognised by its type's name rather than by importing NumPy: the
// module has no dependency on it, and an array of booleans iterates into such scalars.
bool is_numpy_bool_type(PyObject* type) {
  Ref module(PyObject_GetAttrString(type, "__module__"));
  if (!module || !has_type_flag(module.get(), Py_TPFLAGS_UNICODE_SUBCLASS)) {
    PyErr_Clear();
    return false;
  }
  if (PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) {
    return false;
  }
  Ref name(PyObject_GetAttrString(type, "__name__"));
  if (!name || !has_type_flag(name.get(), Py_TPFLAGS_UNICODE_SUBCLASS)) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
         PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0;
}

bool to_bool_item(PyObject* item, std::uint8_t& out) {
  PyObject* bool_type = reinterpret_cast<PyObject*>(&PyBool_Type);
  if (reinterpret_cast<PyObject*>(Py_TYPE(item)) == bool_type) {
    out = item == Py_True ? 1 : 0;
    return true;
  }
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(item));
  if (!is_numpy_bool_type(type)) {
    set_not_instance_error(item, bool_type);
    return false;
  }
  Ref method(PyObject_GetAttrString(type, "__bool__"));
  if (!method) {
    PyErr_Clear();
    Ref type_text(PyObject_Str(type));
    if (!type_text) {
      return false;
    }
    PyErr_Format(PyExc_TypeError, "object of type '%U' does not define a '__bool__' conversion",
                 type_text.get());
    return false;
  }
  // Bind the function found on the type to the item, as attribute access on the item would.
  // The descriptor protocol is reached through __get__ because the limited API of 3.9 cannot
  // read the tp_descr_get slot of a static type.
  Ref getter(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(method.get())), "__get__"));
  if (getter) {
    method = Ref(PyObject_CallFunctionObjArgs(getter.get(), method.get(), item, type, nullptr));
    if (!method) {
      return false;
    }
  } else {
    PyErr_Clear();
  }
  Ref result(PyObject_CallObject(method.get(), nullptr));
  if (!result) {
    return false;
  }
  if (reinterpret_cast<PyObject*>(Py_TYPE(result.get())) != bool_type) {
    set_not_instance_error(result.get(), bool_type);
    return false;
  }
  out = result.get() == Py_True ? 1 : 0;
  return true;
}

bool to_double_item(PyObject* item, double& out) { return to_double(item, out); }

template <class Item>
bool to_list(PyObject* object, std::vector<Item>& out, bool (*convert_item)(PyObject*, Item&)) {
  if (has_type_flag(object, Py_TPFLAGS_UNICODE_SUBCLASS)) {
    PyErr_SetString(PyExc_TypeError, kStrIsNotAList);
    return false;
  }
  if (!PySequence_Check(object)) {
    PyObject* sequence = sequence_class.get();
    if (sequence == nullptr) {
      tarn::fail_internal("could not import collections.abc.Sequence");
    }
    set_not_instance_error(object, sequence);
    return false;
  }
  // The reported length is only a hint for one allocation: the iterator decides the result,
  // and a length that cannot be had, or a storage that cannot be reserved for an absurd one,
  // costs only reallocations.
  Py_ssize_t hint = PyObject_Size(object);
  if (hint < 0) {
    PyErr_Clear();
    hint = 0;
  }
  try {
    out.reserve(static_cast<std::size_t>(hint));
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  Ref iterator(PyObject_GetIter(object));
  if (!iterator) {
    return false;
  }
  for (;;) {
    Ref item(PyIter_Next(iterator.get()));
    if (!item) {
      return PyErr_Occurred() == nullptr;
    }
    Item value{};
    if (!convert_item(item.get(), value)) {
      return false;
    }
    out.push_back(value);
  }
}

// ---------------------------------------------------------------------------------------------
// Conversion in parameter order

// Converts the slots one after another; the first failure gets its note and ends the call. An
// empty slot (an optional parameter not passed) keeps the default already in `out`.
class ParameterReader {
 public:
  ParameterReader(const Signature& signature, const Slots& slots)
      : signature_(signature), slots_(slots) {}

  template <class Value>
  bool operator()(bool (*convert)(PyObject*, Value&), Value& out) {
    const std::size_t index = next_++;
    PyObject* object = slots_[index].get();
    if (object == nullptr || convert(object, out)) {
      return true;
    }
    add_argument_note(signature_.parameters[index]);
    return false;
  }

 private:
  const Signature& signature_;
  const Slots& slots_;
  std::size_t next_ = 0;
};

}  // namespace

const Signature kReadPlinkSignature = signature("read_plink", kReadPlinkParameters, 0);

const Signature& solver_signature(SolverVariant variant) {
  switch (variant) {
    case SolverVariant::Plain:
      return kSolveSignature;
    case SolverVariant::Capped:
      return kSolveCappedSignature;
    case SolverVariant::Sexed:
      return kSolveSexedSignature;
    case SolverVariant::SexedCapped:
      return kSolveSexedCappedSignature;
  }
  tarn::fail_internal("unknown solver variant");
}

bool bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs, Slots& slots) {
  for (Ref& slot : slots) {
    slot.reset();
  }
  const std::string function = std::string(signature.name) + "()";
  const std::size_t parameters = signature.parameter_count;
  const std::size_t required = signature.required;

  const Py_ssize_t given_size = args == nullptr ? 0 : PyTuple_Size(args);
  if (given_size < 0) {
    return false;
  }
  const std::size_t given = static_cast<std::size_t>(given_size);
  for (std::size_t i = 0; i < given && i < parameters; ++i) {
    slots[i] = Ref::borrowed(PyTuple_GetItem(args, static_cast<Py_ssize_t>(i)));
  }
  if (given > parameters) {
    const char* verb = given == 1 ? "was" : "were";
    if (required == parameters) {
      PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zu %s given",
                   function.c_str(), parameters, given, verb);
    } else {
      PyErr_Format(PyExc_TypeError,
                   "%s takes from %zu to %zu positional arguments but %zu %s given",
                   function.c_str(), required, parameters, given, verb);
    }
    return false;
  }

  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      const std::size_t index = parameter_named(signature, key);
      if (index == parameters) {
        Ref key_text(PyObject_Str(key));
        if (!key_text) {
          return false;
        }
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'",
                     function.c_str(), key_text.get());
        return false;
      }
      if (slots[index]) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", function.c_str(),
                     signature.parameters[index]);
        return false;
      }
      slots[index] = Ref::borrowed(value);
    }
  }

  if (given < required) {
    std::vector<const char*> missing;
    for (std::size_t i = given; i < required; ++i) {
      if (!slots[i]) {
        missing.push_back(signature.parameters[i]);
      }
    }
    if (!missing.empty()) {
      const std::string names = quoted_names(missing);
      PyErr_Format(PyExc_TypeError, "%s missing %zu required %s %s: %s", function.c_str(),
                   missing.size(), "positional", missing.size() == 1 ? "argument" : "arguments",
                   names.c_str());
      return false;
    }
  }
  return true;
}

bool to_byte_view(PyObject* object, ByteView& out) {
  if (!has_type_flag(object, Py_TPFLAGS_BYTES_SUBCLASS)) {
    set_not_instance_error(object, reinterpret_cast<PyObject*>(&PyBytes_Type));
    return false;
  }
  const char* data = PyBytes_AsString(object);
  const Py_ssize_t size = PyBytes_Size(object);
  if (data == nullptr || size < 0) {
    return false;
  }
  out.owner = Ref::borrowed(object);
  out.data = data;
  out.size = static_cast<std::size_t>(size);
  return true;
}

bool to_machine_word(PyObject* object, std::uint64_t& out) {
  unsigned long long value = 0;
  if (has_type_flag(object, Py_TPFLAGS_LONG_SUBCLASS)) {
    value = PyLong_AsUnsignedLongLong(object);
  } else {
    Ref index(PyNumber_Index(object));
    if (!index) {
      return false;
    }
    value = PyLong_AsUnsignedLongLong(index.get());
  }
  // All ones is also a valid value (2**64 - 1); only a pending exception makes it a failure.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    return false;
  }
  out = static_cast<std::uint64_t>(value);
  return true;
}

bool to_double(PyObject* object, double& out) {
  const double value = PyFloat_AsDouble(object);
  // -1.0 is also a valid value; only a pending exception makes it a failure.
  if (value == -1.0 && PyErr_Occurred() != nullptr) {
    return false;
  }
  out = value;
  return true;
}

bool to_iteration_count(PyObject* object, std::uint32_t& out) {
  // Read as a signed 64-bit integer so that a negative count is refused with its own message
  // rather than wrapped around.
  static_assert(sizeof(long) == 8, "max_iter is read through a 64-bit C long");
  long value = 0;
  if (has_type_flag(object, Py_TPFLAGS_LONG_SUBCLASS)) {
    value = PyLong_AsLong(object);
  } else {
    Ref index(PyNumber_Index(object));
    if (!index) {
      return false;
    }
    value = PyLong_AsLong(index.get());
  }
  if (value == -1 && PyErr_Occurred() != nullptr) {
    return false;
  }
  if (value < 0) {
    PyErr_SetString(PyExc_OverflowError, "number too small to fit in target type");
    return false;
  }
  if (value > static_cast<long>(UINT32_MAX)) {
    PyErr_SetString(PyExc_OverflowError, "number too large to fit in target type");
    return false;
  }
  out = static_cast<std::uint32_t>(value);
  return true;
}

bool to_double_list(PyObject* object, std::vector<double>& out) {
  return to_list<double>(object, out, to_double_item);
}

bool to_bool_list(PyObject* object, std::vector<std::uint8_t>& out) {
  return to_list<std::uint8_t>(object, out, to_bool_item);
}

bool to_utf8_string(PyObject* object, std::string& out) {
  if (!has_type_flag(object, Py_TPFLAGS_UNICODE_SUBCLASS)) {
    set_not_instance_error(object, reinterpret_cast<PyObject*>(&PyUnicode_Type));
    return false;
  }
  Ref encoded(PyUnicode_AsUTF8String(object));
  if (!encoded) {
    return false;
  }
  // An embedded NUL stays: the string is carried with its length, never as a C string.
  out.assign(PyBytes_AsString(encoded.get()),
             static_cast<std::size_t>(PyBytes_Size(encoded.get())));
  return true;
}

void set_not_instance_error(PyObject* object, PyObject* target_type) {
  const std::string target = qualname_text(target_type);
  if (object == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", target.c_str());
    return;
  }
  const std::string name = qualname_text(reinterpret_cast<PyObject*>(Py_TYPE(object)));
  PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", name.c_str(),
               target.c_str());
}

// PyErr_Fetch and PyErr_Restore are deprecated from 3.12 on, but they are what the limited API
// of 3.9 offers for holding an exception while calling into the interpreter.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void add_argument_note(const char* parameter) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) {
    return;
  }
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr) {
    if (traceback != nullptr) {
      PyException_SetTraceback(value, traceback);
    }
    // Before 3.11 exceptions have no add_note: the lookup fails and the exception goes on
    // without a note. Whatever the lookup or the call raises is not the caller's business.
    PyObject* name = add_note_name.get();
    Ref note(PyUnicode_FromFormat("while processing '%s'", parameter));
    if (name != nullptr && note) {
      Ref add_note(PyObject_GetAttr(value, name));
      if (add_note) {
        Ref arguments(PyTuple_Pack(1, note.get()));
        if (arguments) {
          Ref ignored(PyObject_Call(add_note.get(), arguments.get(), nullptr));
        }
      }
    }
    PyErr_Clear();
  }
  PyErr_Restore(type, value, traceback);
}
#pragma GCC diagnostic pop

bool convert_solver_arguments(SolverVariant variant, PyObject* args, PyObject* kwargs,
                              SolverArguments& out) {
  const Signature& signature = solver_signature(variant);
  Slots slots;
  if (!bind_arguments(signature, args, kwargs, slots)) {
    return false;
  }
  const bool sexed = variant == SolverVariant::Sexed || variant == SolverVariant::SexedCapped;
  const bool capped = variant == SolverVariant::Capped || variant == SolverVariant::SexedCapped;
  ParameterReader next(signature, slots);
  return next(to_byte_view, out.z) && next(to_machine_word, out.n) &&
         next(to_machine_word, out.m) && next(to_double, out.s) && next(to_double, out.ridge) &&
         next(to_double_list, out.b) && (!sexed || next(to_bool_list, out.male)) &&
         (!capped || next(to_double_list, out.caps)) && next(to_double, out.k) &&
         next(to_iteration_count, out.max_iter) && next(to_double, out.tol);
}

bool convert_read_plink_arguments(PyObject* args, PyObject* kwargs, std::string& prefix) {
  Slots slots;
  if (!bind_arguments(kReadPlinkSignature, args, kwargs, slots)) {
    return false;
  }
  ParameterReader next(kReadPlinkSignature, slots);
  return next(to_utf8_string, prefix);
}

}  // namespace _tarn
