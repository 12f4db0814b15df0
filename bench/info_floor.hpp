// The info file's text the way the library wrote and read it before its numbers went through
// std::to_chars and std::from_chars: fprintf with the file's formats, fgets and strtol/strtof
// per item. The measure for KestClose's info writing and read-open's parsing.
#pragma once

#include "kestIO.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace kest::bench::info_floor {

// The reader depends on this layout: one line of items per frame, no space inside an item and
// three after it. A change to these formats has to be matched in read.
inline void write(S_DATA* sd, std::FILE* fp) {
  (void)std::fputs("##KestInfo\n#Frames Planes\n", fp);
  (void)std::fprintf(fp, "%d %d\n#Device\n%s\n", sd->frames, sd->planes, sd->device);
  (void)std::fputs("#Start time(ms)       Duration Time(ms)\n", fp);
  for (int f = 0; f < sd->frames; ++f) {
    (void)std::fprintf(fp, "%d    %d\n", GetTimeStart(sd, f), GetTimeDura(sd, f));
  }
  (void)std::fprintf(fp, "#Halflife(s)  Decay\n%f    %f\n", static_cast<double>(GetIsoHalf(sd)),
                     static_cast<double>(GetIsoDecay(sd)));
  (void)std::fputs("#Calibration (Bq/cc)\n", fp);
  for (int f = 0; f < sd->frames; ++f) {
    (void)std::fprintf(fp, "#Fr.%d\n", f + 1);
    for (int p = 0; p < sd->planes; ++p) {
      (void)std::fprintf(fp, "%d(%1.5e*%1.5e)   ", p + 1, static_cast<double>(GetCalib(sd, p, f)),
                         static_cast<double>(GetOffset(sd, p, f)));
    }
    (void)std::fputc('\n', fp);
  }
  (void)std::fputs("#MinMax\n", fp);
  for (int f = 0; f < sd->frames; ++f) {
    (void)std::fprintf(fp, "#Fr.%d\n", f + 1);
    for (int p = 0; p < sd->planes; ++p) {
      (void)std::fprintf(fp, "%d(%d*%d)   ", p + 1, GetMinPl(sd, p, f), GetMaxPl(sd, p, f));
    }
    (void)std::fputc('\n', fp);
  }
  (void)std::fputs("##EndKestInfo\n", fp);
}

// The file as the writer above lays it out, its sections in that order; false when it is not.
inline bool read(S_DATA* sd, std::FILE* fp) {
  // All planes of a frame share one line, so the buffer must hold the longest such line; fgets
  // would return a longer one in pieces.
  std::vector<char> line(1 << 20);
  const auto next = [&] { return std::fgets(line.data(), static_cast<int>(line.size()), fp); };
  // Walks one per-plane section for both calibration and ranges. The store callback takes the text
  // position by reference, parses the two numbers after the parenthesis and leaves the position
  // behind the last one it read.
  const auto items = [&](auto store) {
    for (int f = 0; f < sd->frames; ++f) {
      // The first call reads the #Fr. heading, the second overwrites it with the frame's items.
      if (next() == nullptr || next() == nullptr) return false;
      char* at = line.data();
      for (int p = 0; p < sd->planes; ++p) {
        char* end = nullptr;
        (void)std::strtol(at, &end, 10);
        // The plane label must be a number followed by a parenthesis, but its value is not
        // compared with p; order alone decides the plane.
        if (end == at || *end != '(') return false;
        at = end + 1;
        if (!store(p, f, at)) return false;
        at = std::strchr(at, ' ');
        if (at == nullptr) return false;
        // In "1(5*9)   2(3*4)   " the search stops at the first space after ")", and three steps
        // on is the 2. After the last item this lands on the newline.
        at += 3;
      }
    }
    return true;
  };
  // The counts line is skipped, so sd must already have its frames and planes set and be allocated
  // to match the file.
  for (int k = 0; k < 4; ++k) next();  // ##KestInfo, #Frames Planes, counts, #Device
  if (next() == nullptr) return false;
  (void)std::snprintf(sd->device, sizeof sd->device, "%.*s",
                      static_cast<int>(std::strcspn(line.data(), " \n")), line.data());
  next();  // #Start
  for (int f = 0; f < sd->frames; ++f) {
    if (next() == nullptr) return false;
    char* end = nullptr;
    const long start = std::strtol(line.data(), &end, 10);
    SetTimeStart(sd, f, static_cast<int>(start));
    // The first strtol leaves end just after the start time, and the second skips the blanks
    // between the two numbers.
    SetTimeDura(sd, f, static_cast<int>(std::strtol(end, nullptr, 10)));
  }
  next();  // #Halflife
  if (next() == nullptr) return false;
  char* end = nullptr;
  SetIsoHalf(sd, std::strtof(line.data(), &end));
  SetIsoDecay(sd, std::strtof(end, nullptr));
  next();  // #Calibration
  // The unit is set here as a constant, not parsed from the section's heading.
  sd->calib_unit = 3;
  const bool calibrated = items([&](int p, int f, char*& at) {
    char* stop = nullptr;
    SetCalib(sd, p, f, std::strtof(at, &stop));
    if (stop == at || *stop != '*') return false;
    at = stop + 1;
    SetOffset(sd, p, f, std::strtof(at, &stop));
    at = stop;
    return true;
  });
  next();  // #MinMax
  // Runs even if the calibration failed; both results are tested at the end, so a false return can
  // leave sd partly filled.
  const bool ranged = items([&](int p, int f, char*& at) {
    char* stop = nullptr;
    SetMinPl(sd, p, f, static_cast<int>(std::strtol(at, &stop, 10)));
    if (stop == at || *stop != '*') return false;
    at = stop + 1;
    SetMaxPl(sd, p, f, static_cast<int>(std::strtol(at, &stop, 10)));
    at = stop;
    return true;
  });
  // The closing line is read only when both sections parsed, and just its first five characters
  // are compared.
  return calibrated && ranged && next() != nullptr && std::strncmp(line.data(), "##End", 5) == 0;
}

}  // namespace kest::bench::info_floor
