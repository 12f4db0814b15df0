// The .kinfo file: the writer's exact text and the reader's leniency and bounds.
#include "kestIO.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/case_name.hpp"
#include "support/sdata.hpp"
#include "support/temp_dir.hpp"

namespace {

using kest::test::PrintTo;

using kest::test::File;
using kest::test::stderrOf;

using kest::test::exampleRecord;
using kest::test::make;
using kest::test::SData;

// The text that stands for exampleRecord() on disk: 2 frames of 2 planes, with each section
// present. The writer has to produce it byte for byte and ReadsTheExample parses it. Other tests
// cut it by searching for its headings and lines, such as "600    900" or "#Fr.2\n1(0*150)", so a
// change here can move those cuts or make the search fail.
constexpr char kExample[] =
    "##KestInfo\n"
    "#Frames Planes\n"
    "2 2\n"
    "#Device\n"
    "scanner1\n"
    "#Start time(ms)       Duration Time(ms)\n"
    "0    600\n"
    "600    900\n"
    "#Halflife(s)  Decay\n"
    "122.000000    0.500000\n"
    "#Calibration (Bq/cc)\n"
    "#Fr.1\n"
    "1(5.00000e-01*0.00000e+00)   2(2.50000e-01*-1.00000e+01)   \n"
    "#Fr.2\n"
    "1(1.50000e+00*0.00000e+00)   2(2.00000e+00*0.00000e+00)   \n"
    "#MinMax\n"
    "#Fr.1\n"
    "1(0*32767)   2(-12*200)   \n"
    "#Fr.2\n"
    "1(0*150)   2(0*310)   \n"
    "##EndKestInfo\n";

// Whole error streams, compared for equality: a second message, or a missing line feed, fails the
// tests that use them.
constexpr char kTruncated[] = "FillStructSData : fichier .kinfo tronque\n";
constexpr char kBadLine[] = "FillStructSData : ligne illisible dans le fichier .kinfo\n";
constexpr char kInvalid[] = "FillStructSData : fichier .kinfo invalide\n";

// Both helpers work on named files in the fixture's temporary directory, so a test can write a
// record, take the text and feed it to the reader.
class KinfoTest : public kest::test::TempDirTest {
 protected:
  // The file SWAllKinfo writes for the record, and SWAllKinfo's result.
  std::string written(S_DATA* sd, int* result = nullptr) {
    {
      // The inner block ends the stream's life before readFile runs. Without it, text still in the
      // stdio buffer would be missing from the result.
      const File out(std::fopen(path("scan.kinfo").c_str(), "w"));
      const int count = SWAllKinfo(sd, out.get());
      if (result != nullptr) *result = count;
    }
    return readFile("scan.kinfo");
  }

