// The one exception of the core library: a broken invariant (an index out of range, a matrix
// that cannot be allocated, a size that cannot be represented). Faults in the caller's data are
// never reported this way: the reader returns them as `TarnError` values and the solvers have no
// error result at all. The extension module reports an InternalFailure to standard error and
// raises its dedicated Python exception.
#pragma once

#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace tarn {

class InternalFailure : public std::runtime_error {
 public:
  explicit InternalFailure(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] inline void fail_internal(const std::string& message) {
  throw InternalFailure(message);
}

// Checked element access for the places where reading past the end would be a broken
// invariant rather than something the caller controls.
template <class Sequence>
auto checked_at(const Sequence& sequence, std::size_t index, const char* what)
    -> decltype(sequence[index]) {
  if (index >= static_cast<std::size_t>(sequence.size())) {
    fail_internal(std::string("index out of range: ") + what + "[" + std::to_string(index) +
                  "] with length " + std::to_string(static_cast<std::size_t>(sequence.size())));
  }
  return sequence[index];
}

// Runs `body` and turns the standard library's allocation failures (memory exhausted, or a size
// too large to represent, which Eigen and std::vector report as bad_alloc or length_error) into
// an InternalFailure naming `what`.
template <class Body>
auto translating_allocation_failures(const char* what, Body&& body) -> decltype(body()) {
  try {
    return std::forward<Body>(body)();
  } catch (const std::bad_alloc&) {
    fail_internal(std::string(what) + ": memory could not be allocated");
  } catch (const std::length_error&) {
    fail_internal(std::string(what) + ": requested size cannot be represented");
  }
}

}  // namespace tarn
