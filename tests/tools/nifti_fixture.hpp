// What the tests of the NIfTI subcommands (to-nifti, from-nifti, to-bids, stats) share: a
// directory of their own, sets written through the library and read back, the tool run as a
// user runs it, and refusals that leave nothing behind.
#pragma once

#include "kestIO.h"

#include <nifti2_io.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/case_name.hpp"
#include "support/file_set.hpp"
#include "support/file_size_limit.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace kestio_nifti_test {

using kest::test::PrintTo;

using kest::test::Outcome;

struct NiftiFree {
  void operator()(nifti_image* nim) const noexcept { nifti_image_free(nim); }
};
using Nifti = std::unique_ptr<nifti_image, NiftiFree>;

// Value i of plane p, frame f: both signs, and planes of different ranges.
inline float written(int p, int f, int i) {
  return (100.0F * static_cast<float>(p + 1) + 30.0F * static_cast<float>(f)) *
         std::sin(0.7F * static_cast<float>(i) + static_cast<float>(p));
}

// The file set a test writes from floats.
struct SetSpec {
  int dimX = 4, dimY = 3, planes = 3, frames = 2;
  int calibUnit = 3;  // Bq/cc
  const char* device = "PET scanner 7";
  bool timing = true;    // frames at 0 s and 60 s, of 60 s and 120 s
  bool halfLife = true;  // 6586.2 s
  std::function<float(int p, int f, int i)> value = written;  // value i of plane p, frame f
};

constexpr float kVoxel[4] = {2.0F, 2.5F, 3.375F, 1.5F};

// A file set as the library reads it back.
struct SetContents {
  int dims[4] = {};
  float voxel[4] = {};
  int calibUnit = -1;
  std::string device;
  bool halfLifeStated = false;
  float halfLife = 0;
  std::vector<int> starts, durations;
  std::vector<float> real;    // every value, plane after plane, as KESTim_FLOAT32 reads it
  std::vector<float> factor;  // each plane's factor in the info file
};

// The image on the common scale, as KESTim_INT16_COMMON reads it.
struct CommonScale {
  float scale = 0, offset = 0;
  std::vector<std::int16_t> values;
};

inline KEST* openSet(const std::string& base, int type) {
  return KestOpen(base.c_str(),
                  KestConsigne(KEST_CONS_MODE, "r", KEST_CONS_TYPE, type, KEST_CONS_END));
}

// A value written from floats comes back within one step of its plane's factor, and the factor
// itself carries the six significant digits of the info file: at most 32767 × 5e-6 steps more.
// The last term is float rounding.
inline double quantum(float factor, double value) {
  return std::fabs(factor) * (1.0 + 32767 * 5e-6) + std::fabs(value) * 1e-6;
}

class KestioNifti : public kest::test::TempDirTest {
 protected:
  Outcome kestio(std::vector<std::string> args) const {
    args.insert(args.begin(), KESTIO_TOOL);
    return kest::test::runProgram(std::move(args), dir_);
  }

  void writeSet(const std::string& name, const SetSpec& s = {}) {
    KEST_CONS* cons = KestConsigne(
        KEST_CONS_MODE, "w", KEST_CONS_TYPE, KESTim_FLOAT32, KEST_CONS_DIMX, s.dimX, KEST_CONS_DIMY,
        s.dimY, KEST_CONS_PLANE, s.planes, KEST_CONS_FRAME, s.frames, KEST_CONS_VOXX,
        double{kVoxel[0]}, KEST_CONS_VOXY, double{kVoxel[1]}, KEST_CONS_VOXZ, double{kVoxel[2]},
        KEST_CONS_VOXT, double{kVoxel[3]}, KEST_CONS_CALIB, s.calibUnit, KEST_CONS_END);
    ASSERT_NE(cons, nullptr);
    KEST* kp = KestOpen(path(name).c_str(), cons);
    ASSERT_NE(kp, nullptr);
    std::snprintf(kp->sdata->device, sizeof kp->sdata->device, "%s", s.device);
    if (s.halfLife) SetIsoHalf(kp->sdata, 6586.2F);
    for (int f = 0; s.timing && f < s.frames; ++f) {
      SetTimeStart(kp->sdata, f, 60000 * f);
      SetTimeDura(kp->sdata, f, 60000 * (f + 1));
    }
    std::vector<float> plane(static_cast<std::size_t>(s.dimX * s.dimY));
    for (int f = 0; f < s.frames; ++f) {
      for (int p = 0; p < s.planes; ++p) {
        for (std::size_t i = 0; i < plane.size(); ++i)
          plane[i] = s.value(p, f, static_cast<int>(i));
        ASSERT_EQ(KestWrite(plane.data(), p, f, kp), s.dimX * s.dimY);
      }
    }
    ASSERT_EQ(KestClose(kp), 0);
  }

