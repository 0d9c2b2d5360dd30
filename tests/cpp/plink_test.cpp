// read_panel on trios written by the fixture writer: every fault with its exact text and
// kind and the order in which the faults are found, the text rules of the .fam and .bim, the
// decode of every code, and p, s and z against hand-computed values and a plain reference
// decoder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "plink/bed_decode.hpp"
#include "plink/input_file.hpp"
#include "plink/text_fields.hpp"
#include "plink_fixtures.hpp"
#include "tarn/error.hpp"
#include "tarn/plink.hpp"

namespace {

using tarn::error::TarnError;
using tarn::plink::Panel;
using tarn::plink::read_panel;
using tarn_test::bed_bytes;
using tarn_test::bim_text;
using tarn_test::fam_text;
using tarn_test::TempDir;
using tarn_test::write_file;
using tarn_test::write_trio;
using Kind = TarnError::Kind;

// Builds the system's description of an error number followed by " (os error N)", the form the
// reader's I/O messages are expected to take; for example, ENOENT becomes its strerror text plus "
// (os error " and the number of ENOENT.
std::string os_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " +
         std::to_string(error_number) + ")";
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes just past the inserted text, so a replacement that itself contains `from`
  // is not replaced again and the loop cannot run forever.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Every file the reader opens is closed again, on the failing paths too.
std::size_t open_descriptor_count() {
  // Counts the entries of /proc/self/fd, which exists only on Linux. The directory iterator's own
  // descriptor is listed in every count alike, so only the difference between two counts means
  // anything.
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

Panel expect_panel(const std::string& prefix) {
  // On failure this records a non-fatal failure and returns a default Panel, so the test goes on
  // and its comparisons report mismatches.
  auto result = read_panel(prefix);
  if (auto* error = std::get_if<TarnError>(&result)) {
    ADD_FAILURE() << "read_panel failed: " << error->message();
    return Panel{};
  }
  return std::get<Panel>(std::move(result));
}

TarnError expect_error(const std::string& prefix) {
  // A successful read is a failure here. The returned error carries the text "<no error>", which
  // matches no expected message, so the caller's message check fails too.
  auto result = read_panel(prefix);
  if (std::holds_alternative<Panel>(result)) {
    ADD_FAILURE() << "read_panel succeeded where it should fail";
    return TarnError::genotype_io("<no error>");
  }
  return std::get<TarnError>(std::move(result));
}

// ---------------------------------------------------------------------------------------------
// Faults: each case lays out the three members (absent, a directory, or given bytes) and names
// the exact kind and text. "{p}" stands for the prefix; "{ENOENT}" and "{EISDIR}" for the
// system's texts of those errors.

struct Member {
  // How one member file of the trio is laid out before the read. kAbsent creates nothing, so
  // opening that path gives ENOENT.
  enum class Shape { kAbsent, kDirectory, kBytes } shape;
  // Holds the file content, and is read only when the shape is kBytes.
  std::string bytes;
};

Member absent() { return Member{Member::Shape::kAbsent, ""}; }
Member directory() { return Member{Member::Shape::kDirectory, ""}; }
Member bytes(std::string content) { return Member{Member::Shape::kBytes, std::move(content)}; }

// One row of the fault table. `name` is the test's printed name, and `kind` and `message` are what
// read_panel must return. The placeholders in `message` are filled in by the test before it
// compares.
struct FaultCase {
  const char* name;
  Member fam;
  Member bim;
  Member bed;
  Kind kind;
  const char* message;
};

void lay_out(const std::string& path, const Member& member) {
  switch (member.shape) {
    case Member::Shape::kAbsent:
      return;
    case Member::Shape::kDirectory:
      // A directory at the member's path lets the open succeed or fail in the system's own way,
      // and the table expects EISDIR from it.
      std::filesystem::create_directory(path);
      return;
    case Member::Shape::kBytes:
      write_file(path, member.bytes);
      return;
  }
}

// GoogleTest prints parameters with this overload; printing only the name keeps raw file bytes out
// of the test output.
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class ReadPanelFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ReadPanelFault, ReportsExactKindAndText) {
  const FaultCase& c = GetParam();
  TempDir dir;
  // TempDir's operator/ joins with "/", so every member path is "<dir>/trio" plus a suffix.
  const std::string prefix = dir / "trio";
  lay_out(prefix + ".fam", c.fam);
  lay_out(prefix + ".bim", c.bim);
  lay_out(prefix + ".bed", c.bed);

  std::string expected = c.message;
  // {p} is replaced first. The temporary directory's name comes from mkdtemp's alphanumeric
  // pattern, so the prefix cannot hold another placeholder.
  replace_all(expected, "{p}", prefix);
  replace_all(expected, "{ENOENT}", os_text(ENOENT));
  replace_all(expected, "{EISDIR}", os_text(EISDIR));

  // Counting before and after the failing call checks that the reader closes each file it opened,
  // even when it gives up partway through the trio.
  const std::size_t descriptors_before = open_descriptor_count();
  const TarnError error = expect_error(prefix);
  EXPECT_EQ(open_descriptor_count(), descriptors_before);
  EXPECT_EQ(error.message(), expected);
  EXPECT_EQ(error.kind(), c.kind);
}

// Five individuals and two markers: the .bed must be 3 + 2 * 2 = 7 bytes.
const std::string kFam5 = fam_text({"a", "b", "c", "d", "e"});
const std::string kBim2 = bim_text(2);
// Marker 0 is all code 0 and marker 1 all code 3. Five individuals need (5 + 3) / 4 = 2 bytes per
// block, so the file is 3 + 2 + 2 = 7 bytes.
const std::string kBed5x2 = bed_bytes({{0, 0, 0, 0, 0}, {3, 3, 3, 3, 3}}, 5);
// The 4 body bytes, so that a header of any 3 bytes can be prepended while the total stays at the
// 7 bytes the size check wants.
const std::string kBody5x2 = kBed5x2.substr(3);

// The rows show the order of checks: the .fam is read to the end first, so its faults win even
// with the other two members absent. Line numbers count blank lines, and a byte order mark is not
// whitespace. The .bed's size is checked before its header, a wrong magic is shown as its first
// two bytes in hex, and any mode byte other than 0x01 is reported as individual-major.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadPanelFault,
    ::testing::Values(
        // The .fam.
        FaultCase{"FamMissing", absent(), absent(), absent(), Kind::GenotypeIo,
                  "genotype file I/O error: {p}.fam: {ENOENT}"},
        FaultCase{"FamIsDirectory", directory(), bytes(kBim2), bytes(kBed5x2), Kind::GenotypeIo,
                  "genotype file I/O error: {p}.fam: {EISDIR}"},
        FaultCase{"FamOneFieldAfterBlankLines", bytes("\n \t\nA\nF I\n"), absent(), absent(),
                  Kind::MalformedGenotype,
                  "malformed genotype file: {p}.fam: line 3 has fewer than the 2 leading fields "
                  "(FID IID)"},
        FaultCase{"FamOneFieldOnCrLfLine", bytes("F1 I1\r\nF2\r\n"), absent(), absent(),
                  Kind::MalformedGenotype,
                  "malformed genotype file: {p}.fam: line 2 has fewer than the 2 leading fields "
                  "(FID IID)"},
        FaultCase{"FamFieldsJoinedByByteOrderMark", bytes("F1\xef\xbb\xbfI1\n"), absent(),
                  absent(), Kind::MalformedGenotype,
                  "malformed genotype file: {p}.fam: line 1 has fewer than the 2 leading fields "
                  "(FID IID)"},
        FaultCase{"FamInvalidUtf8InBlankLine", bytes("F1 I1\n \xff \nF2 I2\n"), absent(),
                  absent(), Kind::GenotypeIo,
                  "genotype file I/O error: {p}.fam: stream did not contain valid UTF-8"},
        FaultCase{"FamOverlongNul", bytes("F1 I\xc0\x80\n"), absent(), absent(),
                  Kind::GenotypeIo,
                  "genotype file I/O error: {p}.fam: stream did not contain valid UTF-8"},
        FaultCase{"FamSurrogate", bytes("F1 I\xed\xa0\x80\n"), absent(), absent(),
                  Kind::GenotypeIo,
                  "genotype file I/O error: {p}.fam: stream did not contain valid UTF-8"},
        FaultCase{"FamAboveLastCodePoint", bytes("F1 I\xf4\x90\x80\x80\n"), absent(), absent(),
                  Kind::GenotypeIo,
                  "genotype file I/O error: {p}.fam: stream did not contain valid UTF-8"},
        FaultCase{"FamTruncatedSequenceAtEnd", bytes("F1 I\xe2\x82"), absent(), absent(),
                  Kind::GenotypeIo,
                  "genotype file I/O error: {p}.fam: stream did not contain valid UTF-8"},
        FaultCase{"FamSequenceCutByLineFeed", bytes("F1 I\xe2\x82\n\xac\n"), absent(), absent(),
                  Kind::GenotypeIo,
                  "genotype file I/O error: {p}.fam: stream did not contain valid UTF-8"},
        // No individuals: the .bim is never opened, whatever it is.
        FaultCase{"FamEmptyBimMissing", bytes(""), absent(), absent(), Kind::MalformedGenotype,
                  "malformed genotype file: {p}.fam: no individuals"},
        FaultCase{"FamOnlyBlankBimDirectory", bytes(" \n\t\r\n\r\n\n\xc2\xa0\n\r"), directory(),
                  absent(), Kind::MalformedGenotype,
                  "malformed genotype file: {p}.fam: no individuals"},
        // The .bim.
        FaultCase{"BimMissing", bytes(kFam5), absent(), bytes(kBed5x2), Kind::GenotypeIo,
                  "genotype file I/O error: {p}.bim: {ENOENT}"},
        FaultCase{"BimIsDirectory", bytes(kFam5), directory(), bytes(kBed5x2), Kind::GenotypeIo,
                  "genotype file I/O error: {p}.bim: {EISDIR}"},
        FaultCase{"BimOneField", bytes(kFam5), bytes("1 rs1 0 1 A G\n\nrs2\n"), bytes(kBed5x2),
                  Kind::MalformedGenotype,
                  "malformed genotype file: {p}.bim: line 3 has fewer than 2 fields"},
        FaultCase{"BimInvalidUtf8", bytes(kFam5), bytes("1 rs1 0 1 A G\n1 rs\x80 0 2 A G\n"),
                  bytes(kBed5x2), Kind::GenotypeIo,
                  "genotype file I/O error: {p}.bim: stream did not contain valid UTF-8"},
        // No markers: the .bed is never looked at.
        FaultCase{"BimEmptyBedMissing", bytes(kFam5), bytes(""), absent(),
                  Kind::MalformedGenotype, "malformed genotype file: {p}.bim: no markers"},
        FaultCase{"BimOnlyBlankBedDirectory", bytes(kFam5), bytes("\n  \n\t"), directory(),
                  Kind::MalformedGenotype, "malformed genotype file: {p}.bim: no markers"},
        // The .bed: its size is checked by path before it is opened, so a wrong size wins over
        // a wrong header.
        FaultCase{"BedMissing", bytes(kFam5), bytes(kBim2), absent(), Kind::GenotypeIo,
                  "genotype file I/O error: {p}.bed: {ENOENT}"},
        FaultCase{"BedOneByteTooLongAndBadMagic", bytes(kFam5), bytes(kBim2),
                  bytes(std::string(8, '\0')), Kind::MalformedGenotype,
                  "malformed genotype file: {p}.bed: is 8 bytes, but n=5 (.fam) and m=2 (.bim) "
                  "imply 7"},
        FaultCase{"BedOneByteShort", bytes(kFam5), bytes(kBim2), bytes(kBed5x2.substr(0, 6)),
                  Kind::MalformedGenotype,
                  "malformed genotype file: {p}.bed: is 6 bytes, but n=5 (.fam) and m=2 (.bim) "
                  "imply 7"},
        FaultCase{"BedEmpty", bytes(kFam5), bytes(kBim2), bytes(""), Kind::MalformedGenotype,
                  "malformed genotype file: {p}.bed: is 0 bytes, but n=5 (.fam) and m=2 (.bim) "
                  "imply 7"},
        FaultCase{"BedMagicZero", bytes(kFam5), bytes(kBim2),
                  bytes(std::string("\x00\x00\x01", 3) + kBody5x2), Kind::MalformedGenotype,
                  "malformed genotype file: {p}.bed: not a PLINK .bed file (magic 0x00 0x00)"},
        FaultCase{"BedFirstMagicByteWrong", bytes(kFam5), bytes(kBim2),
                  bytes("\xab\x1b\x01" + kBody5x2), Kind::MalformedGenotype,
                  "malformed genotype file: {p}.bed: not a PLINK .bed file (magic 0xab 0x1b)"},
        FaultCase{"BedSecondMagicByteWrong", bytes(kFam5), bytes(kBim2),
                  bytes(std::string("\x6c\x0a\x00", 3) + kBody5x2), Kind::MalformedGenotype,
                  "malformed genotype file: {p}.bed: not a PLINK .bed file (magic 0x6c 0x0a)"},
        FaultCase{"BedModeZero", bytes(kFam5), bytes(kBim2),
                  bytes(std::string("\x6c\x1b\x00", 3) + kBody5x2), Kind::MalformedGenotype,
                  "malformed genotype file: {p}.bed: individual-major .bed is not supported; "
                  "rewrite it with PLINK >= 1.9"},
        FaultCase{"BedModeTwo", bytes(kFam5), bytes(kBim2), bytes("\x6c\x1b\x02" + kBody5x2),
                  Kind::MalformedGenotype,
                  "malformed genotype file: {p}.bed: individual-major .bed is not supported; "
                  "rewrite it with PLINK >= 1.9"},
        FaultCase{"BedModeFF", bytes(kFam5), bytes(kBim2), bytes("\x6c\x1b\xff" + kBody5x2),
                  Kind::MalformedGenotype,
                  "malformed genotype file: {p}.bed: individual-major .bed is not supported; "
                  "rewrite it with PLINK >= 1.9"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

TEST(ReadPanel, NulInPrefixIsReportedForTheFam) {
  TempDir dir;
  // Were the name cut at the NUL, this complete trio would be read.
  const std::string cut = dir / "trio";
  write_trio(cut, {"a"}, {{0}});
  // The prefix carries an embedded NUL followed by "x". The reader must reject that name for the
  // .fam rather than pass a shortened C string to the system.
  const std::string prefix = cut + std::string(1, '\0') + "x";
  const TarnError error = expect_error(prefix);
  EXPECT_EQ(error.kind(), Kind::GenotypeIo);
  EXPECT_EQ(error.message(), "genotype file I/O error: " + prefix +
                                 ".fam: file name contained an unexpected NUL byte");
}

TEST(ReadPanel, PathsAreThePrefixWithTheSuffixAppended) {
  TempDir dir;
  // A prefix ending in "." names files with two dots; the one-dot trio beside it is not used.
  write_trio(dir / "trio", {"one"}, {{0}});
  // The prefix "trio." gives the files "trio..fam", "trio..bim" and "trio..bed"; this trio holds a
  // single code 3, so dosage 0 and p = 0.
  write_trio(dir / "trio.", {"two"}, {{3}});
  const Panel panel = expect_panel(dir / "trio.");
  EXPECT_EQ(panel.ids, std::vector<std::string>{"two"});
  EXPECT_EQ(panel.p, std::vector<double>{0.0});

  // "trio.." plus ".fam" is "trio...fam", which does not exist. The message must name that exact
  // path, which shows the suffix is appended with no dot handling at all.
  const TarnError missing = expect_error(dir / "trio..");
  EXPECT_EQ(missing.message(),
            "genotype file I/O error: " + (dir / "trio...fam") + ": " + os_text(ENOENT));
}

TEST(ReadPanel, EmptyPrefixReadsHiddenNamesInTheWorkingDirectory) {
  TempDir dir;
  // dir / "" is "<dir>/", so the files are named ".fam", ".bim" and ".bed" inside the directory.
  write_trio(dir / "", {"here"}, {{2}});
  const std::string previous = std::filesystem::current_path().string();
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto result = read_panel("");
  // The working directory is restored before the result is asserted, so a failing read does not
  // leave the process inside a directory that TempDir is about to remove.
  ASSERT_EQ(::chdir(previous.c_str()), 0);
  ASSERT_TRUE(std::holds_alternative<Panel>(result));
  EXPECT_EQ(std::get<Panel>(result).ids, std::vector<std::string>{"here"});
}

TEST(ReadPanel, BedSizeFollowsSymbolicLinks) {
  TempDir dir;
  // Two individuals with codes 0 and 2 give dosages 2 and 1, so p = 3 / 4 = 0.75, and the .bed is
  // 3 + 1 = 4 bytes.
  write_trio(dir / "real", {"a", "b"}, {{0, 2}});
  write_file(dir / "link.fam", fam_text({"a", "b"}));
  write_file(dir / "link.bim", bim_text(1));
  // The link's own size, as lstat would report it, is the length of its target path rather than 4.
  // The size check therefore has to follow the link for this read to succeed.
  std::filesystem::create_symlink(dir / "real.bed", dir / "link.bed");
  const Panel panel = expect_panel(dir / "link");
  EXPECT_EQ(panel.p, std::vector<double>{0.75});
}

// ---------------------------------------------------------------------------------------------
// Text rules: each .fam below holds the same individuals in a different spelling; every one is
// read with a one-marker .bim and a matching .bed.

struct FamCase {
  // Becomes the printed test name and must be unique within the table.
  const char* name;
  std::string fam;
  // The IIDs expected in file order; the FIDs are never returned, so their spelling is checked
  // only by the line still parsing.
  std::vector<std::string> ids;
};

void PrintTo(const FamCase& c, std::ostream* out) { *out << c.name; }

class FamText : public ::testing::TestWithParam<FamCase> {};

TEST_P(FamText, YieldsTheIdentifiers) {
  const FamCase& c = GetParam();
  TempDir dir;
  const std::string prefix = dir / "trio";
  write_file(prefix + ".fam", c.fam);
  write_file(prefix + ".bim", bim_text(1));
  // One marker with code 0 for every identifier, sized from the expected count, so a .fam read
  // with the wrong number of lines fails the .bed size check.
  write_file(prefix + ".bed", bed_bytes({std::vector<unsigned>(c.ids.size(), 0)}, c.ids.size()));
  const Panel panel = expect_panel(prefix);
  EXPECT_EQ(panel.ids, c.ids);
  // n must equal the number of identifiers read, duplicates included.
  EXPECT_EQ(panel.n, c.ids.size());
}

// Only a CR directly before LF ends a line; any other CR, including the first of two before LF,
// counts as whitespace between fields. The Unicode spaces here separate fields. A byte order mark,
// a zero-width space and NUL are ordinary bytes of a field, and a byte order mark at the very
// start stays inside the FID.
INSTANTIATE_TEST_SUITE_P(
    Table, FamText,
    ::testing::Values(
        FamCase{"LineFeeds", "F1 I1\nF2 I2\n", {"I1", "I2"}},
        FamCase{"CrLf", "F1 I1\r\nF2 I2\r\n", {"I1", "I2"}},
        FamCase{"LastLineWithoutLineFeed", "F1 I1\nF2 I2", {"I1", "I2"}},
        FamCase{"ExactlyTwoFields", "F1 I1", {"I1"}},
        FamCase{"FurtherFieldsIgnored", "F1 I1 0 0 1 -9 extra\n", {"I1"}},
        FamCase{"DuplicatesKeptInOrder", "F I\nG J\nF I\n", {"I", "J", "I"}},
        FamCase{"BlankLinesSkipped", "\n  \t\nF1 I1\n\r\n\nF2 I2\n\n", {"I1", "I2"}},
        FamCase{"RunsAndEdgesOfWhitespace", "  F1 \t  I1  \t\n", {"I1"}},
        FamCase{"LoneCarriageReturnSeparates", "F1\rI1\rx\n", {"I1"}},
        FamCase{"SecondCarriageReturnStays", "F1 I1\r\r\n", {"I1"}},
        FamCase{"VerticalTabAndFormFeed", "F1\vI1\fx\n", {"I1"}},
        FamCase{"NoBreakSpace", "F1\xc2\xa0I1\n", {"I1"}},
        FamCase{"NextLine", "F1\xc2\x85I1\n", {"I1"}},
        FamCase{"OghamSpace", "F1\xe1\x9a\x80I1\n", {"I1"}},
        FamCase{"EnQuadAndHairSpace", "F1\xe2\x80\x80I1\xe2\x80\x8ax\n", {"I1"}},
        FamCase{"LineAndParagraphSeparators", "F1\xe2\x80\xa8I1\xe2\x80\xa9x\n", {"I1"}},
        FamCase{"NarrowAndMathematicalSpaces", "F1\xe2\x80\xafI1\xe2\x81\x9fx\n", {"I1"}},
        FamCase{"IdeographicSpace", "F1\xe3\x80\x80I1\n", {"I1"}},
        FamCase{"ByteOrderMarkStaysInField", "F1 \xef\xbb\xbfI1\n", {"\xef\xbb\xbfI1"}},
        FamCase{"ByteOrderMarkBeforeFid", "\xef\xbb\xbf" "F1 I1\n", {"I1"}},
        FamCase{"ZeroWidthSpaceIsNoWhitespace", "F1 I\xe2\x80\x8b" "1\n", {"I\xe2\x80\x8b" "1"}},
        FamCase{"NulIsPartOfField", std::string("F1 I\0" "1\n", 7), {std::string("I\0" "1", 3)}},
        FamCase{"NonAsciiKeptByteForByte", "F1 J\xc3\xbcrgen\nF2 \xf0\x9f\x90\x84\n",
                {"J\xc3\xbcrgen", "\xf0\x9f\x90\x84"}}),
    [](const ::testing::TestParamInfo<FamCase>& info) { return info.param.name; });

TEST(TextFields, WhiteSpaceIsExactlyTheUnicodeWhiteSpaceSet) {
  // The 25 code points that the reader must treat as whitespace. Every other code point,
  // surrogates included, must not be.
  const std::set<char32_t> white_space = {
      0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680, 0x2000,
      0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A,
      0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Walks all 0x110000 code points. ASSERT stops at the first mismatch, so a faulty table yields
  // one message, printed in hex, rather than a flood.
  for (char32_t code_point = 0; code_point <= 0x10FFFF; ++code_point) {
    ASSERT_EQ(tarn::plink::is_white_space(code_point), white_space.count(code_point) == 1)
        << std::hex << static_cast<unsigned long>(code_point);
  }
}

TEST(ReadPanel, BimLinesAreCountedUnderTheSameRules) {
  TempDir dir;
  const std::string prefix = dir / "trio";
  write_file(prefix + ".fam", fam_text({"a"}));
  // Three markers: CR LF, blank and whitespace-only lines, a no-break space and a lone CR as
  // separators, two fields only, and a last line without a line feed.
  write_file(prefix + ".bim", "1\xc2\xa0rs1 0 1 A G\r\n\n \t\r\n1\rrs2\nrs3 x");
  // One individual with codes 0, 2, 3 gives dosages 2, 1, 0, so p is 1.0, 0.5 and 0.0.
  write_file(prefix + ".bed", bed_bytes({{0}, {2}, {3}}, 1));
  const Panel panel = expect_panel(prefix);
  EXPECT_EQ(panel.m, 3u);
  EXPECT_EQ(panel.p, (std::vector<double>{1.0, 0.5, 0.0}));
}

TEST(ReadPanel, LongLinesCrossTheReadBuffer) {
  TempDir dir;
  const std::string prefix = dir / "trio";
  const std::string long_iid(20000, 'x');
  const std::string padding(9000, ' ');
  // A 20000-byte IID followed by 9000 spaces and CR LF, then a line of 9000 spaces only. Field
  // splitting and blank-line detection must both hold when a line spans many reads.
  write_file(prefix + ".fam", "F1 " + long_iid + padding + "\r\n" + padding + "\nF2 y\n");
  write_file(prefix + ".bim", bim_text(1));
  write_file(prefix + ".bed", bed_bytes({{0, 0}}, 2));
  const Panel panel = expect_panel(prefix);
  EXPECT_EQ(panel.ids, (std::vector<std::string>{long_iid, "y"}));
}

// ---------------------------------------------------------------------------------------------
// Decoding.

TEST(ReadPanelDecode, EveryCodeAndIgnoredTailBits) {
  // Individuals 0..4 carry codes 0, 1, 2, 3, 0: dosages 2, missing, 1, 0, 2. The three unused
  // slots of the last byte are filled with each code in turn and must change nothing.
  const std::vector<std::vector<unsigned>> codes = {{0, 1, 2, 3, 0}};
  // The called dosages 2, 1, 0, 2 sum to 5 over 4 individuals, so p = 5 / (2 · 4) = 0.625. Each z
  // is the dosage minus 1.25, and every value is exact in binary, which allows equality checks.
  const double p = 5.0 / 8.0;
  // Each pass writes a fresh trio whose three unused slots all hold `tail`, so the reader must
  // mask off the high bits of the last byte.
  for (unsigned tail = 0; tail < 4; ++tail) {
    SCOPED_TRACE("tail code " + std::to_string(tail));
    TempDir dir;
    write_trio(dir / "trio", {"a", "b", "c", "d", "e"}, codes, tail);
    const Panel panel = expect_panel(dir / "trio");
    ASSERT_EQ(panel.z.rows(), 5);
    ASSERT_EQ(panel.z.cols(), 1);
    EXPECT_EQ(panel.p, std::vector<double>{p});
    EXPECT_EQ(panel.z(0, 0), 0.75);
    EXPECT_EQ(panel.z(1, 0), 0.0);
    // The missing entry must be +0.0; a -0.0 would compare equal but show a different bit pattern.
    EXPECT_FALSE(std::signbit(panel.z(1, 0)));
    EXPECT_EQ(panel.z(2, 0), -0.25);
    EXPECT_EQ(panel.z(3, 0), -1.25);
    EXPECT_EQ(panel.z(4, 0), 0.75);
    // 2 · 0.375 · 0.625 = 0.46875, exactly representable.
    EXPECT_EQ(panel.s, 2.0 * (1.0 - p) * p);
  }
}

TEST(ReadPanelDecode, OneIndividualOneMarkerHeterozygous) {
  // A four-byte .bed whose genotype byte is 0x02, or any byte whose two lowest bits are 10.
  for (const char byte : {'\x02', '\xfe', '\x56'}) {
    TempDir dir;
    const std::string prefix = dir / "trio";
    write_file(prefix + ".fam", "F I\n");
    write_file(prefix + ".bim", "1 rs 0 1 A G\n");
    // One individual needs (1 + 3) / 4 = 1 byte per block, so the file is 3 + 1 = 4 bytes, and
    // only the lowest two bits of that byte are read.
    write_file(prefix + ".bed", std::string("\x6c\x1b\x01", 3) + byte);
    const Panel panel = expect_panel(prefix);
    EXPECT_EQ(panel.n, 1u);
    EXPECT_EQ(panel.m, 1u);
    EXPECT_EQ(panel.p, std::vector<double>{0.5});
    EXPECT_EQ(panel.z(0, 0), 0.0);
    // Code 2 is dosage 1, so p = 1 / 2 and z = 1 − 2 · 0.5 = 0, and s = 2 · 0.5 · 0.5 = 0.5.
    EXPECT_EQ(panel.s, 0.5);
  }
}

TEST(ReadPanelDecode, MonomorphicAndMissingMarkersGiveZeroColumns) {
  // Marker 0 all missing, marker 1 all code 0 (one missing), marker 2 all code 3.
  TempDir dir;
  // Marker 0 has no called genotype, so p is taken as 0. Marker 1's two calls are both dosage 2,
  // so p = 4 / 4 = 1. Marker 2 is all dosage 0, so p = 0. Every z is then 0, and s = 0.
  write_trio(dir / "trio", {"a", "b", "c"}, {{1, 1, 1}, {0, 1, 0}, {3, 3, 3}});
  const Panel panel = expect_panel(dir / "trio");
  EXPECT_EQ(panel.p, (std::vector<double>{0.0, 1.0, 0.0}));
  // A marker with nothing called must give +0.0, not -0.0 or NaN from a 0 / 0.
  EXPECT_FALSE(std::signbit(panel.p[0]));
  for (Eigen::Index i = 0; i < 3; ++i) {
    for (Eigen::Index j = 0; j < 3; ++j) {
      EXPECT_EQ(panel.z(i, j), 0.0) << i << "," << j;
      EXPECT_FALSE(std::signbit(panel.z(i, j))) << i << "," << j;
    }
  }
  EXPECT_EQ(panel.s, 0.0);
  // s sums terms (1 − p) p that are all zero here; the result must still carry a positive sign.
  EXPECT_FALSE(std::signbit(panel.s));
}

TEST(ReadPanelDecode, HandComputedTrio) {
  // Four individuals, three markers.
  //   marker 0: codes 0 2 3 1 -> dosages 2 1 0 -, p = 3/6 = 0.5, z = 1 0 -1 0
  //   marker 1: codes 2 2 2 2 -> p = 0.5, z = 0 0 0 0
  //   marker 2: codes 3 3 3 0 -> p = 2/8 = 0.25, z = -0.5 -0.5 -0.5 1.5
  // s = 2 (0.25 + 0.25 + 0.1875) = 1.375
  TempDir dir;
  write_trio(dir / "trio", {"w", "x", "y", "z"}, {{0, 2, 3, 1}, {2, 2, 2, 2}, {3, 3, 3, 0}});
  // Checks that the reader releases its descriptors on the successful path too.
  const std::size_t descriptors_before = open_descriptor_count();
  const Panel panel = expect_panel(dir / "trio");
  EXPECT_EQ(open_descriptor_count(), descriptors_before);
  EXPECT_EQ(panel.n, 4u);
  EXPECT_EQ(panel.m, 3u);
  EXPECT_EQ(panel.ids, (std::vector<std::string>{"w", "x", "y", "z"}));
  EXPECT_EQ(panel.p, (std::vector<double>{0.5, 0.5, 0.25}));
  EXPECT_EQ(panel.s, 1.375);
  tarn::RowMajorMatrix expected(4, 3);
  expected << 1, 0, -0.5,  //
      0, 0, -0.5,          //
      -1, 0, -0.5,         //
      0, 0, 1.5;
  // Eigen's == compares every element exactly; the rows are individuals and the columns are
  // markers.
  EXPECT_EQ(panel.z, expected);
}

// A reference decoder written straight from the format: per individual, in order, summing
// doubles from +0.0.
struct Reference {
  // One frequency per marker, in .bim order.
  std::vector<double> p;
  std::vector<std::vector<double>> z;  // [i][j]
  // Twice the sum over markers of (1 − p) p, which is the quantity panel.s is compared against.
  double s = 0.0;
};

Reference reference_decode(const std::vector<std::vector<unsigned>>& codes, std::size_t n) {
  // The dosage for each 2-bit code. Code 1 is missing; its 0.0 here is never added, because
  // missing codes are skipped below.
  const double dosage[4] = {2.0, 0.0, 1.0, 0.0};
  Reference ref;
  ref.z.assign(n, std::vector<double>(codes.size(), 0.0));
  // Accumulated in marker order from +0.0, so the exact comparison in the test also pins the
  // reader's order of summation.
  double a = 0.0;
  for (std::size_t j = 0; j < codes.size(); ++j) {
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (codes[j][i] != 1) {
        sum += dosage[codes[j][i]];
        ++count;
      }
    }
    // With no called genotype the frequency is 0 rather than 0 / 0. Otherwise it is the summed
    // dosage over twice the number of calls.
    const double p = count == 0 ? 0.0 : sum / (2.0 * static_cast<double>(count));
    ref.p.push_back(p);
    for (std::size_t i = 0; i < n; ++i) {
      // A missing genotype contributes 0.0; a called one its dosage centred by 2p.
      ref.z[i][j] = codes[j][i] == 1 ? 0.0 : dosage[codes[j][i]] - 2.0 * p;
    }
    a += (1.0 - p) * p;
  }
  // a + a equals 2a exactly in floating point; either form gives the same bits.
  ref.s = a + a;
  return ref;
}

struct Shape {
  const char* name;
  std::size_t n;
  std::size_t m;
};

void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.name; }

class ReadPanelRandom : public ::testing::TestWithParam<Shape> {};

TEST_P(ReadPanelRandom, MatchesTheReferenceDecoderBitForBit) {
  const Shape& shape = GetParam();
  // The seed is derived from the shape, so each shape gets its own fixed codes and a failure
  // repeats from run to run.
  std::mt19937_64 rng(20240611u + shape.n * 1000 + shape.m);
  // Uniform codes make about one genotype in four missing, so most markers mix called and missing
  // entries.
  std::uniform_int_distribution<unsigned> code(0, 3);
  std::vector<std::vector<unsigned>> codes(shape.m, std::vector<unsigned>(shape.n));
  for (auto& marker : codes) {
    for (auto& c : marker) c = code(rng);
  }
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < shape.n; ++i) ids.push_back("id" + std::to_string(i));

  TempDir dir;
  // A tail code of 2 puts set bits in the unused slots, so a decoder that read them would change p
  // and z.
  write_trio(dir / "trio", ids, codes, /*tail_code=*/2);
  const Panel panel = expect_panel(dir / "trio");
  const Reference ref = reference_decode(codes, shape.n);
  // The sizes are asserted before the element loop below indexes panel.z.
  ASSERT_EQ(panel.z.rows(), static_cast<Eigen::Index>(shape.n));
  ASSERT_EQ(panel.z.cols(), static_cast<Eigen::Index>(shape.m));
  EXPECT_EQ(panel.ids, ids);
  // Vectors of doubles compared with ==, so every frequency must match the reference to the last
  // bit.
  EXPECT_EQ(panel.p, ref.p);
  EXPECT_EQ(panel.s, ref.s);
  for (std::size_t i = 0; i < shape.n; ++i) {
    for (std::size_t j = 0; j < shape.m; ++j) {
      // ASSERT stops at the first differing entry, which for large shapes keeps the output to a
      // single message.
      ASSERT_EQ(panel.z(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)),
                ref.z[i][j])
          << "z[" << i << "][" << j << "]";
    }
  }
}

