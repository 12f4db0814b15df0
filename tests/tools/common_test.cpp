// The layer the tool and the Python package share, against the library itself: the names
// KestOpen gives, every line the library can say, and the numbers its info file keeps.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/handle.hpp"
#include "common/messages.hpp"
#include "common/names.hpp"
#include "common/record.hpp"
#include "common/units.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Common = kest::test::TempDirTest;

// Paths come back as the iterator spells them, beginning with `dir` itself, so they compare equal
// to names built from the same root. A missing `dir` throws.
std::set<std::string> filesUnder(const fs::path& dir) {
  std::set<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // Directories are left out: for "study.kimg.d/scan" the caller makes study.kimg.d itself, and
    // it must not count as a file of the set.
    if (entry.is_regular_file()) found.insert(entry.path().string());
  }
  return found;
}

// A name of each kind: the ".kimg" rule looks at the last path component only.
constexpr const char* kNames[] = {"scan",           "scan.kimg",
                                  "scan.kimg.old",  "study.kimg.d/scan",
                                  "a.kimg/b.kimg",  "study.kimg.d/x.kimg",
                                  "scan.kimgz",     "dir.d/scan.v2",
                                  "name.with.dots", "study.kimg.d/scan.khdr.old"};

TEST_F(Common, NamesAreTheOnesKestOpenCreates) {
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    const fs::path where = dir_ / "sets";
    // Each name starts from an empty tree; files left by the name before would otherwise turn up
    // in the listing below.
    fs::remove_all(where);
    const std::string full = (where / name).string();
    fs::create_directories(fs::path(full).parent_path());
    const kestio::Names names = kestio::libraryNames(full);
    {
      // The inner block ends the handle's life before the directory is listed.
      kestio::Handle kp = kestio::openForWriting(full, {.type = KESTim_FLOAT32,
                                                        .dimX = 1,
                                                        .dimY = 1,
                                                        .planes = 1,
                                                        .frames = 1,
                                                        .voxel = {1, 1, 1, 0},
                                                        .calibUnit = 3});
      ASSERT_TRUE(kp);
      const float value = 1;
      // With dimX and dimY at 1, the single float is the whole plane buffer.
      ASSERT_EQ(KestWrite(&value, 0, 0, kp.get()), 1);
    }
    // Set equality works both ways: a file missing under its predicted name fails, and so does an
    // extra one.
    EXPECT_EQ(filesUnder(where), (std::set<std::string>{names.image, names.header, names.info}));
    // Any of the three files, given by its usual name, leads back to the set.
    EXPECT_EQ(kestio::namesOf(full).image, names.image);
    // Only a name with the usual ending can be traced back to the set, so other header names skip
    // this check, and likewise for the info file below.
    if (names.header.ends_with(".khdr")) {
      EXPECT_EQ(kestio::namesOf(names.header).image, names.image);
    }
    if (names.info.ends_with(".kinfo")) {
      EXPECT_EQ(kestio::namesOf(names.info).image, names.image);
    }
  }
}

// Reads in binary, so the bytes come back unchanged; a file that cannot be opened gives an empty
// string.
std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The C escapes the library's literals use.
std::string unescaped(const std::string& literal) {
  std::string text;
  for (std::size_t i = 0; i < literal.size(); ++i) {
    // A backslash that ends the literal has nothing to escape and is kept as it stands.
    if (literal[i] != '\\' || i + 1 == literal.size()) {
      text += literal[i];
      continue;
    }
    // The escaped character is consumed here, so an escaped backslash followed by n gives a
    // backslash and an n, not a newline.
    const char c = literal[++i];
    text += c == 'n' ? '\n' : c == 't' ? '\t' : c;
  }
  return text;
}

