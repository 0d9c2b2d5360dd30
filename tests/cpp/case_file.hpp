// Problem instances kept as JSON files under tests/data/cases/: `variant` (the module function
// the instance was written for), `n`, `m`, `z_rows` (n rows of m centred genotype values), `s`,
// `ridge`, `b`, `male` and `caps` where the variant takes them, `k`, `max_iter`, `tol` and a
// `note`. Every number is written with enough digits to round-trip, and is read back with
// strtod, which rounds correctly, so the doubles are exactly those of the file.
//
// The reader knows just enough JSON for these files: objects, arrays, numbers, strings without
// escapes other than \" and \\, true, false and null. Anything else fails the test that reads it.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tarn/matrix.hpp"

namespace tarn::testing {

struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
  bool boolean = false;
  double number = 0.0;
  std::string text;
  std::vector<JsonValue> items;
  std::map<std::string, JsonValue> fields;
};

class JsonReader {
 public:
  explicit JsonReader(std::string text) : text_(std::move(text)) {}

  JsonValue document() {
    JsonValue value = read_value();
    skip_space();
    if (at_ < text_.size()) fail("text after the document");
    return value;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error("case file, offset " + std::to_string(at_) + ": " + what);
  }

  void skip_space() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
  }

  bool take(char expected) {
    skip_space();
    if (at_ < text_.size() && text_[at_] == expected) {
      ++at_;
      return true;
    }
    return false;
  }

  void expect(char expected) {
    if (!take(expected)) fail(std::string("expected '") + expected + "'");
  }

  bool take_word(const std::string& word) {
    if (text_.compare(at_, word.size(), word) != 0) return false;
    at_ += word.size();
    return true;
  }

  std::string read_string() {
    expect('"');
    std::string out;
    while (at_ < text_.size() && text_[at_] != '"') {
      if (text_[at_] == '\\') {
        ++at_;
        if (at_ >= text_.size() || (text_[at_] != '"' && text_[at_] != '\\')) {
          fail("unsupported escape");
        }
      }
      out += text_[at_++];
    }
    expect('"');
    return out;
  }

  JsonValue read_value() {
    skip_space();
    if (at_ >= text_.size()) fail("unexpected end");
    JsonValue value;
    const char first = text_[at_];
    if (first == '{') {
      ++at_;
      value.kind = JsonValue::Kind::Object;
      if (take('}')) return value;
      do {
        const std::string key = read_string();
        expect(':');
        value.fields[key] = read_value();
      } while (take(','));
      expect('}');
    } else if (first == '[') {
      ++at_;
      value.kind = JsonValue::Kind::Array;
      if (take(']')) return value;
      do {
        value.items.push_back(read_value());
      } while (take(','));
      expect(']');
    } else if (first == '"') {
      value.kind = JsonValue::Kind::String;
      value.text = read_string();
    } else if (take_word("true")) {
      value.kind = JsonValue::Kind::Bool;
      value.boolean = true;
    } else if (take_word("false")) {
      value.kind = JsonValue::Kind::Bool;
    } else if (take_word("null")) {
      value.kind = JsonValue::Kind::Null;
    } else {
      const char* begin = text_.c_str() + at_;
      char* end = nullptr;
      value.kind = JsonValue::Kind::Number;
      value.number = std::strtod(begin, &end);
      if (end == begin) fail("not a value");
      at_ += static_cast<std::size_t>(end - begin);
    }
    return value;
  }

  std::string text_;
  std::size_t at_ = 0;
};

struct CaseFile {
  std::string variant;
  tarn::Matrix z;  // n x m, column-major
  double s = 0.0;
  double ridge = 0.0;
  std::vector<double> b;
  std::vector<std::uint8_t> male;  // empty unless the variant is sexed
  std::vector<double> caps;        // empty unless the variant is capped
  double k = 0.0;
  std::uint32_t max_iter = 0;
  double tol = 0.0;
};

// Reads tests/data/cases/<name>.json.
inline CaseFile read_case_file(const std::string& name) {
  const std::string path = std::string(TARN_TEST_DATA_DIR) + "/cases/" + name + ".json";
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot open " + path);
  std::ostringstream text;
  text << file.rdbuf();
  const JsonValue root = JsonReader(text.str()).document();
  const auto field = [&](const std::string& key) -> const JsonValue& {
    const auto found = root.fields.find(key);
    if (found == root.fields.end()) throw std::runtime_error(path + ": no field " + key);
    return found->second;
  };
  const auto numbers = [](const JsonValue& array) {
    std::vector<double> out;
    for (const JsonValue& item : array.items) out.push_back(item.number);
    return out;
  };

  CaseFile instance;
  instance.variant = field("variant").text;
  const auto n = static_cast<Eigen::Index>(field("n").number);
  const auto m = static_cast<Eigen::Index>(field("m").number);
  instance.z.resize(n, m);
  const JsonValue& rows = field("z_rows");
  for (Eigen::Index i = 0; i < n; ++i) {
    const std::vector<double> row = numbers(rows.items.at(static_cast<std::size_t>(i)));
    for (Eigen::Index j = 0; j < m; ++j) instance.z(i, j) = row.at(static_cast<std::size_t>(j));
  }
  instance.s = field("s").number;
  instance.ridge = field("ridge").number;
  instance.b = numbers(field("b"));
  if (root.fields.count("male") != 0) {
    for (const JsonValue& item : field("male").items) instance.male.push_back(item.boolean);
  }
  if (root.fields.count("caps") != 0) instance.caps = numbers(field("caps"));
  instance.k = field("k").number;
  instance.max_iter = static_cast<std::uint32_t>(field("max_iter").number);
  instance.tol = field("tol").number;
  return instance;
}

}  // namespace tarn::testing
