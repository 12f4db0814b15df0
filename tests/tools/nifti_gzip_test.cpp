// to-nifti's OUT.nii.gz, compressed in members on several threads: it holds the very bytes of
// OUT.nii, the same file whatever the thread count, and every reader takes it whole.
#include "kestIO.h"

#include <nifti2_io.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/case_name.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace {

using kest::test::Outcome;
using kest::test::PrintTo;

std::string contents(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The bytes of every gzip member one after the other, and how many members there were; nothing
// when the stream is damaged or has trailing bytes that are no member.
struct Inflated {
  std::string bytes;
  int members = 0;
};

std::optional<Inflated> inflateMembers(const std::string& gz) {
  Inflated out;
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  std::vector<char> chunk(1 << 16);
  int result = Z_OK;
  while (z.avail_in > 0) {
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(chunk.size());
    result = inflate(&z, Z_NO_FLUSH);
    out.bytes.append(chunk.data(), chunk.size() - z.avail_out);
    if (result == Z_STREAM_END) {
      ++out.members;
      result = inflateReset(&z);
    }
    if (result != Z_OK) break;
  }
  const bool whole = result == Z_OK && z.avail_in == 0 && out.members > 0;
  (void)inflateEnd(&z);
  return whole ? std::optional(out) : std::nullopt;
}

struct NiftiFree {
  void operator()(nifti_image* nim) const noexcept { nifti_image_free(nim); }
};
using Nifti = std::unique_ptr<nifti_image, NiftiFree>;

class KestioGzip : public kest::test::TempDirTest {
 protected:
  Outcome kestio(std::vector<std::string> args) const {
    args.insert(args.begin(), KESTIO_TOOL);
    return kest::test::runProgram(std::move(args), dir_);
  }

  // 3 MB of stored values, so that the image takes several members: smooth hills with a
  // fine ripple, which compress as a scanner's planes do.
  void SetUp() override {
    TempDirTest::SetUp();
    constexpr int kDim = 128, kPlanes = 48, kFrames = 2;
    KEST_CONS* cons = KestConsigne(KEST_CONS_MODE, "w", KEST_CONS_TYPE, KESTim_INT16_STORED,
                                   KEST_CONS_DIMX, kDim, KEST_CONS_DIMY, kDim, KEST_CONS_PLANE,
                                   kPlanes, KEST_CONS_FRAME, kFrames, KEST_CONS_END);
    ASSERT_NE(cons, nullptr);
    KEST* kp = KestOpen(path("scan").c_str(), cons);
    ASSERT_NE(kp, nullptr);
    std::vector<std::int16_t> plane(kDim * kDim);
    for (int f = 0; f < kFrames; ++f) {
      for (int p = 0; p < kPlanes; ++p) {
        for (int i = 0; i < kDim * kDim; ++i) {
          const int x = i % kDim - 64, y = i / kDim - 64 + p;
          plane[static_cast<std::size_t>(i)] =
              static_cast<std::int16_t>((8000 - x * x - y * y) * (f + 1) + (i * 7919 + p) % 61);
        }
        ASSERT_EQ(KestWrite(plane.data(), p, f, kp), kDim * kDim);
      }
    }
    ASSERT_EQ(KestClose(kp), 0);
    const Outcome plain = kestio({"to-nifti", path("scan"), path("plain.nii")});
    ASSERT_EQ(plain.status, 0) << plain.err;
  }

  // OUT.nii.gz with these options; its bytes, or an empty string after a failure.
  std::string gzipped(const std::string& name, const std::vector<std::string>& options) const {
    std::vector<std::string> args{"to-nifti", path("scan"), path(name)};
    args.insert(args.end(), options.begin(), options.end());
    const Outcome run = kestio(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return contents(path(name));
  }
};

struct GzipCase {
  const char* name;
  const char* level;    // null: the default
  const char* threads;  // null: the default
};

class KestioGzipOptions : public KestioGzip, public testing::WithParamInterface<GzipCase> {
 protected:
  static std::vector<std::string> options(const char* threads) {
    std::vector<std::string> out;
    if (GetParam().level != nullptr) out.insert(out.end(), {"--level", GetParam().level});
    if (threads != nullptr) out.insert(out.end(), {"--threads", threads});
    return out;
  }
};

// OUT.nii goes through the NIfTI library as it always did: its bytes are what the compressed
// image must hold, and what a single thread writes is what many write.
TEST_P(KestioGzipOptions, HoldsThePlainImageInMembers) {
  const std::string gz = gzipped("out.nii.gz", options(GetParam().threads));
  const auto inflated = inflateMembers(gz);
  ASSERT_TRUE(inflated);
  EXPECT_GT(inflated->members, 1);
  EXPECT_TRUE(inflated->bytes == contents(path("plain.nii"))) << "the voxels or header differ";
  EXPECT_EQ(kest::test::runProgram({"gzip", "-t", path("out.nii.gz")}, dir_).status, 0);
  EXPECT_TRUE(gzipped("alone.nii.gz", options("1")) == gz) << "the thread count changed the file";
}

INSTANTIATE_TEST_SUITE_P(ToNifti, KestioGzipOptions,
                         testing::Values(GzipCase{"Default", nullptr, nullptr},
                                         GzipCase{"FourThreads", nullptr, "4"},
                                         GzipCase{"Fastest", "0", "3"},
                                         GzipCase{"Smallest", "3", "2"}),
                         kest::test::caseName);

// The NIfTI library (nifti_tool's) and nibabel read past the first member.
TEST_F(KestioGzip, ReadersTakeEveryMember) {
  ASSERT_FALSE(gzipped("out.nii.gz", {"--threads", "3"}).empty());
  const Nifti plain(nifti_image_read(path("plain.nii").c_str(), 1));
  const Nifti gz(nifti_image_read(path("out.nii.gz").c_str(), 1));
  ASSERT_TRUE(plain && gz);
  ASSERT_EQ(gz->nvox * static_cast<std::size_t>(gz->nbyper),
            plain->nvox * static_cast<std::size_t>(plain->nbyper));
  EXPECT_EQ(std::memcmp(gz->data, plain->data, plain->nvox * plain->nbyper), 0);

  if (kest::test::runProgram({"nifti_tool", "-ver"}, dir_).status == 0) {
    const Outcome run = kest::test::runProgram(
        {"nifti_tool", "-check_hdr", "-check_nim", "-infiles", path("out.nii.gz")}, dir_);
    EXPECT_NE(run.out.find("nifti_image IS GOOD"), std::string::npos) << run.out << run.err;
  }
  for (const char* python : {"/usr/bin/python3", "python3"}) {
    if (python[0] == '/' && access(python, X_OK) != 0) continue;
    if (kest::test::runProgram({python, "-c", "import nibabel"}, dir_).status != 0) continue;
    const Outcome run = kest::test::runProgram(
        {python, "-c",
         "import sys, nibabel, numpy\n"
         "a, b = (numpy.asarray(nibabel.load(n).dataobj.get_unscaled()) for n in sys.argv[1:])\n"
         "print(a.shape == b.shape and bool((a == b).all()))",
         path("out.nii.gz"), path("plain.nii")},
        dir_);
    EXPECT_EQ(run.out, "True\n") << run.err;
    return;
  }
  GTEST_SKIP() << "no python3 with nibabel (Debian: python3-nibabel)";
}

TEST_F(KestioGzip, RefusesLevelsBeyondTheLibrarys) {
  for (const char* level : {"4", "-1"}) {
    const Outcome run = kestio({"to-nifti", path("scan"), path("out.nii.gz"), "--level", level});
    EXPECT_EQ(run.status, 2) << level;
    EXPECT_FALSE(std::filesystem::exists(path("out.nii.gz"))) << level;
  }
}

}  // namespace
