// The two text members of the trio. Each opens its file, reads it to the end and closes it
// before returning, on every path. Faults come back as TarnErrors whose detail begins with the
// path as given.
#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "tarn/error.hpp"

namespace tarn::plink {

// The IID (second field) of every non-blank .fam line, in file order; possibly none.
std::variant<std::vector<std::string>, error::TarnError> read_individual_ids(
    const std::string& fam_path);

// The number of non-blank .bim lines, each of which must have at least 2 fields; possibly 0.
std::variant<std::size_t, error::TarnError> count_markers(const std::string& bim_path);

}  // namespace tarn::plink
