// The tool's staged outputs: a commit puts all new outputs in place or leaves every earlier one.
#include "kestio/staging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/file_set.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

bool gLinksFail = false;  // link() refused, as on a file system without hard links

}  // namespace

// The staging's link(): this program's stands in for the C library's.
extern "C" int link(const char* from, const char* to) noexcept {
  if (gLinksFail) {
    errno = EPERM;
    return -1;
  }
  return linkat(AT_FDCWD, from, AT_FDCWD, to, 0);
}

namespace {

class Staging : public kest::test::TempDirTest {
 protected:
  // Stages "new <name>" for every name and commits.
  std::optional<std::string> commit(const std::vector<std::string>& names) {
    std::string why;
    auto staging = kestio::Staging::beside(path(names.front()), why);
    EXPECT_TRUE(staging) << why;
    if (!staging) return why;
    for (const auto& name : names) {
      const std::string staged = staging->stage(path(name));
      std::ofstream(staged, std::ios::binary) << "new " << name;
    }
    return staging->commit();
  }
};

TEST_F(Staging, CommitPutsEveryOutputInPlace) {
  writeFile("a.nii", "earlier a");
  ASSERT_EQ(commit({"a.nii", "a.json"}), std::nullopt);
  EXPECT_EQ(readFile("a.nii"), "new a.nii");
  EXPECT_EQ(readFile("a.json"), "new a.json");
  EXPECT_EQ(kest::test::entriesOf(dir_), (std::set<std::string>{"a.nii", "a.json"}));
}

// The last rename fails (its directory is missing): the outputs already renamed go back to
// what they were, or away where there was nothing.
TEST_F(Staging, AFailedCommitLeavesEveryEarlierOutput) {
  const struct {
    const char* name;
    bool earlierFirst;  // whether the first output was there before
  } cases[] = {{"ReplacingAnOutput", true}, {"NewOutput", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path("b.kimg"));
    if (c.earlierFirst) writeFile("b.kimg", "earlier b.kimg");
    writeFile("b.khdr", "earlier b.khdr");
    const auto why = commit({"b.kimg", "b.khdr", "gone/b.kinfo"});
    ASSERT_TRUE(why);
    EXPECT_NE(why->find("cannot put " + path("gone/b.kinfo") + " in place"), std::string::npos)
        << *why;
    EXPECT_EQ(fs::exists(path("b.kimg")), c.earlierFirst);
    if (c.earlierFirst) {
      EXPECT_EQ(readFile("b.kimg"), "earlier b.kimg");
    }
    EXPECT_EQ(readFile("b.khdr"), "earlier b.khdr");
    auto left = kest::test::entriesOf(dir_);
    left.erase("b.kimg");
    EXPECT_EQ(left, std::set<std::string>{"b.khdr"});  // no staging directory
  }
}

// Without hard links the earlier outputs are moved aside instead: a rename that fails after
// them puts every one back, the first included.
TEST_F(Staging, WithoutHardLinksAFailedCommitPutsTheEarlierOutputsBack) {
  writeFile("d.kimg", "earlier d.kimg");
  writeFile("d.khdr", "earlier d.khdr");
  gLinksFail = true;
  const auto why = commit({"d.kimg", "d.khdr", "gone/d.kinfo"});
  gLinksFail = false;
  ASSERT_TRUE(why);
  EXPECT_EQ(readFile("d.kimg"), "earlier d.kimg");
  EXPECT_EQ(readFile("d.khdr"), "earlier d.khdr");
  EXPECT_EQ(kest::test::entriesOf(dir_), (std::set<std::string>{"d.kimg", "d.khdr"}));
  // And a commit that succeeds without them replaces the outputs as with them.
  gLinksFail = true;
  const auto fine = commit({"d.kimg", "d.khdr"});
  gLinksFail = false;
  EXPECT_EQ(fine, std::nullopt);
  EXPECT_EQ(readFile("d.kimg"), "new d.kimg");
  EXPECT_EQ(kest::test::entriesOf(dir_), (std::set<std::string>{"d.kimg", "d.khdr"}));
}

// A directory where an output goes is neither replaced nor moved away.
TEST_F(Staging, ACommitOntoADirectoryChangesNothing) {
  writeFile("c.nii", "earlier c.nii");
  fs::create_directories(path("c.json/inside"));
  const auto why = commit({"c.nii", "c.json"});
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("c.json is there and not a regular file"), std::string::npos) << *why;
  EXPECT_EQ(readFile("c.nii"), "earlier c.nii");
  EXPECT_TRUE(fs::is_directory(path("c.json/inside")));
  EXPECT_EQ(kest::test::entriesOf(dir_), (std::set<std::string>{"c.nii", "c.json"}));
}

TEST_F(Staging, ReplacingNeedsForceAndARegularFile) {
  writeFile("there.png", "earlier");
  fs::create_directory(path("dir.png"));
  const struct {
    const char* name;
    bool force;
    const char* fragment;  // of the refusal, null for none
  } cases[] = {{"absent.png", false, nullptr},
               {"there.png", false, "there.png is there already (--force replaces it)"},
               {"there.png", true, nullptr},
               {"dir.png", true, "dir.png is there and not a regular file"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.force ? " --force" : ""));
    const auto why = kestio::refuseToReplace({path("absent.json"), path(c.name)}, c.force);
    if (c.fragment == nullptr) {
      EXPECT_EQ(why, std::nullopt);
    } else {
      ASSERT_TRUE(why);
      EXPECT_NE(why->find(c.fragment), std::string::npos) << *why;
    }
  }
}

}  // namespace
