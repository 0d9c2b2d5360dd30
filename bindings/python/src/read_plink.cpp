#include "read_plink.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <variant>

#include "dict_builder.hpp"
#include "interpreter_lock.hpp"
#include "tarn/error.hpp"
#include "tarn/internal_failure.hpp"
#include "tarn/memory_advice.hpp"
#include "tarn/parallel.hpp"
#include "tarn/plink.hpp"

namespace _tarn {
namespace {

std::variant<tarn::plink::Panel, tarn::error::TarnError> read_unlocked(const std::string& prefix) {
  std::variant<tarn::plink::Panel, tarn::error::TarnError> result;
  without_interpreter_lock([&] { result = tarn::plink::read_panel(prefix); });
  return result;
}

// Bytes copied by one worker at a time; fixed, so the work is cut the same way for any pool.
constexpr std::size_t kCopyChunkBytes = std::size_t{8} << 20;

// The panel's matrix is already stored row by row, which is the genotype byte layout, so the
// bytes object is filled straight from its storage: one copy, and no second buffer of n*m*8
// bytes alive beside the matrix and the bytes object. The object is made at its final size and
// filled in place, on the worker pool and on huge pages, since a copy of several gigabytes into
// fresh memory is otherwise as slow as the whole decode.
Ref genotype_bytes(const tarn::plink::Panel& panel) {
  if (static_cast<std::size_t>(panel.z.rows()) != panel.n ||
      static_cast<std::size_t>(panel.z.cols()) != panel.m) {
    tarn::fail_internal("panel matrix is not n x m");
  }
  std::size_t size = 0;
  if (__builtin_mul_overflow(panel.n, panel.m, &size) ||
      __builtin_mul_overflow(size, sizeof(double), &size) ||
      size > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {
    tarn::fail_internal("genotype bytes: requested size cannot be represented");
  }
  Ref bytes = created(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)),
                      "genotype bytes");
  char* const out = PyBytes_AsString(bytes.get());  // cannot fail on a bytes object
  const char* const in = reinterpret_cast<const char*>(panel.z.data());
  tarn::advise_huge_pages(out, size);
  tarn::parallel::for_each_chunk(size, kCopyChunkBytes, [&](std::size_t begin, std::size_t end) {
    std::memcpy(out + begin, in + begin, end - begin);
  });
  return bytes;
}

PyObject* string_object(const std::string& text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* index_object(std::size_t value) {
  return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value));
}

}  // namespace

PyObject* read_plink(const std::string& prefix) {
  auto result = read_unlocked(prefix);

  if (auto* error = std::get_if<tarn::error::TarnError>(&result)) {
    // Made with its length: a path holding a NUL character is part of the message.
    const std::string text = error->message();
    Ref message(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (!message) {
      return nullptr;
    }
    PyErr_SetObject(PyExc_ValueError, message.get());
    return nullptr;
  }

  tarn::plink::Panel panel = std::get<tarn::plink::Panel>(std::move(result));
  DictBuilder dict;
  Ref z = genotype_bytes(panel);
  tarn::RowMajorMatrix().swap(panel.z);  // the bytes object now holds the genotypes
  const bool filled = dict.insert("z", std::move(z)) &&
                      dict.insert("n", created(index_object(panel.n), "int")) &&
                      dict.insert("m", created(index_object(panel.m), "int")) &&
                      dict.insert("p", list_of(panel.p, PyFloat_FromDouble, "float")) &&
                      dict.insert("s", created(PyFloat_FromDouble(panel.s), "float")) &&
                      dict.insert("ids", list_of(panel.ids, string_object, "str"));
  if (!filled) {
    return nullptr;
  }
  return dict.release();
}

}  // namespace _tarn