  static SetContents readSet(const std::string& base) {
    SetContents s;
    kest::test::Handle stored(openSet(base, KESTim_INT16_STORED));
    kest::test::Handle floats(openSet(base, KESTim_FLOAT32));
    EXPECT_TRUE(stored && floats) << base;
    if (!stored || !floats) return s;
    const auto& dime = stored->ana_db->dime;
    S_DATA* sd = stored->sdata;
    for (int i = 0; i < 4; ++i) {
      s.dims[i] = dime.dim[i + 1];
      s.voxel[i] = dime.pixdim[i + 1];
    }
    s.calibUnit = sd->calib_unit;
    s.device = sd->device;
    s.halfLifeStated = sd->iso_flag != 0;
    s.halfLife = GetIsoHalf(sd);
    const auto count = static_cast<std::size_t>(s.dims[0] * s.dims[1]);
    std::vector<float> plane(count);
    for (int f = 0; f < s.dims[3]; ++f) {
      s.starts.push_back(GetTimeStart(sd, f));
      s.durations.push_back(GetTimeDura(sd, f));
      for (int p = 0; p < s.dims[2]; ++p) {
        s.factor.push_back(GetCalib(sd, p, f));
        EXPECT_EQ(KestRead(plane.data(), p, f, floats.get()), static_cast<int>(count));
        s.real.insert(s.real.end(), plane.begin(), plane.end());
      }
    }
    return s;
  }

  static CommonScale readCommon(const std::string& base) {
    CommonScale c;
    kest::test::Handle kp(openSet(base, KESTim_INT16_COMMON));
    EXPECT_TRUE(kp);
    if (!kp) return c;
    c.scale = kp->consign->common_scale;
    c.offset = kp->consign->common_offset;
    const auto& dim = kp->ana_db->dime.dim;
    std::vector<std::int16_t> plane(static_cast<std::size_t>(dim[1] * dim[2]));
    for (int f = 0; f < dim[4]; ++f) {
      for (int p = 0; p < dim[3]; ++p) {
        EXPECT_EQ(KestRead(plane.data(), p, f, kp.get()), static_cast<int>(plane.size()));
        c.values.insert(c.values.end(), plane.begin(), plane.end());
      }
    }
    return c;
  }

  // The values of a NIfTI image as its own library reads them, before any scaling.
  static std::vector<double> dataOf(const nifti_image& nim) {
    std::vector<double> out(static_cast<std::size_t>(nim.nvox));
    for (std::size_t i = 0; i < out.size(); ++i) {
      switch (nim.datatype) {
        case DT_INT16: out[i] = static_cast<const std::int16_t*>(nim.data)[i]; break;
        case DT_FLOAT32: out[i] = static_cast<const float*>(nim.data)[i]; break;
        default: ADD_FAILURE() << "datatype " << nim.datatype; return out;
      }
    }
    return out;
  }

  // The names in the test's directory besides the outputs of the programs it ran.
  std::set<std::string> entries() const {
    auto names = kest::test::entriesOf(dir_);
    names.erase("stdout");
    names.erase("stderr");
    return names;
  }
};

// -------------------------------------------------------------------------------------------
// Refusals: exit status 2, one line saying why, and nothing written.