// Shapes around the byte boundaries, around the decoder's tiles of markers (one marker short
// of a tile, two tiles and a part), and with blocks larger than the read buffer.
constexpr std::size_t kTile = tarn::plink::kTileMarkers;
// 13 and 7 individuals leave partly used last bytes, 16 fills them, and 1 leaves three tail slots.
// 40001 individuals make blocks of (40001 + 3) / 4 = 10001 bytes. The marker counts bracket
// kTileMarkers.
INSTANTIATE_TEST_SUITE_P(Shapes, ReadPanelRandom,
                         ::testing::Values(Shape{"N13M37", 13, 37}, Shape{"N16M16", 16, 16},
                                           Shape{"N1M40", 1, 40}, Shape{"N7M1", 7, 1},
                                           Shape{"N6TileLessOne", 6, kTile - 1},
                                           Shape{"N9TwoTilesAndPart", 9, 2 * kTile + 37},
                                           Shape{"N40001M3", 40001, 3}),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                           return info.param.name;
                         });

// ---------------------------------------------------------------------------------------------
// A trio simulated by PLINK 1.9 (tests/data/make_plink_fixtures.sh), read against what PLINK
// itself reports about it: the A1 frequencies of --freq and the A1 dosages of --recode A.

std::vector<std::vector<std::string>> whitespace_table(const std::string& path) {
  // Fields are split by stream extraction on whitespace, and empty lines are dropped. Header lines
  // stay as rows, which is why the .frq and .raw tables are checked for one extra row.
  std::ifstream in(path);
  // A missing file gives an empty table; the size assertions in the caller then fail.
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<std::string> row;
    for (std::string field; fields >> field;) row.push_back(field);
    if (!row.empty()) rows.push_back(row);
  }
  return rows;
}

