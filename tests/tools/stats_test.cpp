// kestio stats as a user runs it: each frame's region against the values the library reads.
#include "nifti_fixture.hpp"

namespace kestio_nifti_test {
namespace {

using kest::test::PrintTo;

// -------------------------------------------------------------------------------------------
// stats: the time-activity curve of a region, against the values the library reads.

TEST_F(KestioNifti, StatsGivesEachFramesRegion) {
  writeSet("scan");
  const SetContents set = readSet(path("scan"));
  const int dimX = set.dims[0], dimY = set.dims[1], planes = set.dims[2], frames = set.dims[3];
  // Selects every third voxel along each axis: with y = 0 and p = 0 it takes x = 0 and x = 3. A
  // region read one voxel off along a single axis therefore covers other voxels and gives another
  // result.
  const auto inMask = [](int x, int y, int p) { return (x + 2 * y + p) % 3 == 0; };
  {
    // dims[0] is the number of dimensions, so 3 makes this a single volume; the same mask then
    // applies to each frame of the set.
    std::int64_t dims[8] = {3, dimX, dimY, planes, 1, 1, 1, 1};
    const Nifti mask(nifti_make_new_nim(dims, DT_UINT8, 1));
    ASSERT_TRUE(mask);
    auto* voxels = static_cast<std::uint8_t*>(mask->data);
    for (int p = 0; p < planes; ++p) {
      for (int y = 0; y < dimY; ++y) {
        // x runs fastest, then rows, then planes, as NIfTI stores them. Voxels inside hold 7, not
        // 1, so the test also requires that a mask value other than 1 counts as inside.
        for (int x = 0; x < dimX; ++x) voxels[(p * dimY + y) * dimX + x] = inMask(x, y, p) ? 7 : 0;
      }
    }
    // Placed where to-nifti places the set's voxels.
    ASSERT_EQ(kestio({"to-nifti", path("scan"), path("placed.nii")}).status, 0);
    // The 0 reads the header without the voxel data; only the placement is needed here.
    const Nifti placed(nifti_image_read(path("placed.nii").c_str(), 0));
    ASSERT_TRUE(placed);
    mask->sform_code = placed->sform_code;
    mask->sto_xyz = placed->sto_xyz;
    // The 0 skips the check for an existing file. The name must be set before the write below,
    // which takes it from the image and compresses because of the .gz ending.
    ASSERT_EQ(nifti_set_filenames(mask.get(), path("mask.nii.gz").c_str(), 0, 1), 0);
    nifti_image_write(mask.get());
  }
  // The same region as --box 1:2,0:1,1:2, whose bounds are inclusive: 2 x 2 x 2 = 8 voxels. The
  // missing bounds are the set's own edges, y = 0 and plane 2. Of these 8, inMask keeps 3, so
  // MaskInBox tells an intersection from either option alone.
  const auto inBox = [](int x, int y, int p) { return x >= 1 && x <= 2 && y <= 1 && p >= 1; };
  const struct {
    const char* name;
    std::vector<std::string> options;
    std::function<bool(int, int, int)> inside;
  } cases[] = {{"Whole", {}, [](int, int, int) { return true; }},
               {"Box", {"--box", "1:2,0:1,1:2"}, inBox},
               {"Mask", {"--mask", path("mask.nii.gz")}, inMask},
               {"MaskInBox",
                {"--mask", path("mask.nii.gz"), "--box", "1:2,0:1,1:2"},
                [&](int x, int y, int p) { return inMask(x, y, p) && inBox(x, y, p); }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"stats", path("scan"), "--json"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Outcome run = kestio(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto out = nlohmann::json::parse(run.out);
    EXPECT_EQ(out["unit"], "Bq/cc");
    ASSERT_EQ(out["frames"].size(), static_cast<std::size_t>(frames));
    for (int f = 0; f < frames; ++f) {
      double sum = 0;
      // The infinities give way to the first voxel inside, so no voxel needs special treatment.
      // Each case's region holds at least one voxel, which the division by count relies on.
      float low = INFINITY, high = -INFINITY;
      int count = 0;
      for (int p = 0; p < planes; ++p) {
        for (int y = 0; y < dimY; ++y) {
          for (int x = 0; x < dimX; ++x) {
            if (!c.inside(x, y, p)) continue;
            // Frames are slowest, then planes, rows and x. In a 4 x 3 x 3 set, frame 1, plane 2,
            // row 1, x = 3 is ((1 * 3 + 2) * 3 + 1) * 4 + 3 = 67.
            const float v =
                set.real[static_cast<std::size_t>(((f * planes + p) * dimY + y) * dimX + x)];
            sum += v;
            low = std::min(low, v);
            high = std::max(high, v);
            ++count;
          }
        }
      }
      const auto& frame = out["frames"][f];
      EXPECT_EQ(frame["voxels"], count);
      // The mean of the calibrated values, which their floats round by half a float step.
      EXPECT_NEAR(frame["mean"].get<double>(), sum / count,
                  std::max(std::fabs(low), std::fabs(high)) * 0x1p-23);
      // The extremes are picked from the values, not computed, so they must match exactly, unlike
      // the mean.
      EXPECT_EQ(frame["min"].get<float>(), low);
      EXPECT_EQ(frame["max"].get<float>(), high);
      // The set keeps milliseconds and the report gives seconds: 60000 and 120000 become 60 and
      // 120, with the middle at 60 + 120 / 2 = 120.
      const double start = set.starts[f] / 1000.0, duration = set.durations[f] / 1000.0;
      EXPECT_EQ(frame["start_s"], start);
      EXPECT_EQ(frame["duration_s"], duration);
      EXPECT_EQ(frame["mid_s"], start + duration / 2);
    }
  }
  // The CSV: a heading and one line per frame.
  const Outcome csv = kestio({"stats", path("scan"), "--box", "0:0,0:0,0:0"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.out.substr(0, csv.out.find('\n')),
            "frame,start_s,duration_s,mid_s,mean,sd,min,max,voxels,volume_ml");
  // Frames count from 0, so this is the second line of values. Start and duration have three
  // decimals, the middle four.
  EXPECT_NE(csv.out.find("\n1,60.000,120.000,120.0000,"), std::string::npos) << csv.out;
}

TEST_F(KestioNifti, StatsRefusesARegionItCannotPlace) {
  writeSet("scan");
  // One column wider than the 4 of scan, so its image is a valid NIfTI file whose grid does not
  // fit.
  writeSet("other", {.dimX = 5});
  ASSERT_EQ(kestio({"to-nifti", path("other"), path("other.nii")}).status, 0);
  // As bounds are inclusive, 0:4 asks for five columns where the last index is 3.
  const struct {
    std::vector<std::string> options;
    const char* fragment;
  } cases[] = {
      {{"--box", "0:4,0:0,0:0"}, "--box: the x range 0:4 is not within 0:3"},
      {{"--box", "0:1,0:1"}, "--box takes X0:X1,Y0:Y1,P0:P1"},
      {{"--box", "1:0,0:0,0:0"}, "the x range 1:0 is reversed"},
      {{"--mask", path("other.nii")}, "not one volume of the set's 4 x 3 x 3"},
      {{"--mask", path("nowhere.nii")}, "nowhere.nii: missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fragment);
    std::vector<std::string> args{"stats", path("scan")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Outcome run = kestio(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.fragment), std::string::npos) << run.err;
    // A refusal leaves standard output empty, so a caller that pipes it gets no partial table.
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace kestio_nifti_test