// Every named string constant of the library's sources but its info file's own lines (which
// begin with '#'): what it can hand to a message handler or print.
std::vector<std::string> libraryLines() {
  // Takes the whole run of adjacent literals up to the semicolon as group 1. Both patterns are
  // named objects because the iterators keep a pointer to them.
  const std::regex constant(
      R"re(constexpr\s+char\s+k\w+\[\]\s*=\s*((?:"(?:[^"\\]|\\.)*"\s*)+);)re");
  const std::regex piece(R"re("((?:[^"\\]|\\.)*)")re");
  std::vector<std::string> lines;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(KEST_SOURCE_DIR) / "source")) {
    if (!entry.is_regular_file()) continue;
    const std::string text = fileText(entry.path());
    for (auto m = std::sregex_iterator(text.begin(), text.end(), constant);
         m != std::sregex_iterator(); ++m) {
      std::string line;
      // A named copy, since the inner iterator holds positions inside this string and would dangle
      // over a temporary.
      const std::string pieces = (*m)[1];
      for (auto p = std::sregex_iterator(pieces.begin(), pieces.end(), piece);
           p != std::sregex_iterator(); ++p) {
        // Adjacent literals are joined as the language joins them, so a message split over several
        // source lines counts as one.
        line += unescaped((*p)[1]);
      }
      if (!line.starts_with("#")) lines.push_back(line);
    }
  }
  return lines;
}

TEST(Messages, EveryLineTheLibraryCanSayHasPlainWords) {
  const auto lines = libraryLines();
  // Without this floor, a pattern or directory that no longer matched would leave the loop empty
  // and the test passing.
  ASSERT_GE(lines.size(), 40U) << "the library's literals were not found where they were";
  for (std::string line : lines) {
    // The trace copies the text now, so a failure shows the original format and not the numbers
    // put in below.
    SCOPED_TRACE(line);
    // A format's integers as the library prints them; any other conversion is a new kind.
    for (std::size_t at; (at = line.find("%d")) != std::string::npos;) line.replace(at, 2, "-12");
    ASSERT_EQ(line.find('%'), std::string::npos) << "a conversion the table does not match";
    // Checked separately because plainReason answers an unknown line with a general phrase, which
    // would pass the word search below.
    EXPECT_TRUE(kestio::knownReason(line));
    const std::string words = kestio::plainReason(line);
    for (const char* raw : {"Kest", "kest", "SData", "fichier", "Erreur", "Test", "malloc"}) {
      EXPECT_EQ(words.find(raw), std::string::npos) << words;
    }
  }
}

TEST(Messages, NumbersOfTheLineGoIntoTheWords) {
  EXPECT_EQ(kestio::plainReason("KestRead: nombre de valeurs lues erronees 12 7 \n"),
            "the image file ends before the plane (12 values wanted, 7 read)");
  EXPECT_EQ(kestio::plainReason("KestRead: bitpix 8 non supporte\n"),
            "the header's 8-bit pixels are not ones the library reads");
  // A word where the number belongs must not match, so the pattern takes digits and not just any
  // text.
  EXPECT_FALSE(kestio::knownReason("KestRead: bitpix eight non supporte\n"));
  EXPECT_EQ(kestio::plainReason("something else"), "the library refused it");
}

TEST(Messages, ACaptureTakesTheLinesOfItsThreadInPlainWords) {
  kestio::captureLibraryMessages();
  kestio::Capture capture;
  EXPECT_EQ(kestio::openForReading("/nonexistent/dir/scan.kimg", KESTim_FLOAT32), nullptr);
  (void)KestRead(nullptr, 0, 0, nullptr);
  (void)KestRead(nullptr, 0, 0, nullptr);
  ASSERT_FALSE(capture.messages().empty());
  // Whatever the failed open reported comes earlier; the last entry belongs to the two KestRead
  // calls.
  const kestio::Message& last = capture.messages().back();
  EXPECT_EQ(last.text, "no open file set was given");
  // Two equal lines in a row become one message, and the count includes the first.
  EXPECT_EQ(last.repeats, 2U);
}

// The factor the info file gives back is the one asKept predicts, for values that round
// differently as doubles and as floats.
TEST_F(Common, AsKeptIsWhatTheInfoFileGivesBack) {
  // Covers a tiny, a negative and a near-maximal float, and two values on either side of 1.000005,
  // where the sixth digit turns.
  const double factors[] = {1.0000049999, 0.1, 123456.789, 1e-7, -2.5e10, 3.4e38, 1.0000050001};
  const std::string name = path("kept");
  {
    kestio::Handle kp = kestio::openForWriting(name, {.type = KESTim_INT16_STORED,
                                                      .dimX = 1,
                                                      .dimY = 1,
                                                      .planes = std::size(factors),
                                                      .frames = 1,
                                                      .voxel = {1, 1, 1, 0},
                                                      .calibUnit = 3});
    ASSERT_TRUE(kp);
    for (int p = 0; p < static_cast<int>(std::size(factors)); ++p) {
      const std::int16_t value = 1;
      ASSERT_EQ(KestWrite(&value, p, 0, kp.get()), 1);
      // The cast is the same narrowing asKept starts with; one plane per factor lets a single set
      // test them all.
      SetCalib(kp->sdata, p, 0, static_cast<float>(factors[p]));
    }
  }
  // Reopened from disk, so the factors compared come from the info file and not from the record
  // they were set in.
  kestio::Handle kp = kestio::openForReading(name + ".kimg", KESTim_INT16_STORED);
  ASSERT_TRUE(kp);
  for (int p = 0; p < static_cast<int>(std::size(factors)); ++p) {
    SCOPED_TRACE(factors[p]);
    // Exact equality on purpose: the prediction must be the very float that is read back.
    EXPECT_EQ(GetCalib(kp->sdata, p, 0), kestio::asKept(factors[p]));
  }
  // The nearest float to 1.0000049999 is about 1.0000050068, which rounds up to 1.00001; rounding
  // the double directly would give 1.00000.
  EXPECT_EQ(kestio::asKept(1.0000049999), 1.00001F);  // the float first, then six digits
}

TEST(Units, OneTableForOptionsSidecarsAndThePackage) {
  EXPECT_EQ(kestio::unitOfOption("Bq/cc"), kestio::kBecquerelPerMl);
  EXPECT_EQ(kestio::unitOfOption("Bq/mL"), kestio::kBecquerelPerMl);
  EXPECT_EQ(kestio::unitOfOption("BQML"), kestio::kBecquerelPerMl);
  EXPECT_EQ(kestio::unitOfOption("nCi/ml"), kestio::kNanocuriePerMl);
  // "none" is a recognised choice with its own code, unlike the empty result for a unit that is
  // refused.
  EXPECT_EQ(kestio::unitOfOption("none"), kestio::kUnitNotStated);
  EXPECT_EQ(kestio::unitOfOption("kBq/mL"), std::nullopt);  // not a set's unit: values would change
  const auto kilo = kestio::activityUnit("kbq/ML");
  ASSERT_TRUE(kilo);
  // The factor multiplies values into the target unit: 1 kBq/mL is 1000 Bq/mL. The lookup also
  // ignores case, as the odd spelling above shows.
  EXPECT_EQ(kestio::conversion(*kilo, kilo->nearestCode), 1000.0);
  const auto micro = kestio::activityUnit("uCi/mL");
  ASSERT_TRUE(micro);
  EXPECT_EQ(kestio::conversion(*micro, kestio::kNanocuriePerMl), 1000.0);
  EXPECT_STREQ(kestio::unitName(kestio::kBecquerelPerMl), "Bq/cc");
  // A code outside the table still gets a printable name, whereas statedUnit answers null for the
  // not-stated code.
  EXPECT_STREQ(kestio::unitName(7), "unknown");
  EXPECT_EQ(kestio::statedUnit(kestio::kUnitNotStated), nullptr);
}

}  // namespace