enum class Input {
  Good,
  FiveDimensions,
  Complex,
  Truncated,
  NotNifti,
  NoDimensions,  // dim[0] = 0
  BeyondFloat,   // a float64 value of 1e300
};

struct RefusalCase {
  const char* name;
  Input input;                    // what in.nii holds
  const char* sidecar;            // the text of in.json, or null for none
  std::vector<std::string> args;  // NII, JSON, SCAN, SHORT, NEW and OUT stand for paths
  const char* fragment;           // in the message
};

class KestioRefusal : public KestioNifti, public testing::WithParamInterface<RefusalCase> {
 protected:
  void writeInput(Input input) {
    std::int64_t dims[8] = {4, 4, 3, 3, 2, 1, 1, 1};
    int datatype = DT_FLOAT32;
    if (input == Input::FiveDimensions) {
      dims[0] = 5;
      dims[5] = 2;
    }
    if (input == Input::Complex) datatype = DT_COMPLEX64;
    if (input == Input::BeyondFloat) datatype = DT_FLOAT64;
    if (input == Input::NotNifti) {
      writeFile("in.nii", std::string(400, 'x'));
      return;
    }
    const Nifti nim(nifti_make_new_nim(dims, datatype, 1));
    ASSERT_TRUE(nim);
    ASSERT_EQ(nifti_set_filenames(nim.get(), path("in.nii").c_str(), 0, 1), 0);
    if (input == Input::BeyondFloat) static_cast<double*>(nim->data)[40] = 1e300;
    nifti_image_write(nim.get());
    if (input == Input::Truncated) std::filesystem::resize_file(path("in.nii"), 352 + 4 * 12 * 4);
    if (input == Input::NoDimensions) {
      std::string bytes = readFile("in.nii");
      bytes[40] = bytes[41] = 0;  // dim[0], in the machine's order as written
      writeFile("in.nii", bytes);
    }
  }

  // The case's command run on its inputs: it exits 2 with the fragment and writes nothing.
  void expectRefusal(const RefusalCase& c) {
    writeSet("scan");
    writeSet("short");
    std::filesystem::resize_file(path("short.kimg"), 2 * 12 * 5);  // the sixth plane is missing
    writeInput(c.input);
    if (c.sidecar != nullptr) writeFile("in.json", c.sidecar);
    const std::map<std::string, std::string> files{{"NII", "in.nii"}, {"JSON", "in.json"},
                                                   {"SCAN", "scan"},  {"SHORT", "short"},
                                                   {"NEW", "new"},    {"OUT", "out.nii"}};
    std::vector<std::string> args = c.args;
    for (auto& a : args) {
      if (const auto it = files.find(a); it != files.end()) a = path(it->second);
    }
    const auto before = entries();
    const Outcome run = kestio(args);
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.fragment), std::string::npos) << run.err;
    EXPECT_EQ(entries(), before);
  }
};

inline const std::vector<std::string> kImport{"from-nifti", "NII", "NEW"};
inline const std::vector<std::string> kImportWithSidecar{"from-nifti", "NII", "NEW", "--sidecar",
                                                         "JSON"};

// Debian's python3 first: one earlier on PATH (a version manager's) may lack Debian's packages.
inline std::optional<std::string> pythonWithNibabel(const std::filesystem::path& dir) {
  for (const char* python : {"/usr/bin/python3", "python3"}) {
    if (python[0] == '/' && access(python, X_OK) != 0) continue;
    if (kest::test::runProgram({python, "-c", "import nibabel"}, dir).status == 0) return python;
  }
  return std::nullopt;
}

constexpr char kNibabelScript[] = R"(import json, sys
import nibabel
import numpy
image = nibabel.load(sys.argv[1])
print(json.dumps({
    "shape": list(image.shape),
    "zooms": [float(z) for z in image.header.get_zooms()],
    "units": list(image.header.get_xyzt_units()),
    "values": [float(v) for v in numpy.asarray(image.dataobj).ravel(order="F")],
}))
)";

}  // namespace kestio_nifti_test
