// The shared layer's inputs and timing rules, on their own: regular files on the opened
// descriptor, JSON depth counted outside strings, frame times and half-lives, output bounds.
#include "common/input.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "common/timing.hpp"
#include "support/temp_dir.hpp"

namespace {

// Calls the kestio helpers directly, without running the tool. Most of them report a refusal as an
// optional message, so an empty result means the input is accepted and the tests compare the
// wording or its beginning. The fixture gives the file tests a temporary directory. The JSON,
// timing and size tests need no files and work from tables or literal limits.
class LayerInput : public kest::test::TempDirTest {};

TEST_F(LayerInput, OnlyRegularFilesAreOpened) {
  writeFile("plain", "{}");
  // No writer ever opens this FIFO, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(path("dir"));
  std::filesystem::create_symlink(path("plain"), path("link"));
  std::string why;
  std::uint64_t bytes = 0;
  EXPECT_TRUE(kestio::openRegular(path("plain"), why, &bytes));
  EXPECT_EQ(bytes, 2U);
  EXPECT_TRUE(kestio::openRegular(path("link"), why));  // a link to a file is that file
  EXPECT_EQ(kestio::notRegular(path("fifo")), path("fifo") + ": not a regular file (a FIFO)");
  EXPECT_EQ(kestio::notRegular(path("dir")), path("dir") + ": not a regular file (a directory)");
  EXPECT_EQ(kestio::notRegular(path("none")), path("none") + ": missing");
  EXPECT_EQ(kestio::notRegular("/dev/zero"), "/dev/zero: not a regular file (a character device)");
  std::string text;
  EXPECT_EQ(kestio::readRegular(path("plain"), 1, text),
            path("plain") + ": 2 bytes, more than the 1 that such an input may have");
  // The limit is inclusive: 2 bytes pass a limit of 2, while the limit of 1 above refuses them.
  EXPECT_EQ(kestio::readRegular(path("plain"), 2, text), std::nullopt);
  EXPECT_EQ(text, "{}");
  // The same file under two names is one file, whether it is there yet or not.
  EXPECT_TRUE(kestio::inputIsOutput({path("plain")}, {path("link")}));
  // Neither name exists yet, so the match has to come from resolving "dir/.." to the same parent.
  EXPECT_TRUE(kestio::inputIsOutput({path("dir/../new")}, {path("new")}));
  EXPECT_FALSE(kestio::inputIsOutput({path("plain"), ""}, {path("new")}));
}

TEST(LayerJson, DepthIsCountedOutsideStrings) {
  const struct {
    const char* text;
    int depth;
  } cases[] = {{"{}", 1},
               {R"({"a": [1, {"b": []}]})", 4},
               {R"({"a": "[[[[{{{{"})", 1},
               {R"({"a\"[[": "\\", "b": [[]]})", 3},
               {"[[[[[", 5},
               {"]]]][", 1},
               {"42", 0}};
  // An escaped quote keeps its string open, so the brackets in the key a\"[[ add nothing and that
  // case reaches 1 + 2 = 3. Unmatched closers do not take the count below zero: "]]]][" still
  // gives 1.
  for (const auto& c : cases) EXPECT_EQ(kestio::jsonDepth(c.text, 64), c.depth) << c.text;
  // The result stops at one past the limit, 65 for 64, however deep the text goes.
  EXPECT_EQ(kestio::jsonDepth(std::string(1000000, '['), 64), 65);
}

TEST(LayerTiming, FrameTimesFollowTheSetsRules) {
  const struct {
    std::vector<double> starts, durations;
    int frames;
    const char* why;  // null: kept
  } cases[] = {
      {{0, 60}, {60, 120}, 2, nullptr},
      {{0, 60}, {60, 120}, -1, nullptr},
      {{0}, {60, 120}, -1, "1 FrameTimesStart but 2 FrameDuration"},
      {{0, 60}, {60, 120}, 3, "FrameTimesStart gives 2 frames, but the set has 3 frames"},
      {{0}, {0.0004}, 1, "FrameDuration[0] is 0.0004 s, 0 ms once rounded"},
      {{0}, {-5}, 1, "FrameDuration[0] is -5 s, not positive"},
      {{60, 0}, {1, 1}, 2, "FrameTimesStart[1] is 0 s, before FrameTimesStart[0] (60 s)"},
      {{3e6}, {1}, 1, "FrameTimesStart[0] is not a number of seconds that whole milliseconds"},
      {{0}, {NAN}, 1, "FrameDuration[0] is not a number of seconds"},
  };
  // A frame count of -1 skips the comparison with the set. 3e6 s is 3e9 ms, beyond the 2147483647
  // an int holds.
  for (const auto& c : cases) {
    std::vector<int> starts, durations;
    const auto why = kestio::frameTimesOf({c.starts, c.durations}, c.frames, starts, durations);
    if (c.why == nullptr) {
      EXPECT_EQ(why, std::nullopt) << *why;
      EXPECT_EQ(starts, (std::vector<int>{0, 60000}));
      EXPECT_EQ(durations, (std::vector<int>{60000, 120000}));
    } else {
      ASSERT_TRUE(why) << c.why;
      // Searching back from position 0 matches only a prefix, so the table may leave out a
      // message's ending.
      EXPECT_EQ(why->rfind(c.why, 0), 0U) << *why;
    }
  }
  EXPECT_EQ(kestio::halfLifeFault(6586.2), std::nullopt);
  // 1e-50 and 1e39 are ordinary doubles, but as floats they become zero and overflow.
  for (const double bad : {0.0, -1.0, 1e-50, 1e39, double{INFINITY}, double{NAN}}) {
    EXPECT_TRUE(kestio::halfLifeFault(bad)) << bad;
  }
}

TEST(LayerBounds, AnOutputIsJustifiedByItsInput) {
  constexpr double kMiB = 1 << 20;
  EXPECT_EQ(kestio::outputUnjustified(64 * kMiB, 1), std::nullopt);  // the floor
  EXPECT_TRUE(kestio::outputUnjustified(64 * kMiB + 1, 1));
  // Above the floor the bound grows with the input: 100 MiB read justifies 64 times as much, 6400
  // MiB.
  EXPECT_EQ(kestio::outputUnjustified(6400 * kMiB, 100 << 20), std::nullopt);
  // 6.1e9 / 255000 is 23921.6, reported as 23922.
  EXPECT_EQ(*kestio::outputUnjustified(6.1e9, 255000),
            "its output would take 6.1 GB, 23922 times the 255 kB read; --allow-large writes it "
            "all the same");
  EXPECT_EQ(kestio::memoryUnavailable(1e6, "a plane"), std::nullopt);
  EXPECT_TRUE(kestio::memoryUnavailable(1e30, "a plane"));
}

}  // namespace
