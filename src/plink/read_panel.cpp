// read_panel: the .fam, then the .bim, then the .bed, strictly one after another, stopping at
// the first fault. Each step opens and closes its own file, so at most one is open at a time.
#include <string>
#include <utility>

#include "plink/bed_reader.hpp"
#include "plink/text_files.hpp"
#include "tarn/internal_failure.hpp"
#include "tarn/plink.hpp"

namespace tarn::plink {
namespace {

using error::TarnError;

std::variant<Panel, TarnError> read_trio(const std::string& prefix) {
  // The suffixes are appended to the prefix exactly as given: no dot is added or removed and
  // nothing is normalised, so that every message names the file the system was asked for.
  const std::string fam_path = prefix + ".fam";
  const std::string bim_path = prefix + ".bim";
  const std::string bed_path = prefix + ".bed";

  auto individuals = read_individual_ids(fam_path);
  if (auto* fault = std::get_if<TarnError>(&individuals)) return std::move(*fault);
  std::vector<std::string>& ids = std::get<std::vector<std::string>>(individuals);
  if (ids.empty()) return TarnError::malformed_genotype(fam_path + ": no individuals");
  const std::size_t n = ids.size();

  auto markers = count_markers(bim_path);
  if (auto* fault = std::get_if<TarnError>(&markers)) return std::move(*fault);
  const std::size_t m = std::get<std::size_t>(markers);
  if (m == 0) return TarnError::malformed_genotype(bim_path + ": no markers");

  auto genotypes = read_bed(bed_path, n, m);
  if (auto* fault = std::get_if<TarnError>(&genotypes)) return std::move(*fault);
  BedGenotypes& decoded = std::get<BedGenotypes>(genotypes);

  Panel panel;
  panel.z = std::move(decoded.z);
  panel.n = n;
  panel.m = m;
  panel.p = std::move(decoded.p);
  panel.s = decoded.s;
  panel.ids = std::move(ids);
  return panel;
}

}  // namespace

std::variant<Panel, TarnError> read_panel(const std::string& prefix) {
  // The genotype matrix names its own allocation failure; any other storage that cannot be had
  // (paths, lines, identifiers, buffers) is an internal failure of the reader as a whole.
  return translating_allocation_failures("PLINK reader working storage",
                                         [&] { return read_trio(prefix); });
}

}  // namespace tarn::plink
