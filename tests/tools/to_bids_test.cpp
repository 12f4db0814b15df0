// kestio to-bids as a user runs it: a dataset the official validator passes, and refusals
// that write nothing.
#include <fstream>
#include <iterator>
#include <string>

#include "bids_validator.hpp"
#include "nifti_fixture.hpp"

namespace kestio_nifti_test {
namespace {

using kest::test::PrintTo;

// -------------------------------------------------------------------------------------------
// to-bids: a dataset that the official validator passes, and refusals that write nothing.

// What BIDS-PET requires beyond what a file set knows (its device, unit and frame times):
// examples/meta.json, the file the README shows.
std::string petMeta() {
  // Stream buffer iterators copy the bytes as they are, whitespace included. A file that cannot be
  // opened gives an empty string, on which json::parse throws.
  std::ifstream in(KESTIO_META_JSON);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(KestioNifti, ToBidsWritesADatasetTheValidatorPasses) {
  writeSet("scan", {.dimX = 16, .dimY = 16, .planes = 4});
  writeFile("meta.json", petMeta());
  const Outcome run = kestio({"to-bids", path("scan"), path("ds"), "--sub", "01", "--ses", "base",
                              "--trc", "FDG", "--rec", "OSEM", "--meta", path("meta.json")});
  ASSERT_EQ(run.status, 0) << run.err;
  // The session adds a directory level and is repeated in the file name, where the labels follow
  // in the order sub, ses, trc, rec.
  const std::string stem = "ds/sub-01/ses-base/pet/sub-01_ses-base_trc-FDG_rec-OSEM_pet";
  // rfind with position 0 tests only the start of the output, so further lines may follow. The
  // last 2 is the number of frames.
  EXPECT_EQ(run.out.rfind(path(stem + ".nii.gz") + ": 16 x 16 x 4 x 2, float32", 0), 0U) << run.out;
  const Nifti nim(nifti_image_read(path(stem + ".nii.gz").c_str(), 0));
  EXPECT_TRUE(nim);
  auto sidecar = nlohmann::json::parse(readFile(stem + ".json"));
  EXPECT_EQ(sidecar["ManufacturersModelName"], "PET scanner 7");  // the set's own
  EXPECT_EQ(sidecar["Units"], "Bq/mL");
  EXPECT_EQ(sidecar["FrameTimesStart"], nlohmann::json({0.0, 60.0}));
  const auto meta = nlohmann::json::parse(petMeta());
  // Each key given with --meta must arrive unchanged, while the sidecar may hold more. The sidecar
  // is not const because operator[] then yields null for a missing key, which fails the comparison
  // under that key's name.
  for (const auto& item : meta.items()) {
    EXPECT_EQ(sidecar[item.key()], item.value()) << item.key();
  }
  const auto description = nlohmann::json::parse(readFile("ds/dataset_description.json"));
  EXPECT_EQ(description["Name"], "scan");
  EXPECT_TRUE(description.contains("BIDSVersion"));

  expectValidDataset(path("ds"), dir_);
}

TEST_F(KestioNifti, ToBidsRefusesWhatBidsCannotTake) {
  writeSet("scan");
  writeFile("meta.json", petMeta());
  // A complete meta file in all but its unit, so the refusal can only come from the disagreement
  // with the set, not from a missing key.
  auto clash = nlohmann::json::parse(petMeta());
  clash["Units"] = "kBq/mL";
  writeFile("clash.json", clash.dump());
  // This dataset has to succeed first: the ThereAlready case repeats the same command and must run
  // into its image.
  ASSERT_EQ(
      kestio({"to-bids", path("scan"), path("old"), "--sub", "01", "--meta", path("meta.json")})
          .status,
      0);
  // The label ../x would become part of a path, so it has to be refused before any directory is
  // made from it.
  const struct {
    const char* name;
    std::vector<std::string> args;  // after SCAN
    const char* fragment;
  } cases[] = {
      {"NoMeta",
       {path("ds"), "--sub", "01"},
       "BIDS-PET requires what neither the file set nor a --meta file gives: Manufacturer, "
       "TracerName, TracerRadionuclide,"},
      {"LabelThatLeavesTheDataset",
       {path("ds"), "--sub", "../x", "--meta", path("meta.json")},
       "--sub ../x: a BIDS label is letters and digits only"},
      {"MetaAgainstTheSet",
       {path("ds"), "--sub", "01", "--meta", path("clash.json")},
       "clash.json: Units is \"kBq/mL\", but the file set has \"Bq/mL\""},
      {"ThereAlready",
       {path("old"), "--sub", "01", "--meta", path("meta.json")},
       "sub-01_pet.nii.gz is there already (--force replaces it)"},
  };
  // Taken once all inputs are written, so whatever a refused run adds shows up as a difference; ds
  // does not exist yet and must not appear.
  const auto before = entries();
  // entriesOf lists a single level, so the directory that holds the old image is compared
  // separately. Names are compared, not contents.
  const auto dataset = kest::test::entriesOf(path("old/sub-01/pet"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"to-bids", path("scan")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome run = kestio(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.fragment), std::string::npos) << run.err;
    EXPECT_EQ(entries(), before);
    EXPECT_EQ(kest::test::entriesOf(path("old/sub-01/pet")), dataset);
  }
}

// A dataset's description that is there already is the dataset's: left as it is.
TEST_F(KestioNifti, ToBidsLeavesAnExistingDescription) {
  writeSet("scan");
  writeFile("meta.json", petMeta());
  // An existing dataset directory is no reason to refuse: sub-02 is added without --force.
  std::filesystem::create_directory(path("ds"));
  // The name differs from the "scan" that to-bids writes for this set, so a replaced file would
  // show.
  writeFile("ds/dataset_description.json", R"({"Name": "ours", "BIDSVersion": "1.8.0"})");
  const Outcome run =
      kestio({"to-bids", path("scan"), path("ds"), "--sub", "02", "--meta", path("meta.json")});
  ASSERT_EQ(run.status, 0) << run.err;
  // Compared as text, not as parsed JSON, so even writing the same keys again with other spacing
  // or order would fail.
  EXPECT_EQ(readFile("ds/dataset_description.json"), R"({"Name": "ours", "BIDSVersion": "1.8.0"})");
  // The summary must not name the description either, since this run did not write it.
  EXPECT_EQ(run.out.find("dataset_description.json"), std::string::npos) << run.out;
}
}  // namespace
}  // namespace kestio_nifti_test
