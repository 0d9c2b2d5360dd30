// Fuzz target for the PLINK trio reader. One input becomes one trio in a temporary directory of
// this process:
//
//   byte 0       how each file exists, two bits per file (.fam bits 0-1, .bim 2-3, .bed 4-5):
//                0 a regular file, 1 missing, 2 a directory, 3 a symbolic link to a regular
//                file; bit 6 puts a NUL byte into the prefix
//   bytes 1-2    length of the .fam text (little-endian), cut to what the input holds
//   bytes 3-4    length of the .bim text, likewise
//   then         the .fam text, the .bim text, and everything left is the .bed
//
// A returned Panel must satisfy its invariants and match a decode of the .bed done here, bit for
// bit; a TarnError must be one of the reader's two kinds, naming one of the three files.
//
// The last 16 bytes of an input (when it has that many) are also taken as a double and an index
// and rendered by the two TarnError kinds with a numeric payload, which nothing else reaches:
// the number must read back as the same double and use no more digits than the shortest
// correctly rounded form that does. Inputs
// are capped at kLargestInput bytes: the .bed's size check bounds n x m by the size of the .bed,
// so no matrix the reader allocates can fail and an InternalFailure is always a fault.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <exception>
#include <string>
#include <variant>
#include <vector>

#include "fuzz_bytes.hpp"
#include "tarn/error.hpp"
#include "tarn/internal_failure.hpp"
#include "tarn/plink.hpp"

namespace {

using tarn::error::TarnError;
using tarn::fuzz::ByteReader;
using tarn::plink::Panel;

constexpr std::size_t kLargestInput = 1 << 16;
constexpr std::size_t kHeaderBytes = 5;
constexpr std::uint8_t kNulInPrefixFlag = 0x40;

enum class Presence { Regular = 0, Missing = 1, Directory = 2, Link = 3 };

[[noreturn]] void violated(const std::string& what) {
  std::fprintf(stderr, "read_panel: %s\n", what.c_str());
  std::abort();
}

// One directory per process, so that parallel fuzzing jobs do not share files; removed at exit.
// The name is never destroyed: the exit handler that removes the directory runs after the
// destructors of statics made later than its registration.
const std::string& scratch_directory() {
  static const std::string* const directory = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/tarn-fuzz-read-panel-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) violated("cannot create a scratch directory");
    return new std::string(pattern);
  }();
  return *directory;
}

const char* const kSuffixes[] = {".fam", ".bim", ".bed"};

void remove_entry(const std::string& path) {
  ::unlink(path.c_str());
  ::rmdir(path.c_str());
  ::unlink((path + ".target").c_str());
}

void remove_trio() {
  for (const char* suffix : kSuffixes) remove_entry(scratch_directory() + "/t" + suffix);
}

void remove_scratch_directory() {
  remove_trio();
  ::rmdir(scratch_directory().c_str());
}

void write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
  const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (descriptor < 0) violated("cannot create " + path);
  while (size > 0) {
    const ssize_t written = ::write(descriptor, data, size);
    if (written <= 0) violated("cannot write " + path);
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  ::close(descriptor);
}

