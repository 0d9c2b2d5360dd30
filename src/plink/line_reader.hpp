// Reads a text file line by line. A line ends at a line feed, which is removed together with
// one carriage return directly before it; the last line needs no line feed. Every line must be
// valid UTF-8, blank ones included. Lines are numbered from 1, blank lines included.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "plink/input_file.hpp"
#include "plink/io_failure.hpp"

namespace tarn::plink {

class LineReader {
 public:
  enum class Step { kLine, kEnd, kFailed };

  // Borrows `file` for the reader's lifetime.
  explicit LineReader(InputFile& file) : file_(file) {}

  // kLine: line() and number() describe the next line. kEnd: the file is exhausted.
  // kFailed: failure() holds the text; the reader must not be asked again.
  Step next();

  std::string_view line() const { return line_; }
  std::size_t number() const { return number_; }
  const IoFailure& failure() const { return failure_; }

 private:
  InputFile& file_;
  std::string line_;  // reused for every line, so that its capacity is allocated once
  std::size_t number_ = 0;
  IoFailure failure_;
};

}  // namespace tarn::plink
