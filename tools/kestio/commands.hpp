// The subcommands of kestio, each given its parsed options; each returns the exit status.
#pragma once

#include <string>
#include <vector>

namespace kestio {

struct InfoOptions {
  std::vector<std::string> scans;
  bool json = false;
  bool planes = false;
};
int runInfo(const InfoOptions& options);

struct CheckOptions {
  std::vector<std::string> scans;
  bool json = false;
};
int runCheck(const CheckOptions& options);

struct DumpOptions {
  std::string scan;
  int plane = 0;
  int frame = 0;
  std::string as = "float";
};
int runDump(const DumpOptions& options);

struct MosaicOptions {
  std::string scan;
  int frame = 0;
  std::string frames;  // "A:B", empty for --frame alone
  std::string output;  // "-" for the standard output
  std::string window;  // "LOW:HIGH" or "P1:P2%", empty for the default
  std::string view;    // axial, coronal, sagittal or mip; empty for the set's own planes
  std::string map = "grey";
  int zoom = 1;
  bool noLabels = false;  // the tiles alone
  bool force = false;     // replace an existing PNG
};
int runMosaic(const MosaicOptions& options);

// How to-nifti compresses OUT.nii.gz: ISA-L's levels, 0 fastest to 3 smallest; 2 writes the
// demo study a little smaller than nibabel's default and within 15 % of zlib's level 6.
constexpr int kGzipLevelDefault = 2;
constexpr int kGzipLevelMax = 3;
struct GzipOptions {
  int level = kGzipLevelDefault;
  unsigned threads = 0;  // 0: one for every core the process may run on, at most 8
};

struct ToNiftiOptions {
  std::string scan;
  std::string output;  // OUT.nii or OUT.nii.gz; the sidecar is OUT.json
  bool asFloat = false;
  bool asInt16 = false;
  GzipOptions gzip;    // for OUT.nii.gz
  bool force = false;  // replace an existing image and sidecar
};
int runToNifti(const ToNiftiOptions& options);

struct FromNiftiOptions {
  std::string input;
  std::string scan;
  std::string sidecar;      // empty for none
  std::string unit;         // the set's unit (units.hpp: unitOfOption); empty to follow the sidecar
  bool force = false;       // replace an existing file set
  bool allowLarge = false;  // write a set far larger than the input
};
int runFromNifti(const FromNiftiOptions& options);

struct FromDicomOptions {
  std::vector<std::string> inputs;  // files and directories
  std::string scan;
  std::string series;     // the series UID, empty when the inputs hold one series
  std::string sidecar;    // a copy of SCAN.json elsewhere, empty for none
  bool activity = false;  // counts converted to Bq/mL by the series' scale factor
  bool force = false;
};
int runFromDicom(const FromDicomOptions& options);

struct ToBidsOptions {
  std::string scan;
  std::string root;                                      // the dataset's directory
  std::string subject, session, tracer, reconstruction;  // labels; all but the subject optional
  std::string meta;                                      // a JSON object of more keys, or empty
  bool force = false;                                    // replace an existing image and sidecar
};
int runToBids(const ToBidsOptions& options);

}  // namespace kestio