  // FillStructSData on the text; its error stream goes to err.
  int read(S_DATA* sd, const std::string& text, std::string* err = nullptr) {
    // The text goes through a real file because the reader calls fstat() on the stream;
    // StreamWithoutADescriptorIsNotSized shows the refusal when it cannot.
    writeFile("read.kinfo", text);
    const File in(std::fopen(path("read.kinfo").c_str(), "r"));
    // Neither result of the reader, 0 for success or 1 for refusal, so a call that did not set it
    // would show.
    int status = -1;
    const std::string captured = stderrOf([&] { status = FillStructSData(sd, in.get()); });
    if (err != nullptr) {
      *err = captured;
    } else {
      // A caller that passes no err thereby states that the reader must stay silent, so successful
      // reads are checked for stray messages too.
      EXPECT_EQ(captured, "");
    }
    return status;
  }
};

// ---- writer ----

TEST_F(KinfoTest, WritesTheExampleByteForByte) {
  const SData sd = exampleRecord();
  int result = 0;
  EXPECT_EQ(stderrOf([&] { EXPECT_EQ(written(sd.get(), &result), kExample); }), "");
  // The result is not the size of the whole file: 14 is the length of "##EndKestInfo\n", the same
  // count SWFooterKinfo returns for the last line.
  EXPECT_EQ(result, 14);
}

// make takes planes before frames while the file puts frames first, so make(2, 1) is written as "1
// 2". Timing, half-life and min/max are left out of a fresh record, but the device line is kept
// even when empty.
TEST_F(KinfoTest, AFreshRecordGivesNineLines) {
  const SData sd = make(2, 1);
  EXPECT_EQ(written(sd.get()),
            "##KestInfo\n#Frames Planes\n1 2\n#Device\n\n#Calibration (pas)\n#Fr.1\n"
            "1(1.00000e+00*0.00000e+00)   2(1.00000e+00*0.00000e+00)   \n##EndKestInfo\n");
}

// The example holds factors such as 0.5 and an offset of -10. With unit 0 the text shows factor 1
// and offset 0 for each plane instead, under the word "pas".
TEST_F(KinfoTest, UnitZeroHidesTheStoredFactors) {
  const SData sd = exampleRecord();
  sd->calib_unit = 0;
  const std::string text = written(sd.get());
  EXPECT_NE(text.find("#Calibration (pas)\n#Fr.1\n"
                      "1(1.00000e+00*0.00000e+00)   2(1.00000e+00*0.00000e+00)   \n#Fr.2\n"
                      "1(1.00000e+00*0.00000e+00)   2(1.00000e+00*0.00000e+00)   \n#MinMax\n"),
            std::string::npos)
      << text;
}

TEST_F(KinfoTest, UnitCodesAboveThreeLeaveTheCalibrationOut) {
  std::string expected = kExample;
  const auto from = expected.find("#Calibration");
  // Removes everything from the calibration heading up to the min/max heading: an unknown unit
  // drops the whole section, frames included, and leaves the sections around it unchanged.
  expected.erase(from, expected.find("#MinMax") - from);
  for (const unsigned char code : {4, 255}) {
    const SData sd = exampleRecord();
    sd->calib_unit = code;
    std::string text;
    EXPECT_EQ(stderrOf([&] { text = written(sd.get()); }), "Calibration not active\n");
    EXPECT_EQ(text, expected);
  }
}

TEST_F(KinfoTest, UnitWordsOfTheCalibrationLine) {
  // Indexed by the unit code, so the order of the words is the numbering: 0 pas, 1 inconnue, 2
  // nCi/ml, 3 Bq/cc.
  const char* const lines[] = {"#Calibration (pas)\n", "#Calibration (inconnue)\n",
                               "#Calibration (nCi/ml)\n", "#Calibration (Bq/cc)\n"};
  for (unsigned char code = 0; code < 4; ++code) {
    // With no frames the calibration section shrinks to its heading, which leaves just the unit
    // word to compare.
    const SData sd = make(0, 0);
    sd->calib_unit = code;
    EXPECT_EQ(written(sd.get()), std::string("##KestInfo\n#Frames Planes\n0 0\n#Device\n\n") +
                                     lines[code] + "##EndKestInfo\n");
  }
}

// Counts of -1 in both places remove the counts and device sections together. With -1 planes and 3
// frames both stay, the count is written as -1, and each frame gets its "#Fr." heading followed by
// an empty item line.
TEST_F(KinfoTest, CountsOfMinusOne) {
  const SData both = make(0, 0);
  SetPlane(both.get(), -1);
  SetFrame(both.get(), -1);
  EXPECT_EQ(written(both.get()), "##KestInfo\n#Calibration (pas)\n##EndKestInfo\n");

  const SData planes = make(0, 3);
  SetPlane(planes.get(), -1);
  planes->minmax_flag = 1;
  EXPECT_EQ(written(planes.get()),
            "##KestInfo\n#Frames Planes\n3 -1\n#Device\n\n#Calibration (pas)\n"
            "#Fr.1\n\n#Fr.2\n\n#Fr.3\n\n#MinMax\n#Fr.1\n\n#Fr.2\n\n#Fr.3\n\n##EndKestInfo\n");
}

TEST_F(KinfoTest, DeviceWholeAndHalfLifeOfZero) {
  const SData sd = make(1, 0);
  std::strcpy(sd->device, "PET scanner 2");
  // Setting the decay alone is enough to bring in the half-life section; the half-life that was
  // not set is written as 0.000000.
  SetIsoDecay(sd.get(), 0.25F);
  EXPECT_EQ(written(sd.get()),
            "##KestInfo\n#Frames Planes\n0 1\n#Device\nPET scanner 2\n#Halflife(s)  Decay\n"
            "0.000000    0.250000\n#Calibration (pas)\n##EndKestInfo\n");
}

TEST_F(KinfoTest, FooterReportsItsByteCount) {
  const File out(std::fopen(path("footer").c_str(), "w"));
  EXPECT_EQ(SWFooterKinfo(out.get()), 14);
}

// ---- reader ----

TEST_F(KinfoTest, ReadsTheExample) {
  // Allocated with the example's own counts, 2 planes and 2 frames, so that all of its values have
  // a place in the arrays.
  const SData sd = make(2, 2);
  ASSERT_EQ(read(sd.get(), kExample), 0);
  EXPECT_EQ(sd->calib_unit, 3);
  EXPECT_EQ(sd->iso_flag, 1);
  EXPECT_EQ(sd->time_flag, 1);
  EXPECT_EQ(sd->minmax_flag, 1);
  EXPECT_STREQ(sd->device, "scanner1");
  EXPECT_EQ(GetTimeStart(sd.get(), 1), 600);
  EXPECT_EQ(GetTimeDura(sd.get(), 1), 900);
  // The getters take the plane before the frame: plane 1 of frame 0 is the second item under
  // "#Fr.1", "2(2.50000e-01*-1.00000e+01)".
  EXPECT_EQ(GetOffset(sd.get(), 1, 0), -10.0F);
  EXPECT_EQ(GetMaxPl(sd.get(), 0, 0), 32767);
  EXPECT_EQ(GetMinPl(sd.get(), 1, 0), -12);
}

// One case for each unit code from 0 to 3, paired with devices that are plain, empty, made of
// several words, or have blanks at both ends that must survive.
struct RoundTrip {
  const char* name;
  unsigned char unit;
  const char* device;
};
class KinfoRoundTrip : public KinfoTest, public testing::WithParamInterface<RoundTrip> {};

// The text keeps fewer digits than a float holds, so the record read back is compared with the
// value after the same rounding. 1/3 under "%f" becomes "0.333333", and the float nearest to that
// is the expected one.
float throughText(const char* format, float value) {
  char text[64];
  std::snprintf(text, sizeof text, format, static_cast<double>(value));
  return std::strtof(text, nullptr);
}

TEST_P(KinfoRoundTrip, GivesBackTheRecord) {
  constexpr int kPlanes = 3;
  constexpr int kFrames = 2;
  const SData sd = make(kPlanes, kFrames);
  std::strcpy(sd->device, GetParam().device);
  sd->calib_unit = GetParam().unit;
  SetIsoHalf(sd.get(), 6586.2123456F);
  SetIsoDecay(sd.get(), 1.0F / 3.0F);
  for (int f = 0; f < kFrames; ++f) {
    // Gives -7 for frame 0 and 993 for frame 1, so a negative start time is covered as well.
    SetTimeStart(sd.get(), f, 1000 * f - 7);
    SetTimeDura(sd.get(), f, 1000 + f);
    for (int p = 0; p < kPlanes; ++p) {
      // The divisors are 3, 4, 5 for frame 0 and 10, 11, 12 for frame 1. All six differ, so
      // swapped planes or frames cannot go unnoticed when the factors are written out.
      SetCalib(sd.get(), p, f, 1.0F / static_cast<float>(3 + p + 7 * f));
      SetOffset(sd.get(), p, f, -2.0F * static_cast<float>(p) + 0.123456789F);
      SetMinPl(sd.get(), p, f, -32768 + p);
      SetMaxPl(sd.get(), p, f, 32767 - f);
    }
  }
  const std::string text = written(sd.get());

  // A second record of the same size, so nothing compared below can be left over from the first
  // one.
  const SData back = make(kPlanes, kFrames);
  ASSERT_EQ(read(back.get(), text), 0) << text;
  EXPECT_EQ(GetPlane(back.get()), kPlanes);
  EXPECT_EQ(GetFrame(back.get()), kFrames);
  EXPECT_STREQ(back->device, GetParam().device);
  EXPECT_EQ(back->calib_unit, GetParam().unit);
  EXPECT_EQ(back->iso_flag, 1);
  EXPECT_EQ(back->time_flag, 1);
  EXPECT_EQ(back->minmax_flag, 1);
  EXPECT_EQ(GetIsoHalf(back.get()), throughText("%f", GetIsoHalf(sd.get())));
  EXPECT_EQ(GetIsoDecay(back.get()), throughText("%f", GetIsoDecay(sd.get())));
  for (int f = 0; f < kFrames; ++f) {
    EXPECT_EQ(GetTimeStart(back.get(), f), GetTimeStart(sd.get(), f));
    EXPECT_EQ(GetTimeDura(back.get(), f), GetTimeDura(sd.get(), f));
    for (int p = 0; p < kPlanes; ++p) {
      EXPECT_EQ(GetMinPl(back.get(), p, f), GetMinPl(sd.get(), p, f));
      EXPECT_EQ(GetMaxPl(back.get(), p, f), GetMaxPl(sd.get(), p, f));
      EXPECT_EQ(GetCalib(back.get(), p, f), throughText("%1.5e", GetCalib(sd.get(), p, f)));
      EXPECT_EQ(GetOffset(back.get(), p, f), throughText("%1.5e", GetOffset(sd.get(), p, f)));
    }
  }
  // Rounding happens once: the values that came from the text are written as that same text again,
  // so repeated saving does not drift.
  EXPECT_EQ(written(back.get()), text);
}

INSTANTIATE_TEST_SUITE_P(lowIoKinfo, KinfoRoundTrip,
                         testing::Values(RoundTrip{"Pas", 0, "scanner1"},
                                         RoundTrip{"Inconnue", 1, ""},
                                         RoundTrip{"NCi", 2, "PET scanner 2"},
                                         RoundTrip{"Bq", 3, " two  blanks "}),
                         kest::test::caseName);

TEST_F(KinfoTest, SectionsInAnotherOrderUseTheCountsOfTheirTime) {
  // Min/max before the counts: it is read with the allocation's 2 planes of 1 frame, and the
  // counts that follow change only the stride.
  const SData sd = make(2, 1);
  ASSERT_EQ(read(sd.get(),
                 "##KestInfo\n#MinMax\n#Fr.1\n1(-3*30)   2(-4*40)   \n#Calibration (nCi/ml)\n"
                 "#Fr.1\n1(2.5e+00*1e0)   2(4*-5)   \n#Device\nscanner1\n#Frames Planes\n1 1\n"
                 "##EndKestInfo\n"),
            0);
  EXPECT_EQ(GetPlane(sd.get()), 1);
  EXPECT_EQ(GetFrame(sd.get()), 1);
  // Elements are laid out as frame * planes + plane. The count of planes is now 1, so plane 0 of
  // frame 1 is element 1 * 1 + 0 = 1, which was stored as plane 1 of frame 0 when the count was
  // still 2.
  EXPECT_EQ(GetMinPl(sd.get(), 0, 1), -4);  // element 1
  EXPECT_EQ(GetMaxPl(sd.get(), 0, 1), 40);
  EXPECT_EQ(GetCalib(sd.get(), 0, 1), 4.0F);
  EXPECT_EQ(GetOffset(sd.get(), 0, 0), 1.0F);
  EXPECT_EQ(sd->calib_unit, 2);
  EXPECT_STREQ(sd->device, "scanner1");
}

TEST_F(KinfoTest, WithoutATimingSectionFramesGetDefaultTiming) {
  const SData sd = make(1, 3);
  SetTimeDura(sd.get(), 2, 99);  // lowered by the reader, then replaced
  ASSERT_EQ(read(sd.get(), "##KestInfo\n#Frames Planes\n3 1\n##EndKestInfo\n"), 0);
  EXPECT_EQ(sd->time_flag, 1);
  for (int f = 0; f < 3; ++f) {
    // The default gives each frame its own index as start and a duration of 1, so the 99 set above
    // is gone, and time_flag is raised although the file has no timing.
    EXPECT_EQ(GetTimeStart(sd.get(), f), f);
    EXPECT_EQ(GetTimeDura(sd.get(), f), 1);
  }
  EXPECT_EQ(sd->iso_flag, 0);
  EXPECT_EQ(sd->minmax_flag, 0);
  EXPECT_EQ(sd->calib_unit, 0);
}

// A calibration heading and the code it must give. "#Cali" is enough to be taken as the heading,
// and the unit is looked for at column 14, just past "#Calibration (". In AnythingBetween 5
// characters and 9 dashes reach that column, while NoBlank puts the word at column 13 and gets 0.
struct KeywordCase {
  const char* name;
  const char* line;
  unsigned char unit;
};
class KinfoKeyword : public KinfoTest, public testing::WithParamInterface<KeywordCase> {};

TEST_P(KinfoKeyword, GivesTheUnitCode) {
  const SData sd = make(0, 0);
  // A code that none of the cases expects, so a result of 0 or 1 must have been stored by the
  // reader and cannot be a leftover.
  sd->calib_unit = 9;
  ASSERT_EQ(read(sd.get(), std::string("##KestInfo\n") + GetParam().line + "\n##EndKestInfo\n"), 0);
  EXPECT_EQ(sd->calib_unit, GetParam().unit);
}

INSTANTIATE_TEST_SUITE_P(lowIoKinfo, KinfoKeyword,
                         testing::Values(KeywordCase{"NCi", "#Calibration (nCi/ml)", 2},
                                         KeywordCase{"Bq", "#Calibration (Bq/cc)", 3},
                                         KeywordCase{"Inconnue", "#Calibration (inconnue)", 1},
                                         KeywordCase{"Pas", "#Calibration (pas)", 0},
                                         KeywordCase{"Sans", "#Calibration (sans)", 1},
                                         KeywordCase{"MCi", "#Calibration (mCi/ml)", 0},
                                         KeywordCase{"NoBlank", "#Calibration(nCi/ml)", 0},
                                         KeywordCase{"AnythingBetween", "#Cali---------Bq/cc", 3},
                                         KeywordCase{"EndsAtTheColumn", "#Calibration (", 0},
                                         KeywordCase{"Short", "#Cali", 0}),
                         kest::test::caseName);

TEST_F(KinfoTest, SkipsWhatItDoesNotKnowAndStopsAtTheEnd) {
  const SData sd = make(1, 1);
  // Extra words after "##KestInfo" are accepted, unknown headings and empty lines with or without
  // a carriage return are passed over, and "#Minimum and maximum" still opens the min/max section.
  // The half-life and device after the end line must leave no trace.
  ASSERT_EQ(read(sd.get(),
                 "##KestInfo version 2\n#Comment\n\n#Frames Planes\n1 1\n\r\n"
                 "#Minimum and maximum\n#Fr.1\n1(-5*5)   \n##EndKestInfo\n"
                 "#Halflife(s)  Decay\n1.0 2.0\n#Device\nlate\n"),
            0);
  EXPECT_EQ(GetMinPl(sd.get(), 0, 0), -5);
  EXPECT_EQ(GetMaxPl(sd.get(), 0, 0), 5);
  EXPECT_EQ(sd->minmax_flag, 1);
  EXPECT_EQ(sd->iso_flag, 0);
  EXPECT_STREQ(sd->device, "");
}

TEST_F(KinfoTest, CountsLineWithATabOrABlank) {
  // Two of the texts carry their own line feed, so an empty line follows them; the third ends with
  // the line feed added below.
  for (const char* counts : {"3\t4\n", "3 4\n", "  3  \t 4"}) {
    const SData sd = make(4, 3);
    // Clears the counts that make has just set to the same 3 and 4, so that the checks prove they
    // came from the file.
    SetPlane(sd.get(), 0);
    SetFrame(sd.get(), 0);
    ASSERT_EQ(
        read(sd.get(), std::string("##KestInfo\n#Frames Planes\n") + counts + "\n##EndKestInfo\n"),
        0)
        << counts;
    EXPECT_EQ(GetFrame(sd.get()), 3);
    EXPECT_EQ(GetPlane(sd.get()), 4);
  }
}

// The strings are std::string because some cases are built from repeated characters. A device name
// holds at most 127 characters: 127 are kept whole, 200 are cut to the first 127. A line ending of
// "\r\n" is removed entirely.
struct DeviceCase {
  const char* name;
  std::string line;
  std::string device;
};
class KinfoDevice : public KinfoTest, public testing::WithParamInterface<DeviceCase> {};

TEST_P(KinfoDevice, TakesTheLineWhole) {
  const SData sd = make(0, 0);
  // An older name must be replaced in each case; the Empty case would fail if an empty line were
  // treated as no name.
  std::strcpy(sd->device, "earlier");
  ASSERT_EQ(read(sd.get(), "##KestInfo\n#Device\n" + GetParam().line + "##EndKestInfo\n"), 0);
  EXPECT_EQ(std::string(sd->device), GetParam().device);
}

INSTANTIATE_TEST_SUITE_P(
    lowIoKinfo, KinfoDevice,
    testing::Values(DeviceCase{"TwoWords", "PET scanner 2\n", "PET scanner 2"},
                    DeviceCase{"CarriageReturn", "scanner1\r\n", "scanner1"},
                    DeviceCase{"Empty", "\n", ""},
                    DeviceCase{"Cut", std::string(200, 'x') + "\n", std::string(127, 'x')},
                    DeviceCase{"Exact", std::string(127, 'y') + "\n", std::string(127, 'y')}),
    kest::test::caseName);

TEST_F(KinfoTest, FirstLineMustOpenTheFile) {
  // One hash too few, an empty file, and an empty line in front. The empty file counts as invalid,
  // not as truncated, since the first line is judged before anything else is expected.
  for (const char* text : {"#KestInfo\n##EndKestInfo\n", "", "\n##KestInfo\n##EndKestInfo\n"}) {
    const SData sd = make(1, 1);
    sd->time_flag = sd->iso_flag = sd->minmax_flag = 1;
    sd->calib_unit = 2;
    std::string err;
    EXPECT_EQ(read(sd.get(), text, &err), 1);
    EXPECT_EQ(err, kInvalid);
    // The flags and the unit are cleared even though the file is refused, so a failed read does
    // not leave the earlier state behind.
    EXPECT_EQ(sd->time_flag + sd->iso_flag + sd->minmax_flag + sd->calib_unit, 0);
  }
}

TEST_F(KinfoTest, StreamWithoutADescriptorIsNotSized) {
  char text[] = "##KestInfo\n##EndKestInfo\n";
  // A memory stream has no file descriptor for fstat() to use. The size leaves out the terminating
  // NUL, which is not part of the text.
  const File in(fmemopen(text, sizeof text - 1, "r"));
  ASSERT_NE(in, nullptr);
  const SData sd = make(1, 1);
  sd->calib_unit = 2;
  EXPECT_EQ(stderrOf([&] { EXPECT_EQ(FillStructSData(sd.get(), in.get()), 1); }),
            "FillStructSData : could not fstat() .kinfo file\n");
  // This refusal comes before the record is reset, unlike a bad first line, which clears the unit.
  EXPECT_EQ(sd->calib_unit, 2);  // untouched
}

TEST_F(KinfoTest, EndLineWithoutItsLineFeed) {
  const SData sd = make(1, 1);
  EXPECT_EQ(read(sd.get(), "##KestInfo\n##EndKestInfo"), 0);
}

// A file that ends before its end line is refused, wherever it stops.
TEST_F(KinfoTest, TruncatedFilesAreRefused) {
  const std::string example = kExample;
  // The cuts fall after the first line, after a complete section, after a heading whose data line
  // is due, between two timing lines, between two min/max frames, and just before the end line. In
  // the last one all data is present and the file is still refused.
  for (const std::string& text :
       {std::string("##KestInfo\n"), std::string("##KestInfo\n#Frames Planes\n1 1\n"),
        std::string("##KestInfo\n#Device\n"), std::string("##KestInfo\n#Frames Planes\n"),
        example.substr(0, example.find("600    900")),
        example.substr(0, example.find("#Fr.2\n1(0*150)")),
        example.substr(0, example.find("##EndKestInfo"))}) {
    const SData sd = make(2, 2);
    std::string err;
    EXPECT_EQ(read(sd.get(), text, &err), 1) << text;
    EXPECT_EQ(err, kTruncated) << text;
  }
}

// Each text is placed between a correct first line and a correct end line, so the bad line is the
// one reason for refusal.
struct BadLineCase {
  const char* name;
  const char* text;  // after the first line
};
class KinfoBadLine : public KinfoTest, public testing::WithParamInterface<BadLineCase> {};

TEST_P(KinfoBadLine, IsRefused) {
  // The 2 planes matter to the cases without a counts section: each item line must then hold two
  // items, which is why FewerItems fails on its first frame.
  const SData sd = make(2, 2);
  std::string err;
  EXPECT_EQ(read(sd.get(), std::string("##KestInfo\n") + GetParam().text + "##EndKestInfo\n", &err),
            1);
  EXPECT_EQ(err, kBadLine);
  EXPECT_EQ(GetPlane(sd.get()), 2);  // counts not read never reach the record
  EXPECT_EQ(GetFrame(sd.get()), 2);
}

// Items are parted by three blanks in the writer's text; none or one is refused. The integer cases
// sit just outside int: 2147483648 is INT_MAX + 1 and -2147483649 is INT_MIN - 1, while 4294967296
// is 2^32, which would turn into 0 if cut to 32 bits. A number must also run up to its '*', so
// "1,5" stops at the comma and is refused.
INSTANTIATE_TEST_SUITE_P(
    lowIoKinfo, KinfoBadLine,
    testing::Values(
        BadLineCase{"CountsOne", "#Frames Planes\n3\n"},
        BadLineCase{"CountsWord", "#Frames Planes\ntrois 4\n"},
        BadLineCase{"CountsTooLarge", "#Frames Planes\n99999999999 2\n"},
        BadLineCase{"DecayOne", "#Halflife(s)  Decay\n122.0\n"},
        BadLineCase{"TimingOne", "#Start time(ms)       Duration Time(ms)\n0    600\n600\n"},
        BadLineCase{"FewerItems", "#MinMax\n#Fr.1\n1(0*1)   \n#Fr.2\n1(0*1)   2(0*1)   \n"},
        BadLineCase{"EmptyItemLine", "#Calibration (Bq/cc)\n#Fr.1\n\n#Fr.2\n\n"},
        BadLineCase{"NoBlankAfterItem", "#MinMax\n#Fr.1\n1(0*1)2(0*1)\n"},
        BadLineCase{"OneBlankAfterItem", "#MinMax\n#Fr.1\n1(0*1) 2(0*1)\n"},
        BadLineCase{"ItemWithoutNumber", "#Calibration (pas)\n#Fr.1\n1(*1)   2(1*1)   \n"},
        BadLineCase{"ItemTooLarge", "#MinMax\n#Fr.1\n1(0*4294967296)   2(0*1)   \n"},
        BadLineCase{"ItemPastInt", "#MinMax\n#Fr.1\n1(0*2147483648)   2(0*1)   \n"},
        BadLineCase{"ItemBelowInt", "#MinMax\n#Fr.1\n1(-2147483649*0)   2(0*1)   \n"},
        BadLineCase{"ItemTwoSigns", "#MinMax\n#Fr.1\n1(0*+-1)   2(0*1)   \n"},
        BadLineCase{"ItemSignAlone", "#MinMax\n#Fr.1\n1(-\t1*1)   2(0*1)   \n"},
        BadLineCase{"RealTwoSigns", "#Calibration (pas)\n#Fr.1\n1(+-1*1)   2(1*1)   \n"},
        BadLineCase{"RealPlusBlank", "#Calibration (pas)\n#Fr.1\n1(+\t1*1)   2(1*1)   \n"},
        BadLineCase{"RealLocaleComma", "#Calibration (pas)\n#Fr.1\n1(1,5*1)   2(1*1)   \n"},
        // An exponent mark without digits: the factor is not 2.
        BadLineCase{"RealExponentWithoutDigits",
                    "#Calibration (pas)\n#Fr.1\n1(2e*0.00000e+00)   2(1*1)   \n"}),
    kest::test::caseName);

// Counts above the allocation reach the record, so that opening refuses the file set, but no
// value lands outside the arrays as they were allocated.
TEST_F(KinfoTest, CountsAboveTheAllocationStoreNothingOutside) {
  const SData sd = make(2, 1);
  // The file has 3 frames and the arrays hold 1. The lines of frames 2 and 3 must still be
  // consumed and checked, or the sections after them would be read from the wrong place; the
  // result stays 0.
  ASSERT_EQ(read(sd.get(),
                 "##KestInfo\n#Frames Planes\n3 2\n"
                 "#Start time(ms)       Duration Time(ms)\n10    20\n30    40\n50    60\n"
                 "#Calibration (Bq/cc)\n#Fr.1\n1(1*2)   2(3*4)   \n#Fr.2\n1(5*6)   2(7*8)   \n"
                 "#Fr.3\n1(9*10)   2(11*12)   \n"
                 "#MinMax\n#Fr.1\n1(-1*1)   2(-2*2)   \n#Fr.2\n1(-3*3)   2(-4*4)   \n"
                 "#Fr.3\n1(-5*5)   2(-6*6)   \n##EndKestInfo\n"),
            0);
  EXPECT_EQ(GetFrame(sd.get()), 3);
  EXPECT_EQ(GetPlane(sd.get()), 2);
  EXPECT_EQ(sd->time_flag, 1);
  EXPECT_EQ(sd->minmax_flag, 1);
  // Frame 0 alone fits: its values, and nothing of the later frames over them.
  EXPECT_EQ(GetTimeStart(sd.get(), 0), 10);
  EXPECT_EQ(GetTimeDura(sd.get(), 0), 20);
  const int minima[] = {-1, -2};
  const int maxima[] = {1, 2};
  const float factors[] = {1.0F, 3.0F};
  const float offsets[] = {2.0F, 4.0F};
  for (int p = 0; p < 2; ++p) {
    // If later frames were stored at the start of the arrays, plane 0 would show -3 or -5 here
    // instead of -1.
    EXPECT_EQ(GetMinPl(sd.get(), p, 0), minima[p]);
    EXPECT_EQ(GetMaxPl(sd.get(), p, 0), maxima[p]);
    EXPECT_EQ(GetCalib(sd.get(), p, 0), factors[p]);
    EXPECT_EQ(GetOffset(sd.get(), p, 0), offsets[p]);
  }
}

TEST_F(KinfoTest, MorePlanesThanAllocatedWithoutTiming) {
  // 1 frame of 2 planes allocated; 2 frames of 3 planes in the file, default timing for 1 frame.
  const SData sd = make(2, 1);
  ASSERT_EQ(read(sd.get(),
                 "##KestInfo\n#Frames Planes\n2 3\n#MinMax\n#Fr.1\n1(1*1)   2(2*2)   3(3*3)   \n"
                 "#Fr.2\n1(4*4)   2(5*5)   3(6*6)   \n##EndKestInfo\n"),
            0);
  EXPECT_EQ(GetFrame(sd.get()), 2);
  EXPECT_EQ(GetPlane(sd.get()), 3);
  EXPECT_EQ(sd->time_flag, 1);
  EXPECT_EQ(GetTimeStart(sd.get(), 0), 0);
  EXPECT_EQ(GetTimeDura(sd.get(), 0), 1);
  SetPlane(sd.get(), 2);  // the allocation's stride, to look at what was stored
  // The file has 2 * 3 = 6 items for 2 elements. Items 1 and 2 of the first frame fill them; the
  // rest are parsed and dropped.
  EXPECT_EQ(GetMinPl(sd.get(), 0, 0), 1);
  EXPECT_EQ(GetMinPl(sd.get(), 1, 0), 2);
}

TEST_F(KinfoTest, HugeAndNegativeCounts) {
  {
    const SData sd = make(1, 1);
    std::string err;
    // A line for each of 2147483647 frames is awaited but one exists, so the end of the file has
    // to stop the loop. The product of the two counts is far beyond int as well.
    EXPECT_EQ(read(sd.get(),
                   "##KestInfo\n#Frames Planes\n2147483647 2147483647\n"
                   "#Start time(ms)       Duration Time(ms)\n0    1\n",
                   &err),
              1);
    EXPECT_EQ(err, kTruncated);
    // The refusal comes after the counts were stored, so they remain in the record; a caller must
    // go by the result, not by the counts.
    EXPECT_EQ(GetFrame(sd.get()), 2147483647);
  }
  {
    const SData sd = make(1, 1);
    std::string err;
    // One item against 2147483647 planes is an unreadable line, not a truncated file, because the
    // item line itself is complete.
    EXPECT_EQ(read(sd.get(),
                   "##KestInfo\n#Frames Planes\n1 2147483647\n#MinMax\n#Fr.1\n1(0*1)   \n"
                   "##EndKestInfo\n",
                   &err),
              1);
    EXPECT_EQ(err, kBadLine);
  }
  {
    const SData sd = make(1, 1);
    // Negative counts are accepted, down to the lowest int, and mean that no data lines follow a
    // heading. Without frames neither the timing heading nor the default timing raises time_flag,
    // and minmax_flag stays 0 too.
    ASSERT_EQ(read(sd.get(),
                   "##KestInfo\n#Frames Planes\n-5 -2147483648\n#MinMax\n#Calibration (pas)\n"
                   "#Start time(ms)       Duration Time(ms)\n##EndKestInfo\n"),
              0);
    EXPECT_EQ(GetFrame(sd.get()), -5);
    EXPECT_EQ(GetPlane(sd.get()), -2147483648);
    EXPECT_EQ(sd->time_flag, 0);
    EXPECT_EQ(sd->minmax_flag, 0);
  }
}

TEST_F(KinfoTest, AStreamLongerThanItsSizeIsRefused) {
  // A pipe reports no size, so its lines cannot fit the buffer.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string text = "##KestInfo\n##EndKestInfo\n";
  // The 25 bytes fit in the pipe's own buffer, so the write finishes although nobody is reading
  // yet.
  ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // With the writing end closed the reader would meet the end of the stream; left open, a read
  // past the text would block the test.
  close(fds[1]);
  const File in(fdopen(fds[0], "r"));
  const SData sd = make(1, 1);
  EXPECT_EQ(stderrOf([&] { EXPECT_EQ(FillStructSData(sd.get(), in.get()), 1); }),
            "FillStructSData : ligne trop longue dans le fichier .kinfo\n");
}

// The line buffer follows the record's counts, not the file's size: a 2 GiB sparse file
// reads up to its end line, and a line of NUL bytes longer than any line the counts allow is
// refused without being read whole.
TEST_F(KinfoTest, LinesAreBoundedByTheCountsNotByTheFileSize) {
  // The two outcomes of a huge file: the end line is met before the padding, or the device line
  // runs into almost 2 GiB of NUL bytes with no line feed.
  struct SparseCase {
    const char* text;
    int result;
    const char* message;
  };
  for (const SparseCase& c :
       {SparseCase{"##KestInfo\n##EndKestInfo\n", 0, ""},
        SparseCase{"##KestInfo\n#Device\n", 1,
                   "FillStructSData : ligne trop longue dans le fichier .kinfo\n"}}) {
    const std::string name = path("huge.kinfo");
    writeFile("huge.kinfo", c.text);
    // Growing the file fills it with NUL bytes. The size is 2147483648, one more than INT_MAX, and
    // the shift is done in uintmax_t because it would not fit in int.
    std::filesystem::resize_file(name, std::uintmax_t{1} << 31);  // no disk used
    const File in(std::fopen(name.c_str(), "r"));
    const SData sd = make(1, 1);
    EXPECT_EQ(stderrOf([&] { EXPECT_EQ(FillStructSData(sd.get(), in.get()), c.result); }),
              c.message);
  }
}

// ---- numbers, whatever the locale ----

// Values whose decimal forms are hard to get right: both zeros, the infinities and NaNs,
// the ends of the float range, subnormals, exact binary fractions that are ties at the sixth
// decimal, integers that are ties at the sixth digit, and many random bit patterns.
std::vector<float> awkwardFloats() {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> v = {0.0F,
                          -0.0F,
                          inf,
                          -inf,
                          std::nanf(""),
                          -std::nanf(""),
                          std::numeric_limits<float>::max(),
                          -std::numeric_limits<float>::max(),
                          std::numeric_limits<float>::min(),
                          std::numeric_limits<float>::denorm_min(),
                          1e-40F,
                          -3.3e-39F,
                          0.5F,
                          9.999995F,
                          99999.95F,
                          6586.2F,
                          1e10F,
                          123456789.0F};
  for (int k = 1; k <= 40; ++k) {
    // Fractions j / 2^k end in a 5 when written out in full. 1/128 is 0.0078125, exactly between
    // 0.007812 and 0.007813, and a half goes to the even digit, so "%f" gives 0.007812.
    for (int j : {1, 3, 5, 7, 11, 13, 999}) v.push_back(std::ldexp(static_cast<float>(j), -k));
  }
  // The step is a multiple of 10, so each number ends in 5. 1087655 is such a tie for "%1.5e",
  // halfway between 1.08765e+06 and 1.08766e+06. Below 2^24 = 16777216 each integer is an exact
  // float, so the tie is not lost in the conversion.
  for (int n = 100005; n < 16777216; n += 98765 * 2) v.push_back(static_cast<float>(n));
  // A fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937 bits(20261221);
  while (v.size() < 60000) {
    const std::uint32_t pattern = bits();
    float f;
    // Copies the bits unchanged, so NaNs, infinities and subnormals turn up among the random
    // values too.
    std::memcpy(&f, &pattern, sizeof f);
    v.push_back(f);
  }
  return v;
}

// The longest text asked of it is "%f" of the largest negative float: a sign, 39 digits, the point
// and 6 decimals, 47 characters, which fits in 64.
std::string cFormat(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

TEST_F(KinfoTest, NumbersAreWrittenAsPrintfWritesThemInTheCLocale) {
  ASSERT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");  // snprintf below is the reference
  const std::vector<float> values = awkwardFloats();
  // The values are used in pairs, 2p as factor and 2p + 1 as offset, so 60000 values need 30000
  // planes.
  const int planes = static_cast<int>(values.size()) / 2;
  const SData sd = make(planes, 1);
  // Unit 0 would make the writer print 1 and 0 in place of the stored values, and nothing would be
  // tested.
  sd->calib_unit = 3;
  std::string calibration = "#Calibration (Bq/cc)\n#Fr.1\n";
  std::string decay;
  for (int p = 0; p < planes; ++p) {
    const float factor = values[static_cast<std::size_t>(2 * p)];
    const float offset = values[static_cast<std::size_t>(2 * p + 1)];
    SetCalib(sd.get(), p, 0, factor);
    SetOffset(sd.get(), p, 0, offset);
    calibration += std::to_string(p + 1) + "(" + cFormat("%1.5e", factor) + "*" +
                   cFormat("%1.5e", offset) + ")   ";
    decay +=
        "#Halflife(s)  Decay\n" + cFormat("%f", factor) + "    " + cFormat("%f", offset) + "\n";
  }
  calibration += "\n";
  {
    const File out(std::fopen(path("numbers").c_str(), "w"));
    SWQsoKinfo(sd.get(), out.get());
  }
  EXPECT_TRUE(readFile("numbers") == calibration);  // 2 MB: no diff printed
  {
    const File out(std::fopen(path("numbers").c_str(), "w"));
    // A record holds one half-life and one decay, so the section is written again for each pair
    // into the same stream. The pairs come back from the arrays filled above.
    for (int p = 0; p < planes; ++p) {
      SetIsoHalf(sd.get(), GetCalib(sd.get(), p, 0));
      SetIsoDecay(sd.get(), GetOffset(sd.get(), p, 0));
      SWDecayKinfo(sd.get(), out.get());
    }
  }
  EXPECT_TRUE(readFile("numbers") == decay);

  std::vector<int> integers = {INT_MIN, INT_MAX, INT_MIN + 1, 0, -1, 1, 9, 10, -10, 99999, -100000};
  std::mt19937 draw(5);
  while (integers.size() < 2000) integers.push_back(static_cast<int>(draw()));
  const int intPlanes = static_cast<int>(integers.size()) / 2;
  const SData ints = make(intPlanes, 1);
  std::string minMax = "#MinMax\n#Fr.1\n";
  for (int p = 0; p < intPlanes; ++p) {
    SetMinPl(ints.get(), p, 0, integers[static_cast<std::size_t>(2 * p)]);
    SetMaxPl(ints.get(), p, 0, integers[static_cast<std::size_t>(2 * p + 1)]);
    char item[64];
    // At most 4 digits of plane number, two numbers of 11 characters and 6 more for signs of the
    // format and blanks: 32 characters for a buffer of 64.
    std::snprintf(item, sizeof item, "%d(%d*%d)   ", p + 1,
                  integers[static_cast<std::size_t>(2 * p)],
                  integers[static_cast<std::size_t>(2 * p + 1)]);
    minMax += item;
  }
  {
    const File out(std::fopen(path("numbers").c_str(), "w"));
    SWMinMaxKinfo(ints.get(), out.get());
  }
  EXPECT_EQ(readFile("numbers"), minMax + "\n");
}

// Every form strtof and strtol take is read to the same value: what the C library gives for
// the text is the expected value.
TEST_F(KinfoTest, NumbersAreReadAsStrtofAndStrtolReadThem) {
  ASSERT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
  // Several texts sit at the edges of float. 7.0064923e-46 is just under half the smallest
  // subnormal and gives 0, while 7.006492321624087e-46 is just over it and gives that subnormal.
  // 3.4028235677973366e38 still rounds to the largest float, 3.40282357e38 to infinity, and
  // 16777217 lies halfway between two floats and becomes 16777216.
  std::vector<std::string> reals = {"\t+1.5e3",
                                    "\v-0",
                                    "+.5",
                                    "5.",
                                    "-.5e-3",
                                    "007.25",
                                    "1E5",
                                    "1e+05",
                                    "1e39",
                                    "-1e39",
                                    "1e-50",
                                    "-1e-50",
                                    "7.0064923e-46",
                                    "7.006492321624087e-46",
                                    "1.4012984e-45",
                                    "1e-40",
                                    "3.4028235677973366e38",
                                    "3.40282357e38",
                                    "0.1000000000000000055511151231257827",
                                    "123456789012345678901234567890",
                                    "inf",
                                    "-INF",
                                    "+Infinity",
                                    "nan",
                                    "-nan",
                                    "NAN(12ab)",
                                    "0x1.8p1",
                                    "-0X.8P-2",
                                    "0x10",
                                    "1.00000500000000000000001",
                                    "16777217",
                                    "9.999995",
                                    "6586.200195"};
  std::mt19937 bits(7);
  for (const float f : awkwardFloats()) {
    // Five texts are made from each float, so the limit is reached after some 600 of them, past
    // the fixed lists and into the random patterns.
    if (reals.size() > 3000) break;
    for (const char* format : {"%1.5e", "%.9g", "%f", "%a", "%+e"}) {
      reals.push_back(cFormat(format, static_cast<double>(f)));
    }
  }
  // The writer's own form, one digit before the point and up to 8 after it (past the 7 that
  // exact float arithmetic covers), with every exponent around the range it covers.
  for (int exponent = -20; exponent <= 20; ++exponent) {
    for (int n = 0; n < 40; ++n) {
      const int fraction = static_cast<int>(bits() % 9U);
      // Becomes 10 to the power fraction + 1, at most 10^9, which fits in 32 unsigned bits. The
      // draw therefore has no more than fraction + 1 digits, and the padding length below cannot
      // go negative.
      unsigned limit = 10;
      for (int d = 0; d < fraction; ++d) limit *= 10;
      std::string digits = std::to_string(bits() % limit);
      // With fraction 3, a draw of 42 is padded to "0042" and the point makes it "0.042", so
      // leading zeros are covered as well.
      digits.insert(0, static_cast<std::size_t>(fraction + 1) - digits.size(), '0');
      if (fraction > 0) digits.insert(1, ".");
      reals.push_back((n % 2 != 0 ? "-" : "") + digits + "e" + (exponent >= 0 ? "+" : "") +
                      std::to_string(exponent));
    }
  }
  // Forms of which strtof takes only a prefix, as the offset: nothing checks what follows it.
  const std::vector<std::string> prefixes = {"0x",   "1e",  "1e+", "1.5.3", "0x1p", "infinit",
                                             "nan(", "-0x", ".5e", "5e-x",  "00x1"};
  const std::vector<std::string> integers = {"\t+12",       "-0",         "+0",    "007",
                                             "-2147483648", "2147483647", "\t\t-5"};
  // The maximum is the last number of its item: strtol may stop before its end.
  std::vector<std::string> maxima = integers;
  maxima.insert(maxima.end(), {"42x", "+3+", "-8)"});
  std::string text = "##KestInfo\n#Frames Planes\n1 " + std::to_string(reals.size()) +
                     "\n#Calibration (Bq/cc)\n#Fr.1\n";
  for (std::size_t i = 0; i < reals.size(); ++i) {
    char* end = nullptr;
    (void)std::strtof(reals[i].c_str(), &end);
    // A factor must run up to its '*', so a text that strtof takes only in part would make the
    // reader refuse the whole file. This names the faulty entry instead.
    ASSERT_EQ(*end, '\0') << "not a whole number: " << reals[i];
    // The prefix forms go in as offsets: "1e" there reads as 1, whereas as a factor it would be a
    // bad line.
    text += std::to_string(i + 1) + "(" + reals[i] + "*" + prefixes[i % prefixes.size()] + ")   ";
  }
  text += "\n#MinMax\n#Fr.1\n";
  for (std::size_t i = 0; i < reals.size(); ++i) {
    // There are 7 minima and 10 maxima, with no common divisor, so cycling through both lists
    // covers all 70 pairs.
    text += std::to_string(i + 1) + "(" + integers[i % integers.size()] + "*" +
            maxima[i % maxima.size()] + ")   ";
  }
  text += "\n##EndKestInfo\n";
  const SData sd = make(static_cast<int>(reals.size()), 1);
  ASSERT_EQ(read(sd.get(), text), 0);
  // Compares bits because == would reject equal NaNs and would let 0 pass for -0.
  const auto sameBits = [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  for (std::size_t i = 0; i < reals.size(); ++i) {
    const int p = static_cast<int>(i);
    const float offset = std::strtof(prefixes[i % prefixes.size()].c_str(), nullptr);
    EXPECT_TRUE(sameBits(GetCalib(sd.get(), p, 0), std::strtof(reals[i].c_str(), nullptr)))
        << reals[i] << " read as " << GetCalib(sd.get(), p, 0);
    EXPECT_TRUE(sameBits(GetOffset(sd.get(), p, 0), offset)) << prefixes[i % prefixes.size()];
    // The texts were chosen to stay within int, so the long from strtol and the int from the
    // getter can be compared directly. Of "42x" it takes 42, of "-8)" it takes -8.
    const long min = std::strtol(integers[i % integers.size()].c_str(), nullptr, 10);
    const long max = std::strtol(maxima[i % maxima.size()].c_str(), nullptr, 10);
    EXPECT_EQ(GetMinPl(sd.get(), p, 0), min);
    EXPECT_EQ(GetMaxPl(sd.get(), p, 0), max);
  }
}

}  // namespace
