#include "plink/line_reader.hpp"

#include "plink/text_fields.hpp"

namespace tarn::plink {

LineReader::Step LineReader::next() {
  line_.clear();
  std::size_t appended = 0;
  if (auto failure = file_.append_through_newline(line_, appended)) {
    failure_ = std::move(*failure);
    return Step::kFailed;
  }
  if (appended == 0) return Step::kEnd;
  ++number_;
  if (!is_valid_utf8(line_)) {
    failure_ = IoFailure{kInvalidUtf8Text};
    return Step::kFailed;
  }
  if (!line_.empty() && line_.back() == '\n') {
    line_.pop_back();
    // Only the carriage return of a CR LF pair goes; any other stays and counts as whitespace.
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  }
  return Step::kLine;
}

}  // namespace tarn::plink
