// The bundled example as examples/quickstart.py solves it: the panel examples/sim read by the
// reader, the values b that the script draws (kept in tests/data/example_values.txt by
// tests/data/make_example_values.py), sexes alternating male, female, ... from index 0 (the
// panel's .fam records every candidate as female), ridge 1e-6 and k 0.05.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "tarn/matrix.hpp"
#include "tarn/plink.hpp"

namespace tarn::testing {

struct BundledExample {
  Matrix z;  // n x m centred genotypes
  double s = 0.0;
  std::vector<double> b;
  std::vector<std::uint8_t> male;
  double ridge = 1e-6;
  double k = 0.05;
};

// Fails the current test (and returns an empty example) when a file cannot be read.
inline BundledExample bundled_example() {
  BundledExample example;
  auto read = plink::read_panel(std::string(TARN_TEST_DATA_DIR) + "/../../examples/sim");
  if (const auto* error = std::get_if<error::TarnError>(&read)) {
    ADD_FAILURE() << "the bundled example does not read: " << error->message();
    return example;
  }
  const plink::Panel& panel = std::get<plink::Panel>(read);
  example.z = panel.z;
  example.s = panel.s;
  std::ifstream values(std::string(TARN_TEST_DATA_DIR) + "/example_values.txt");
  for (double value; values >> value;) example.b.push_back(value);
  if (example.b.size() != panel.n) {
    ADD_FAILURE() << "example_values.txt holds " << example.b.size() << " values for " << panel.n
                  << " candidates";
  }
  example.male.resize(panel.n);
  for (std::size_t j = 0; j < panel.n; ++j) example.male[j] = j % 2 == 0 ? 1 : 0;
  return example;
}

}  // namespace tarn::testing
