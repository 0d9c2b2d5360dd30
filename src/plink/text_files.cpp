/*
 * Reads the .fam and .bim text files through one shared scan. scan_records opens the file, reads
 * it line by line with LineReader, splits each line with leading_fields, skips lines with no
 * fields, and passes the rest to a callback. The scan stops at the first error, whether it comes
 * from opening, from reading, or from the callback. The two public readers differ only in what
 * their callback collects.
 */
#include "plink/text_files.hpp"

#include <optional>
#include <utility>

#include "plink/input_file.hpp"
#include "plink/line_reader.hpp"
#include "plink/text_fields.hpp"

namespace tarn::plink {
namespace {

using error::TarnError;

TarnError io_error(const std::string& path, const IoFailure& failure) {
  return TarnError::genotype_io(path + ": " + failure.text);
}

// Opens `path` and hands every non-blank line's leading fields and line number to
// `on_record`, which may stop the scan with a TarnError. The file is closed when this returns.
template <class OnRecord>
std::optional<TarnError> scan_records(const std::string& path, OnRecord&& on_record) {
  auto opened = InputFile::open(path);
  if (auto* failure = std::get_if<IoFailure>(&opened)) return io_error(path, *failure);
  InputFile& file = std::get<InputFile>(opened);
  LineReader lines(file);
  for (;;) {
    switch (lines.next()) {
      case LineReader::Step::kEnd:
        return std::nullopt;
      case LineReader::Step::kFailed:
        return io_error(path, lines.failure());
      case LineReader::Step::kLine:
        break;
    }
    // The reported line number comes from the reader, so blank lines still count toward the
    // numbers given in error messages.
    const LeadingFields fields = leading_fields(lines.line());
    if (fields.count == 0) continue;
    // Returning here ends the scan early. The InputFile is destroyed along with `opened`, so the
    // file is closed on this path too.
    if (auto fault = on_record(fields, lines.number())) return fault;
  }
}

}  // namespace

std::variant<std::vector<std::string>, TarnError> read_individual_ids(
    const std::string& fam_path) {
  std::vector<std::string> ids;
  auto fault = scan_records(
      fam_path, [&](const LeadingFields& fields, std::size_t line) -> std::optional<TarnError> {
        if (fields.count < 2) {
          return TarnError::malformed_genotype(fam_path + ": line " + std::to_string(line) +
                                               " has fewer than the 2 leading fields (FID IID)");
        }
        // The IID is copied into its own string because the field's view points into the current
        // line.
        ids.emplace_back(fields.second);
        return std::nullopt;
      });
  // On any error, the ids gathered so far are discarded and only the error is returned.
  if (fault) return std::move(*fault);
  return ids;
}

// The same scan as read_individual_ids, but it counts qualifying lines instead of keeping any
// field.
std::variant<std::size_t, TarnError> count_markers(const std::string& bim_path) {
  std::size_t markers = 0;
  auto fault = scan_records(
      bim_path, [&](const LeadingFields& fields, std::size_t line) -> std::optional<TarnError> {
        if (fields.count < 2) {
          return TarnError::malformed_genotype(bim_path + ": line " + std::to_string(line) +
                                               " has fewer than 2 fields");
        }
        ++markers;
        return std::nullopt;
      });
  if (fault) return std::move(*fault);
  return markers;
}

}  // namespace tarn::plink
