// The file set is the same whatever the caller's locale: a program under a decimal-comma
// locale writes the bytes a program in the C locale writes, and each reads the other's sets.
#include "kestIO.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/file_set.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace {

using kest::test::Handle;
using kest::test::TempDirTest;

constexpr int kX = 4, kY = 3, kPlanes = 3, kFrames = 2;
constexpr char kCommaLocale[] = "de_DE.UTF-8";

std::vector<float> planeValues(int p, int f) {
  std::vector<float> v(kX * kY);
  for (std::size_t i = 0; i < v.size(); ++i) {
    v[i] = 0.37F * static_cast<float>(i) - 1.7F * static_cast<float>(p) + 1234.5678F * f;
  }
  return v;
}

// A float image in Bq/cc with timing and decay, every number of the info file with a fraction.
void writeSet(const std::string& base) {
  KEST_CONS* cons = KestConsigne(KEST_CONS_MODE, "w", KEST_CONS_TYPE, KESTim_FLOAT32,
                                 KEST_CONS_DIMX, kX, KEST_CONS_DIMY, kY, KEST_CONS_PLANE, kPlanes,
                                 KEST_CONS_FRAME, kFrames, KEST_CONS_VOXX, 2.5, KEST_CONS_VOXY, 2.5,
                                 KEST_CONS_VOXZ, 3.375, KEST_CONS_CALIB, 3, KEST_CONS_END);
  ASSERT_NE(cons, nullptr);
  KEST* kp = KestOpen(base.c_str(), cons);
  ASSERT_NE(kp, nullptr);
  SetIsoHalf(kp->sdata, 6586.2F);
  SetIsoDecay(kp->sdata, 0.5F);
  for (int f = 0; f < kFrames; ++f) {
    SetTimeStart(kp->sdata, f, 60000 * f);
    SetTimeDura(kp->sdata, f, 60000);
    for (int p = 0; p < kPlanes; ++p) {
      EXPECT_EQ(KestWrite(planeValues(p, f).data(), p, f, kp), kX * kY);
    }
  }
  ASSERT_EQ(KestClose(kp), 0);
}

struct Image {
  std::vector<float> values;
  float half, decay;
  bool operator==(const Image&) const = default;
};

Image readSet(const std::string& base) {
  Image image{{}, 0.0F, 0.0F};
  KEST_CONS* cons =
      KestConsigne(KEST_CONS_MODE, "r", KEST_CONS_TYPE, KESTim_FLOAT32, KEST_CONS_END);
  EXPECT_NE(cons, nullptr);
  const Handle kp(KestOpen(base.c_str(), cons));
  EXPECT_NE(kp, nullptr) << base;
  if (kp == nullptr) return image;
  for (int f = 0; f < kFrames; ++f) {
    for (int p = 0; p < kPlanes; ++p) {
      std::vector<float> plane(kX * kY);
      EXPECT_EQ(KestRead(plane.data(), p, f, kp.get()), kX * kY);
      image.values.insert(image.values.end(), plane.begin(), plane.end());
    }
  }
  image.half = GetIsoHalf(kp->sdata);
  image.decay = GetIsoDecay(kp->sdata);
  return image;
}

std::string bytesOf(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class CommaLocale : public TempDirTest {
 protected:
  // The locale is generated from Debian's locale sources into the test's directory; without
  // localedef or the sources there is nothing to test with.
  void SetUp() override {
    TempDirTest::SetUp();
    const std::string locales = path("locales");
    std::filesystem::create_directory(locales);
    const kest::test::Outcome made = kest::test::runProgram(
        {"localedef", "-i", "de_DE", "-f", "UTF-8", locales + "/" + kCommaLocale}, dir_);
    if (made.status != 0) GTEST_SKIP() << "no locale generated (package locales): " << made.err;
    ASSERT_EQ(setenv("LOCPATH", locales.c_str(), 1), 0);
  }
  void TearDown() override {
    (void)std::setlocale(LC_ALL, "C");
    (void)unsetenv("LOCPATH");
    TempDirTest::TearDown();
  }
  bool enterCommaLocale() {
    if (std::setlocale(LC_ALL, kCommaLocale) == nullptr) return false;
    return std::string(std::localeconv()->decimal_point) == ",";
  }
};

TEST_F(CommaLocale, WritesTheCLocalesBytesAndSetsCrossBothWays) {
  writeSet(path("c"));
  const Image inC = readSet(path("c"));
  ASSERT_TRUE(enterCommaLocale());
  writeSet(path("comma"));
  for (const char* ext : {".kimg", ".khdr", ".kinfo"}) {
    EXPECT_EQ(bytesOf(path("comma") + ext), bytesOf(path("c") + ext)) << ext;
  }
  EXPECT_NE(bytesOf(path("c.kinfo")).find("6586.200195    0.500000\n"), std::string::npos);
  EXPECT_EQ(readSet(path("c")), inC);  // a C-locale set read under the comma
  EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), kCommaLocale);  // the caller's, untouched
  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  EXPECT_EQ(readSet(path("comma")), inC);  // and a comma-locale set read in C
  EXPECT_EQ(inC.half, 6586.2F);
  EXPECT_EQ(inC.decay, 0.5F);
}

}  // namespace