void make_entry(const std::string& path, Presence presence, const std::uint8_t* data,
                std::size_t size) {
  switch (presence) {
    case Presence::Regular:
      write_file(path, data, size);
      return;
    case Presence::Missing:
      return;
    case Presence::Directory:
      if (::mkdir(path.c_str(), 0700) != 0) violated("cannot create directory " + path);
      return;
    case Presence::Link:
      write_file(path + ".target", data, size);
      if (::symlink((path + ".target").c_str(), path.c_str()) != 0) {
        violated("cannot create link " + path);
      }
      return;
  }
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool is_ascii_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The panel against the .bed it came from, decoded here individual by individual as the format
// describes it, with the reader's order of rounding.
void check_panel(const Panel& panel, const std::vector<std::uint8_t>& bed) {
  const std::size_t n = panel.n, m = panel.m;
  if (n == 0 || m == 0) violated("a panel without individuals or markers");
  if (panel.ids.size() != n) violated("ids.size() != n");
  if (panel.p.size() != m) violated("p.size() != m");
  if (static_cast<std::size_t>(panel.z.rows()) != n ||
      static_cast<std::size_t>(panel.z.cols()) != m) {
    violated("z is not n x m");
  }
  for (const std::string& id : panel.ids) {
    if (id.empty()) violated("an empty identifier");
    for (const char c : id) {
      if (is_ascii_blank(c)) violated("an identifier holding whitespace");
    }
  }
  const std::size_t block_bytes = (n + 3) / 4;
  if (bed.size() != 3 + m * block_bytes) violated("a panel from a .bed of the wrong size");
  if (bed[0] != 0x6c || bed[1] != 0x1b || bed[2] != 0x01) violated("a panel from a bad header");

  static constexpr double kDosage[4] = {2.0, 0.0, 1.0, 0.0};
  double a = 0.0;
  for (std::size_t j = 0; j < m; ++j) {
    const std::uint8_t* block = bed.data() + 3 + j * block_bytes;
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned code = (block[i / 4] >> (2 * (i % 4))) & 3u;
      if (code != 1) {
        sum = sum + kDosage[code];
        ++count;
      }
    }
    const double counted = static_cast<double>(count);
    const double p = count == 0 ? 0.0 : sum / (counted + counted);
    if (!same_bits(panel.p[j], p)) violated("p differs from the decode");
    if (!(p >= 0.0 && p <= 1.0)) violated("p outside [0, 1]");
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned code = (block[i / 4] >> (2 * (i % 4))) & 3u;
      const double z = code == 1 ? 0.0 : kDosage[code] - (p + p);
      const double got = panel.z(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
      if (!same_bits(got, z)) violated("z differs from the decode");
      if (!(got >= -2.0 && got <= 2.0)) violated("|z| above 2");
    }
    a = a + (1.0 - p) * p;
  }
  if (!same_bits(panel.s, a + a)) violated("s differs from the decode");
  if (!(panel.s >= 0.0)) violated("s below 0");
}

bool starts_with(const std::string& text, const std::string& head) {
  return text.compare(0, head.size(), head) == 0;
}

void check_error(const TarnError& error, const std::string& prefix) {
  const std::string message = error.message();
  if (message.empty()) violated("an empty error message");
  const char* head = nullptr;
  switch (error.kind()) {
    case TarnError::Kind::GenotypeIo:
      head = "genotype file I/O error: ";
      break;
    case TarnError::Kind::MalformedGenotype:
      head = "malformed genotype file: ";
      break;
    default:
      violated("an error of a kind the reader never builds: " + message);
  }
  for (const char* suffix : kSuffixes) {
    if (starts_with(message, head + prefix + suffix + ": ")) return;
  }
  violated("an error that names none of the three files: " + message);
}

// The exponent notation of `text` for `value`: "NaN", or an optional "-" (exactly when the sign
// bit is set) and then "inf" or d[.ddd]e[-]x with no "+" and no leading zeros in the exponent,
// reading back as the same double with as few digits as the shortest round trip needs.
void check_exponent_notation(const std::string& text, double value) {
  if (std::isnan(value)) {
    if (text != "NaN") violated("NaN rendered as " + text);
    return;
  }
  const bool negative = std::signbit(value);
  if (negative != (!text.empty() && text[0] == '-')) violated("wrong sign in " + text);
  const std::string magnitude = negative ? text.substr(1) : text;
  if (std::isinf(value)) {
    if (magnitude != "inf") violated("infinity rendered as " + text);
    return;
  }
  const std::size_t e_at = magnitude.find('e');
  if (e_at == std::string::npos || e_at == 0) violated("no exponent in " + text);
  const std::string mantissa = magnitude.substr(0, e_at);
  const std::string exponent = magnitude.substr(e_at + 1);
  std::string digits;
  for (std::size_t i = 0; i < mantissa.size(); ++i) {
    const char c = mantissa[i];
    if (i == 1 && c == '.' && mantissa.size() > 2) continue;
    if (c < '0' || c > '9') violated("malformed mantissa in " + text);
    digits += c;
  }
  if (digits.size() > 1 && mantissa[1] != '.') violated("no point after the first digit: " + text);
  if (digits[0] == '0' && value != 0.0) violated("leading zero in " + text);
  if (digits.size() > 1 && digits.back() == '0') violated("trailing zero in " + text);
  const std::string exponent_digits =
      !exponent.empty() && exponent[0] == '-' ? exponent.substr(1) : exponent;
  if (exponent_digits.empty() || (exponent_digits.size() > 1 && exponent_digits[0] == '0') ||
      exponent_digits.find_first_not_of("0123456789") != std::string::npos ||
      exponent == "-0") {
    violated("malformed exponent in " + text);
  }
  if (!same_bits(std::strtod(text.c_str(), nullptr), value)) {
    violated(text + " does not read back as the value");
  }
  for (int precision = 1; precision <= 17; ++precision) {
    char nearest[64];
    std::snprintf(nearest, sizeof nearest, "%.*e", precision - 1, value);
    if (same_bits(std::strtod(nearest, nullptr), value)) {
      if (digits.size() > static_cast<std::size_t>(precision)) {
        violated(text + " uses more digits than " + nearest);
      }
      return;
    }
  }
}

