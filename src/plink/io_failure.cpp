#include "plink/io_failure.hpp"

#include <cstddef>
#include <string>

#if defined(__GLIBC__)
// glibc exposes the XSI strerror_r only under this name once _GNU_SOURCE is defined (which g++
// always does); the GNU variant may return a static string instead of filling the buffer.
extern "C" int __xpg_strerror_r(int error_number, char* buffer, std::size_t length) noexcept;
#else
#include <string.h>
#endif

namespace tarn::plink {
namespace {

std::string describe_error_number(int error_number) {
  // Large enough for every description the C libraries carry; the XSI variant truncates rather
  // than overflows when it is not, and leaves the buffer untouched only on failures that the
  // zero-initialised buffer turns into an empty description.
  char buffer[1024] = {};
#if defined(__GLIBC__)
  (void)__xpg_strerror_r(error_number, buffer, sizeof buffer);
#else
  (void)strerror_r(error_number, buffer, sizeof buffer);
#endif
  buffer[sizeof buffer - 1] = '\0';
  return std::string(buffer);
}

}  // namespace

IoFailure os_failure(int error_number) {
  return IoFailure{describe_error_number(error_number) + " (os error " +
                   std::to_string(error_number) + ")"};
}

}  // namespace tarn::plink