// Half a unit in the fourth significant digit: the precision of the .frq's MAF column.
double printed_precision(double value) {
  if (value == 0.0) return 0.0;
  // For 0.1234, floor(log10) = −1, so the bound is 0.5 · 10^(−4) = 5e−5. A value of exactly zero
  // must match exactly.
  return 0.5 * std::pow(10.0, std::floor(std::log10(std::fabs(value))) - 3.0);
}

TEST(ReadPanelPlinkSimulated, AgreesWithPlinkFrequenciesAndDosages) {
  // TARN_TEST_DATA_DIR is supplied at build time; the trio and PLINK's .frq and .raw outputs share
  // this prefix.
  const std::string prefix = std::string(TARN_TEST_DATA_DIR) + "/plink_sim/sim";
  const Panel panel = expect_panel(prefix);
  const auto fam = whitespace_table(prefix + ".fam");
  const auto bim = whitespace_table(prefix + ".bim");
  const auto frq = whitespace_table(prefix + ".frq");
  const auto raw = whitespace_table(prefix + ".raw");
  const std::size_t n = fam.size(), m = bim.size();
  // With n not a multiple of 4, every block ends in a partly used byte whose tail bits the reader
  // must ignore.
  ASSERT_NE(n % 4, 0u) << "the fixture should leave a partly used byte in every block";
  ASSERT_EQ(panel.n, n);
  ASSERT_EQ(panel.m, m);
  ASSERT_EQ(frq.size(), m + 1);
  ASSERT_EQ(raw.size(), n + 1);
  constexpr std::size_t kRawLeadingColumns = 6;  // FID IID PAT MAT SEX PHENOTYPE
  ASSERT_EQ(raw[0].size(), kRawLeadingColumns + m);

  for (std::size_t i = 0; i < n; ++i) {
    // The reader's identifiers are the IIDs, the second .fam field, in file order; the .raw rows
    // must list individuals in the same order.
    EXPECT_EQ(panel.ids[i], fam[i][1]);
    EXPECT_EQ(raw[i + 1][1], fam[i][1]);
  }

  std::size_t missing = 0;
  double a = 0.0;
  for (std::size_t j = 0; j < m; ++j) {
    SCOPED_TRACE("marker " + bim[j][1]);
    // The reader's first allele is the .bim's fifth field, which is PLINK's A1 here.
    const std::string& a1 = bim[j][4];
    // The .frq columns are CHR SNP A1 A2 MAF NCHROBS, so index 2 is A1, 4 the frequency and 5 the
    // allele count.
    ASSERT_EQ(frq[j + 1][2], a1);
    // .raw names each dosage column "<SNP>_<A1>"; the match shows that the dosages count the
    // allele whose frequency the reader reports.
    ASSERT_EQ(raw[0][kRawLeadingColumns + j], bim[j][1] + "_" + a1);

    int dosage_sum = 0, called = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& cell = raw[i + 1][kRawLeadingColumns + j];
      if (cell != "NA") {
        dosage_sum += std::stoi(cell);
        ++called;
      }
    }
    // NCHROBS counts allele observations, two per called individual, so the same genotypes count
    // as missing in both outputs.
    EXPECT_EQ(std::stoi(frq[j + 1][5]), 2 * called);  // NCHROBS
    const double maf = std::stod(frq[j + 1][4]);
    // The printed MAF has four significant digits. The bound is widened by a relative 1e−9 so that
    // rounding in computing it cannot reject a value lying exactly on the edge.
    EXPECT_NEAR(panel.p[j], maf, printed_precision(maf) * (1.0 + 1e-9));
    // The dosages are small integers, so their sum is exact and one division yields the correctly
    // rounded p; the reader must give the same bits.
    const double p = called == 0 ? 0.0 : dosage_sum / (2.0 * called);
    EXPECT_EQ(panel.p[j], p);
    a += (1.0 - p) * p;

    for (std::size_t i = 0; i < n; ++i) {
      const std::string& cell = raw[i + 1][kRawLeadingColumns + j];
      // "NA" marks a missing genotype and expects +0.0; any other cell is its dosage minus 2p.
      const double expected = cell == "NA" ? 0.0 : std::stod(cell) - 2.0 * p;
      missing += cell == "NA";
      EXPECT_EQ(panel.z(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)), expected)
          << "individual " << fam[i][1];
    }
  }
  // Makes sure the fixture exercises the missing code.
  EXPECT_GT(missing, 0u) << "the fixture should hold missing genotypes";
  // The same a + a form and marker order as the reference decoder, compared exactly.
  EXPECT_EQ(panel.s, a + a);
}

