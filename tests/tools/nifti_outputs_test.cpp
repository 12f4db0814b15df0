// The outputs of to-nifti and from-nifti: a write that fails part way leaves the earlier
// outputs, and only regular files are replaced, only with --force.
#include "nifti_fixture.hpp"

namespace kestio_nifti_test {
namespace {

using kest::test::PrintTo;

// -------------------------------------------------------------------------------------------
// A write that fails part way.

TEST_F(KestioNifti, AFailedWriteLeavesTheEarlierOutputs) {
  writeSet("scan", {.dimX = 64, .dimY = 64, .planes = 4});  // 128 KiB of floats
  ASSERT_EQ(kestio({"to-nifti", path("scan"), path("big.nii"), "--float"}).status, 0);
  for (const char* name : {"out.nii", "out.json", "new.kimg", "new.khdr", "new.kinfo"}) {
    writeFile(name, "earlier");
  }
  const auto before = entries();
  {
    const kest::test::FileSizeLimit limit(16384);
    const Outcome exported =
        kestio({"to-nifti", path("scan"), path("out.nii"), "--float", "--force"});
    EXPECT_EQ(exported.status, 2);
    EXPECT_NE(
        exported.err.find("kestio to-nifti: cannot write " + path("out.nii") + " (File too large)"),
        std::string::npos)
        << exported.err;
    const Outcome imported = kestio({"from-nifti", path("big.nii"), path("new"), "--force"});
    EXPECT_EQ(imported.status, 2);
    EXPECT_NE(imported.err.find("kestio from-nifti: cannot "), std::string::npos) << imported.err;
  }
  EXPECT_EQ(entries(), before);
  for (const char* name : {"out.nii", "out.json", "new.kimg", "new.khdr", "new.kinfo"}) {
    EXPECT_EQ(readFile(name), "earlier") << name;
  }
}

// Outputs that are there already: replaced with --force only, and never one that is not a
// regular file (OUT.json a directory: the commit would fail after OUT.nii was replaced).
TEST_F(KestioNifti, ReplacesOnlyRegularFilesAndOnlyWithForce) {
  writeSet("scan");
  ASSERT_EQ(kestio({"to-nifti", path("scan"), path("in.nii")}).status, 0);
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* earlier;  // an earlier output, holding "earlier"
    const char* blocked;  // an output made a directory, or null
    const char* fragment;
  } cases[] = {
      {"ToNiftiWithoutForce",
       {"to-nifti", path("scan"), path("out.nii")},
       "out.nii",
       nullptr,
       "out.nii is there already (--force replaces it)"},
      {"ToNiftiSidecarADirectory",
       {"to-nifti", path("scan"), path("out.nii"), "--force"},
       "out.nii",
       "out.json",
       "out.json is there and not a regular file"},
      {"FromNiftiWithoutForce",
       {"from-nifti", path("in.nii"), path("new")},
       "new.kinfo",
       nullptr,
       "new.kinfo is there already (--force replaces it)"},
      {"FromNiftiInfoADirectory",
       {"from-nifti", path("in.nii"), path("new"), "--force"},
       "new.kimg",
       "new.kinfo",
       "new.kinfo is there and not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"out.nii", "out.json", "new.kimg", "new.khdr", "new.kinfo"}) {
      std::filesystem::remove_all(path(name));
    }
    writeFile(c.earlier, "earlier");
    if (c.blocked != nullptr) std::filesystem::create_directories(path(c.blocked) + "/inside");
    const auto before = entries();
    const Outcome run = kestio(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.fragment), std::string::npos) << run.err;
    EXPECT_EQ(readFile(c.earlier), "earlier");
    EXPECT_EQ(entries(), before);
  }
  // With --force an earlier output is replaced.
  const Outcome forced = kestio({"to-nifti", path("scan"), path("out.nii"), "--force"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_NE(readFile("out.nii"), "earlier");
}

}  // namespace
}  // namespace kestio_nifti_test
