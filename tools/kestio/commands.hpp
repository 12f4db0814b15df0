// The subcommands of kestio, each given its parsed options; each returns the exit status.
#pragma once

#include <string>
#include <vector>

namespace kestio {

struct InfoOptions {
  std::string scan;
  bool json = false;
  bool planes = false;
};
int runInfo(const InfoOptions& options);

struct CheckOptions {
  std::string scan;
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
  std::string output;
  std::string window;  // "MIN:MAX", empty for the frame's own range
};
int runMosaic(const MosaicOptions& options);

struct ToNiftiOptions {
  std::string scan;
  std::string output;  // OUT.nii or OUT.nii.gz; the sidecar is OUT.json
  bool asFloat = false;
};
int runToNifti(const ToNiftiOptions& options);

struct FromNiftiOptions {
  std::string input;
  std::string scan;
  std::string sidecar;  // empty for none
  std::string unit;     // Bq/cc, nCi/ml or none; empty to take the sidecar's Units
};
int runFromNifti(const FromNiftiOptions& options);

struct FromDicomOptions {
  std::vector<std::string> inputs;  // files and directories
  std::string scan;
  std::string series;   // the series UID, empty when the inputs hold one series
  std::string sidecar;  // empty for none
  bool force = false;
};
int runFromDicom(const FromDicomOptions& options);

}  // namespace kestio
