// A phantom for kestio view's browser test, written through the library: a faint body with
// three markers, one towards the patient's left, one anterior and one superior, stored coronal
// and flipped (orientation code 4: x towards the left, y inferior, planes anterior), so that a
// viewer that ignored the set's orientation would put every marker on the wrong side. Each
// frame scales the values, so a time-activity curve rises; a noise term makes every voxel's
// value its own.
//
// Usage: view_phantom SCAN MASK.nii X Y P RADIUS_MM
// also writes MASK.nii: the voxels within RADIUS_MM of voxel (X, Y, P), on the set's grid and
// at its world placement (as to-nifti places it), for kestio stats --mask.
#include "kestIO.h"

#include <nifti2_io.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/orientation.hpp"

namespace {

constexpr int kDimX = 40, kDimY = 36, kPlanes = 30, kFrames = 4;
constexpr double kVoxel[] = {2.0, 2.5, 3.0};

// World millimetres of voxel (i, j, k) relative to the volume's centre, in R, A, S.
std::array<double, 3> world(const kestio::Affine& a, double i, double j, double k) {
  std::array<double, 3> mm{};
  for (int r = 0; r < 3; ++r) mm[r] = a.m[r][0] * i + a.m[r][1] * j + a.m[r][2] * k + a.m[r][3];
  return mm;
}

float valueAt(const std::array<double, 3>& d, int f, int i) {
  const auto near = [&d](double x, double y, double z, double r) {
    return (d[0] - x) * (d[0] - x) + (d[1] - y) * (d[1] - y) + (d[2] - z) * (d[2] - z) <= r * r;
  };
  double v = 0;
  if (d[0] * d[0] / 900 + d[1] * d[1] / 900 + d[2] * d[2] / 1600 <= 1) v = 5;  // the body
  if (near(-16, 0, 0, 5)) v = 100;  // towards the patient's left (x negative in RAS)
  if (near(0, 18, 0, 5)) v = 60;    // anterior
  if (near(0, 0, 24, 6)) v = 30;    // superior
  return static_cast<float>(v * (f + 1) + 0.001 * (i % 97));
}

bool writeMask(const std::string& name, const kestio::Affine& a, const int (&centre)[3],
               double radius) {
  const std::int64_t dims[8] = {3, kDimX, kDimY, kPlanes, 1, 1, 1, 1};
  nifti_image* nim = nifti_make_new_nim(dims, DT_UINT8, 1);
  if (nim == nullptr) return false;
  nim->dx = nim->pixdim[1] = kVoxel[0];
  nim->dy = nim->pixdim[2] = kVoxel[1];
  nim->dz = nim->pixdim[3] = kVoxel[2];
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) nim->sto_xyz.m[r][c] = a.m[r][c];
  }
  nim->sto_xyz.m[3][3] = 1;
  nim->qto_xyz = nim->sto_xyz;
  nim->sform_code = nim->qform_code = NIFTI_XFORM_SCANNER_ANAT;
  nifti_dmat44_to_quatern(nim->sto_xyz, &nim->quatern_b, &nim->quatern_c, &nim->quatern_d,
                          &nim->qoffset_x, &nim->qoffset_y, &nim->qoffset_z, nullptr, nullptr,
                          nullptr, &nim->qfac);
  const auto c = world(a, centre[0], centre[1], centre[2]);
  auto* voxels = static_cast<unsigned char*>(nim->data);
  for (int k = 0; k < kPlanes; ++k) {
    for (int j = 0; j < kDimY; ++j) {
      for (int i = 0; i < kDimX; ++i) {
        const auto w = world(a, i, j, k);
        const double d2 = (w[0] - c[0]) * (w[0] - c[0]) + (w[1] - c[1]) * (w[1] - c[1]) +
                          (w[2] - c[2]) * (w[2] - c[2]);
        voxels[(k * kDimY + j) * kDimX + i] = d2 <= radius * radius ? 1 : 0;
      }
    }
  }
  const bool ok = nifti_set_filenames(nim, name.c_str(), 0, 1) == 0;
  if (ok) nifti_image_write(nim);
  nifti_image_free(nim);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: view_phantom SCAN MASK.nii X Y P RADIUS_MM\n");
    return 2;
  }
  KEST_CONS* cons = KestConsigne(
      KEST_CONS_MODE, "w", KEST_CONS_TYPE, KESTim_FLOAT32, KEST_CONS_DIMX, kDimX, KEST_CONS_DIMY,
      kDimY, KEST_CONS_PLANE, kPlanes, KEST_CONS_FRAME, kFrames, KEST_CONS_VOXX, kVoxel[0],
      KEST_CONS_VOXY, kVoxel[1], KEST_CONS_VOXZ, kVoxel[2], KEST_CONS_CALIB, 3, KEST_CONS_END);
  KEST* kp = cons != nullptr ? KestOpen(argv[1], cons) : nullptr;
  if (kp == nullptr) return 1;
  // The origin at the volume's centre: world (0, 0, 0) is the middle of the body.
  kestio::record(*kp->ana_db, 4, {(kDimX + 1) / 2.0, (kDimY + 1) / 2.0, (kPlanes + 1) / 2.0});
  const kestio::Affine a = kestio::affineOf(*kp->ana_db);
  S_DATA* sd = kp->sdata;
  SetIsoHalf(sd, 6586.2F);
  std::vector<float> plane(kDimX * kDimY);
  for (int f = 0; f < kFrames; ++f) {
    SetTimeStart(sd, f, f == 0 ? 0 : 30000 * (1 << (f - 1)));
    SetTimeDura(sd, f, 30000 * (f == 0 ? 1 : (1 << (f - 1))));
    for (int k = 0; k < kPlanes; ++k) {
      for (int i = 0; i < kDimX * kDimY; ++i) {
        plane[i] = valueAt(world(a, i % kDimX, i / kDimX, k), f, i + k);
      }
      if (KestWrite(plane.data(), k, f, kp) != kDimX * kDimY) return 1;
    }
  }
  if (KestClose(kp) != 0) return 1;
  const int centre[3] = {std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5])};
  return writeMask(argv[2], a, centre, std::atof(argv[6])) ? 0 : 1;
}