void check_numeric_kinds(const std::uint8_t* data, std::size_t size) {
  if (size < 16) return;
  double value;
  std::uint64_t index;
  std::memcpy(&value, data + size - 16, sizeof value);
  std::memcpy(&index, data + size - 8, sizeof index);
  const std::string pivot =
      TarnError::cholesky_pivot(static_cast<std::size_t>(index), value).message();
  const std::string pivot_head =
      "Cholesky non-positive pivot at index " + std::to_string(index) + " with ridge ";
  if (!starts_with(pivot, pivot_head)) violated("CholeskyPivot rendered as " + pivot);
  check_exponent_notation(pivot.substr(pivot_head.size()), value);

  const std::string ridge = TarnError::ridge_exhausted(value).message();
  const std::string ridge_head = "ridge escalation exhausted (largest tried: ";
  if (!starts_with(ridge, ridge_head) || ridge.back() != ')') {
    violated("RidgeExhausted rendered as " + ridge);
  }
  check_exponent_notation(ridge.substr(ridge_head.size(), ridge.size() - ridge_head.size() - 1),
                          value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kLargestInput) return 0;
  static const int cleanup_registered = std::atexit(remove_scratch_directory);
  (void)cleanup_registered;

  ByteReader header(data, size);
  const std::uint8_t flags = header.byte();
  const std::size_t available = size > kHeaderBytes ? size - kHeaderBytes : 0;
  const std::size_t fam_length = std::min<std::size_t>(header.u16(), available);
  const std::size_t bim_length = std::min<std::size_t>(header.u16(), available - fam_length);
  const std::uint8_t* const fam = data + std::min(size, kHeaderBytes);
  const std::uint8_t* const bim = fam + fam_length;
  const std::uint8_t* const bed_begin = bim + bim_length;
  const std::vector<std::uint8_t> bed(bed_begin, data + size);

  const std::string base = scratch_directory() + "/t";
  remove_trio();
  make_entry(base + ".fam", static_cast<Presence>(flags & 3), fam, fam_length);
  make_entry(base + ".bim", static_cast<Presence>((flags >> 2) & 3), bim, bim_length);
  make_entry(base + ".bed", static_cast<Presence>((flags >> 4) & 3), bed.data(), bed.size());

  const bool nul_in_prefix = (flags & kNulInPrefixFlag) != 0;
  const std::string prefix = nul_in_prefix ? base + std::string(1, '\0') + "x" : base;
  try {
    const std::variant<Panel, TarnError> result = tarn::plink::read_panel(prefix);
    if (const auto* error = std::get_if<TarnError>(&result)) {
      check_error(*error, prefix);
      if (nul_in_prefix &&
          error->message() != "genotype file I/O error: " + prefix +
                                  ".fam: file name contained an unexpected NUL byte") {
        violated("a NUL in the prefix not reported for the .fam: " + error->message());
      }
    } else {
      if (nul_in_prefix) violated("a panel read through a prefix holding a NUL byte");
      const auto presence = [&](int shift) { return static_cast<Presence>((flags >> shift) & 3); };
      for (const int shift : {0, 2, 4}) {
        if (presence(shift) == Presence::Missing || presence(shift) == Presence::Directory) {
          violated("a panel read without all three files");
        }
      }
      check_panel(std::get<Panel>(result), bed);
    }
  } catch (const tarn::InternalFailure& failure) {
    violated(std::string("InternalFailure on a small trio: ") + failure.what());
  } catch (const std::exception& failure) {
    violated(std::string("exception escaped: ") + failure.what());
  }
  check_numeric_kinds(data, size);
  return 0;
}
