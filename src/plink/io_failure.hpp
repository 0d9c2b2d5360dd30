// The text of a failed file operation, as the reader reports it after "<path>: ". The reader
// adds the path and turns it into a GenotypeIo TarnError; nothing below knows the paths' roles.
#pragma once

#include <string>

namespace tarn::plink {

struct IoFailure {
  std::string text;
};

// The fixed texts of the failures that the operating system does not report itself.
inline constexpr const char* kInvalidUtf8Text = "stream did not contain valid UTF-8";
inline constexpr const char* kShortReadText = "failed to fill whole buffer";
inline constexpr const char* kNulInPathText = "file name contained an unexpected NUL byte";

// "{C library description} (os error {number})" for an error number set by the system.
IoFailure os_failure(int error_number);

}  // namespace tarn::plink