TEST(ReadPanelPlinkSimulated, BundledExampleReads) {
  // The example trio lies two levels above the test data directory.
  const std::string prefix = std::string(TARN_TEST_DATA_DIR) + "/../../examples/sim";
  const Panel panel = expect_panel(prefix);
  EXPECT_EQ(panel.n, 200u);
  EXPECT_EQ(panel.m, 1000u);
  EXPECT_GT(panel.s, 0.0);
}

// ---------------------------------------------------------------------------------------------
// The buffered file on its own: the short read that a .bed changing under the reader would
// cause cannot be provoked through read_panel, whose size check comes first.

TEST(InputFile, ShortExactReadFails) {
  TempDir dir;
  write_file(dir / "f", "abcde");
  auto opened = tarn::plink::InputFile::open(dir / "f");
  ASSERT_TRUE(std::holds_alternative<tarn::plink::InputFile>(opened));
  auto& file = std::get<tarn::plink::InputFile>(opened);
  unsigned char buffer[8];
  // An empty optional means the buffer was filled completely.
  EXPECT_FALSE(file.read_exact(buffer, 3).has_value());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "abc");
  const auto failure = file.read_exact(buffer, 3);
  ASSERT_TRUE(failure.has_value());
  // A short read is an error carrying this text, not a partial result.
  EXPECT_EQ(failure->text, "failed to fill whole buffer");
}

// Reads of 100 and 9000 bytes leave 900 of the 10000, so a request for 20000 must fail rather than
// return what is left.
TEST(InputFile, LargeReadBeyondTheEndFails) {
  TempDir dir;
  write_file(dir / "f", std::string(10000, 'q'));
  auto opened = tarn::plink::InputFile::open(dir / "f");
  ASSERT_TRUE(std::holds_alternative<tarn::plink::InputFile>(opened));
  auto& file = std::get<tarn::plink::InputFile>(opened);
  std::vector<unsigned char> buffer(20000);
  EXPECT_FALSE(file.read_exact(buffer.data(), 100).has_value());
  EXPECT_FALSE(file.read_exact(buffer.data(), 9000).has_value());
  const auto failure = file.read_exact(buffer.data(), 20000);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->text, "failed to fill whole buffer");
}

}  // namespace
