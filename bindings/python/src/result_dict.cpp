/*
 * Turns a solver outcome into a new dict whose keys are inserted in the order c, support, gain,
 * quad, iterations, products and status. The vectors become lists of floats and ints, the scalars
 * become floats and ints, and the status becomes its name. A value that cannot be created throws
 * an internal failure. A failed insertion returns NULL with its exception pending, and the
 * DictBuilder's Ref then releases the partly filled dict.
 */
#include "result_dict.hpp"

#include <cstdint>
#include <utility>

#include "dict_builder.hpp"

namespace _tarn {
namespace {

// The counters are unsigned 32-bit: through a C long of 64 bits every value, 2**31 and above
// included, stays positive.
static_assert(sizeof(long) > sizeof(std::uint32_t), "a C long must hold every uint32 count");

// Example: a count of 4294967295 becomes the int 4294967295, not -1.
PyObject* count_object(std::uint32_t count) { return PyLong_FromLong(static_cast<long>(count)); }

const char* status_text(tarn::support_first::OutcomeStatus status) {
  switch (status) {
    case tarn::support_first::OutcomeStatus::Solved:
      return "Solved";
    case tarn::support_first::OutcomeStatus::MaxIter:
      return "MaxIter";
  }
  // A status outside both cases, such as a value cast into the enum, ends here rather than
  // yielding no text.
  tarn::fail_internal("outcome status out of range");
}

}  // namespace

PyObject* to_dict(tarn::support_first::SupportFirstOutcome outcome) {
  // Moved out so that c and support are freed here on every path, as their lists are made.
  const std::vector<double> c = std::move(outcome.c);
  const std::vector<std::size_t> support = std::move(outcome.support);

  DictBuilder dict;
  const char* status = status_text(outcome.status);
  // The && chain stops at the first failed insert, so no later value is created after that.
  const bool filled = dict.insert("c", list_of(c, PyFloat_FromDouble, "float")) &&
                      dict.insert("support", list_of(
                                                 support,
                                                 [](std::size_t index) {
                                                   return PyLong_FromUnsignedLongLong(
                                                       static_cast<unsigned long long>(index));
                                                 },
                                                 "int")) &&
                      dict.insert("gain", created(PyFloat_FromDouble(outcome.gain), "float")) &&
                      dict.insert("quad", created(PyFloat_FromDouble(outcome.quad), "float")) &&
                      dict.insert("iterations", created(count_object(outcome.iterations), "int")) &&
                      dict.insert("products", created(count_object(outcome.products), "int")) &&
                      dict.insert("status", created(PyUnicode_FromString(status), "status text"));
  if (!filled) {
    return nullptr;
  }
  return dict.release();
}

}  // namespace _tarn
