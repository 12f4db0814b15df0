// kestio check: the file set as a whole, every problem named on its own line.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <vector>

#include "commands.hpp"
#include "common/input.hpp"
#include "scan.hpp"
#include "stored_range.hpp"
#include "subcommand.hpp"

namespace kestio {
namespace {

struct FileCloser {
  void operator()(std::FILE* fp) const noexcept { (void)std::fclose(fp); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

struct RecordFree {
  void operator()(S_DATA* sd) const noexcept { std::free(sd); }
};
using Record = std::unique_ptr<S_DATA, RecordFree>;

// The buffer check reads each plane into, on a page of its own. The kernel's copy out of the page
// cache is most of what check does, then the min/max loop reads the plane back from the
// processor's cache: one buffer, used again for every plane, keeps the two in the cache best.
// kestio check of a warm 419 MB set of 512 x 512 planes took 22.7-23.1 ms reading into one
// buffer, 23.4-24.4 into two taken in turn, 24.1-24.9 into eight; a 250 MB set of 256 x 256
// planes 16.3-17.7, 16.4-17.6 and 17.4-19.0 ms.
class PlaneBuffer {
 public:
  explicit PlaneBuffer(std::size_t values)
      : block_(static_cast<std::int16_t*>(std::aligned_alloc(kPage, bytes(values)))) {
    if (!block_) throw std::bad_alloc();
  }

  std::int16_t* get() noexcept { return block_.get(); }

 private:
  static constexpr std::size_t kPage = 4096;
  struct Free {
    void operator()(std::int16_t* block) const noexcept { std::free(block); }
  };
  // A whole number of pages, as aligned_alloc asks, and at least one.
  static std::size_t bytes(std::size_t values) noexcept {
    return std::max<std::size_t>((values * sizeof(std::int16_t) + kPage - 1) / kPage, 1) * kPage;
  }

  std::unique_ptr<std::int16_t[], Free> block_;
};

struct Problem {
  const char* kind;  // a stable word for scripts
  std::string message;
};

struct Findings {
  std::vector<Problem> problems;
  std::vector<std::string> notChecked;
  void add(const char* kind, std::string message) {
    problems.push_back({kind, std::move(message)});
  }
};

std::string where(int p, int f) {
  return "plane " + std::to_string(p) + " of frame " + std::to_string(f);
}

// The file opened for reading, or null with the reason among the findings.
File openPresent(const std::string& name, Findings& out) {
  std::error_code error;
  const auto status = std::filesystem::status(name, error);
  if (!std::filesystem::exists(status)) {
    out.add("missing", name + ": missing");
    return nullptr;
  }
  if (!std::filesystem::is_regular_file(status)) {
    out.add("unreadable", name + ": not a regular file");
    return nullptr;
  }
  // Checked again on the descriptor read: the name may stand for another file by now.
  std::string why;
  auto fd = openRegular(name, why);
  File file(fd ? fdopen(fd->get(), "rb") : nullptr);
  if (file) {
    (void)fd->release();  // the stream's now
  } else {
    out.add("unreadable", fd ? name + ": cannot be read (" + std::strerror(errno) + ")" : why);
  }
  return file;
}

bool checkHeader(const Names& names, std::FILE* fp, dsr& header, Findings& out) {
  if (XdrRead(&header, fp) != 1) {
    out.add("header", names.header + ": cannot be decoded (cut short, or not a header)");
    return false;
  }
  const float verified = header.dime.verified;
  if (verified != 1.0F && verified != 2.0F) {
    out.add("byte-order", names.header + ": byte-order code " + shortest(verified) +
                              " is neither 1 (big-endian) nor 2 (little-endian)");
  }
  if (const auto why = unreadableLayout(header)) {
    out.add("header", names.header + ": " + *why);
    return false;
  }
  return true;
}

// The info file read into a record sized by the header, when its counts agree with it.
Record checkInfo(const Names& names, std::FILE* fp, const Layout& layout, Findings& out) {
  // The record is sized by the header: a few bytes of info file declaring millions of planes
  // are refused before it is allocated, by the rule the library's read-open applies (every
  // plane has at least one item of three bytes or more).
  constexpr long long kPlanesAlwaysRead = 1LL << 18;
  constexpr long long kLeastItemBytes = 3;
  const long long planes = static_cast<long long>(layout.planes) * layout.frames;
  std::error_code error;
  const auto bytes = std::filesystem::file_size(names.info, error);
  if (!error && planes > kPlanesAlwaysRead &&
      static_cast<long long>(bytes / kLeastItemBytes) < planes) {
    out.add("info", names.info + ": " + std::to_string(bytes) +
                        " bytes, too short for the header's " + std::to_string(layout.planes) +
                        " planes x " + std::to_string(layout.frames) + " frames");
    return nullptr;
  }
  S_DATA* raw = nullptr;
  if (SDataMalloc(layout.planes, layout.frames, &raw) != 0) {
    out.add("info", names.info + ": no room for the header's " + std::to_string(layout.planes) +
                        " planes x " + std::to_string(layout.frames) + " frames");
    return nullptr;
  }
  Record sd(raw);
  if (FillStructSData(sd.get(), fp) != 0) {
    out.add("info", names.info + ": cannot be read as an info file");
    return nullptr;
  }
  if (GetPlane(sd.get()) != layout.planes || GetFrame(sd.get()) != layout.frames) {
    out.add("counts", names.info + ": " + std::to_string(GetFrame(sd.get())) + " frames of " +
                          std::to_string(GetPlane(sd.get())) + " planes, the header " +
                          std::to_string(layout.frames) + " frames of " +
                          std::to_string(layout.planes) + " planes");
    return nullptr;
  }
  return sd;
}

void checkRecord(const Names& names, S_DATA* sd, const dsr& header, Findings& out) {
  if (sd->calib_unit > kLargestUnitCode) {
    out.add("calibration-unit", names.info + ": calibration unit code " +
                                    std::to_string(sd->calib_unit) + " is not 0 to " +
                                    std::to_string(kLargestUnitCode));
  }
  for (int f = 0; f < GetFrame(sd); ++f) {
    if (GetTimeDura(sd, f) <= 0) {
      out.add("timing", "frame " + std::to_string(f) + ": duration " +
                            std::to_string(GetTimeDura(sd, f)) + " ms is not positive");
    }
    if (f > 0 && GetTimeStart(sd, f) < GetTimeStart(sd, f - 1)) {
      out.add("timing", "frame " + std::to_string(f) + ": starts at " +
                            std::to_string(GetTimeStart(sd, f)) + " ms, before frame " +
                            std::to_string(f - 1) + " (" + std::to_string(GetTimeStart(sd, f - 1)) +
                            " ms)");
    }
    for (int p = 0; p < GetPlane(sd); ++p) {
      if (!std::isfinite(GetCalib(sd, p, f)) || !std::isfinite(GetOffset(sd, p, f))) {
        out.add("calibration", where(p, f) + ": factor " + shortest(GetCalib(sd, p, f)) +
                                   " and offset " + shortest(GetOffset(sd, p, f)) +
                                   " are not both finite");
      }
    }
  }
  if (sd->minmax_flag == 0) {
    out.add("minmax", names.info + ": holds no minima and maxima");
    return;
  }
  int low = std::numeric_limits<int>::max();
  int high = std::numeric_limits<int>::min();
  for (int f = 0; f < GetFrame(sd); ++f) {
    for (int p = 0; p < GetPlane(sd); ++p) {
      low = std::min(low, GetMinPl(sd, p, f));
      high = std::max(high, GetMaxPl(sd, p, f));
    }
  }
  if (header.dime.glmin != low) {
    out.add("glminmax", names.header + ": glmin " + std::to_string(header.dime.glmin) +
                            ", the planes' smallest minimum " + std::to_string(low));
  }
  if (header.dime.glmax != high) {
    out.add("glminmax", names.header + ": glmax " + std::to_string(header.dime.glmax) +
                            ", the planes' largest maximum " + std::to_string(high));
  }
}

// The planes that the image file holds whole, or -1 when its size is unknown.
std::int64_t checkImageSize(const Names& names, const Layout& layout, Findings& out) {
  std::error_code error;
  const auto bytes = std::filesystem::file_size(names.image, error);
  if (error) return -1;
  const auto expected = static_cast<std::uintmax_t>(layout.imageBytes());
  const std::int64_t planes = std::int64_t{layout.planes} * layout.frames;
  if (bytes < expected) {
    const std::int64_t first = completePlanes(layout, bytes);
    out.add("image-short", names.image + ": " + std::to_string(bytes) + " bytes, " +
                               std::to_string(planes) + " planes need " + std::to_string(expected) +
                               ": planes missing from " +
                               where(static_cast<int>(first % layout.planes),
                                     static_cast<int>(first / layout.planes)) +
                               " on");
  } else if (bytes > expected) {
    out.add("image-long", names.image + ": " + std::to_string(bytes - expected) +
                              " bytes beyond the " + std::to_string(planes) + " planes");
  }
  return std::min(completePlanes(layout, bytes), planes);
}

}  // namespace

std::pair<std::int16_t, std::int16_t> storedRange(const std::int16_t* values, std::size_t count) {
  return storedRangeInLanes(values, count);
}

namespace {

// Every whole plane's pixels against the minimum and maximum that the info file gives it, as
// the library's record of the open set holds them (the stored ones, unchanged at open).
void checkPlanes(const Names& names, const Layout& layout, std::int64_t whole, Findings& out) {
  std::string why;
  const Handle kp = openForReading(names, KESTim_INT16_STORED, why);
  if (!kp) {
    out.notChecked.push_back("the planes' pixels (the library cannot open the set)");
    return;
  }
  S_DATA* sd = kp->sdata;
  const auto values = static_cast<std::size_t>(layout.planeValues());
  PlaneBuffer buffer(values);
  Progress progress("kestio check", whole);
  for (std::int64_t k = 0; k < whole; ++k, progress.step()) {
    const int p = static_cast<int>(k % layout.planes);
    const int f = static_cast<int>(k / layout.planes);
    std::int16_t* plane = buffer.get();
    if (KestRead(plane, p, f, kp.get()) != layout.planeValues()) {
      out.add("image-read", names.image + ": " + where(p, f) + " cannot be read");
      continue;
    }
    const auto [low, high] = storedRange(plane, values);
    if (low != GetMinPl(sd, p, f) || high != GetMaxPl(sd, p, f)) {
      out.add("minmax", where(p, f) + ": " + names.info + " gives the stored range " +
                            std::to_string(GetMinPl(sd, p, f)) + " .. " +
                            std::to_string(GetMaxPl(sd, p, f)) + ", the pixels hold " +
                            std::to_string(low) + " .. " + std::to_string(high));
    }
  }
}

nlohmann::ordered_json toJson(const Names& names, const Findings& found) {
  nlohmann::ordered_json out;
  out["image"] = names.image;
  out["ok"] = found.problems.empty();
  out["problems"] = nlohmann::ordered_json::array();
  for (const auto& p : found.problems) {
    out["problems"].push_back({{"kind", p.kind}, {"message", p.message}});
  }
  out["not_checked"] = found.notChecked;
  return out;
}

std::string toText(const Names& names, const Findings& found) {
  std::string text;
  for (const auto& p : found.problems) text += p.message + '\n';
  for (const auto& what : found.notChecked) {
    text += names.image + ": not checked: " + what + '\n';
  }
  const auto n = found.problems.size();
  return text + names.image + ": " +
         (n == 0 ? std::string("OK") : std::to_string(n) + (n == 1 ? " problem" : " problems")) +
         '\n';
}

}  // namespace

std::optional<std::string> firstProblem(const Names& names) {
  Findings found;
  const File headerFile = openPresent(names.header, found);
  const File infoFile = openPresent(names.info, found);
  dsr header{};
  if (headerFile && checkHeader(names, headerFile.get(), header, found) && infoFile) {
    (void)checkInfo(names, infoFile.get(), layoutOf(header), found);
  }
  (void)LibraryMessages::takeError();  // the finding says it
  if (found.problems.empty()) return std::nullopt;
  return found.problems.front().message;
}

namespace {

// The findings on one set, and the status they give: kUnusable when no file of it is there.
int checkSet(const Names& names, Findings& found) {
  LibraryMessages::about(names.image);
  std::error_code error;
  if (!std::filesystem::exists(names.image, error) &&
      !std::filesystem::exists(names.header, error) &&
      !std::filesystem::exists(names.info, error)) {
    found.add("missing", names.image + ": no file of the set is there");
    return unusable("check", names.image + ": no file of the set is there");
  }
  const File image = openPresent(names.image, found);
  const File headerFile = openPresent(names.header, found);
  const File infoFile = openPresent(names.info, found);

  dsr header{};
  const bool headerOk = headerFile && checkHeader(names, headerFile.get(), header, found);
  if (!headerOk) {
    found.notChecked.push_back("the info file and the image file (they need the header)");
  } else {
    const Layout layout = layoutOf(header);
    const std::int64_t whole = image ? checkImageSize(names, layout, found) : -1;
    Record sd = infoFile ? checkInfo(names, infoFile.get(), layout, found) : nullptr;
    if (sd) checkRecord(names, sd.get(), header, found);
    const bool withRanges = sd && sd->minmax_flag != 0;
    sd.reset();  // the library's record of the open set serves next: one record at a time
    if (withRanges && whole > 0) {
      checkPlanes(names, layout, whole, found);
    } else if (infoFile || image) {
      found.notChecked.push_back("the planes' pixels against their minima and maxima");
    }
  }
  (void)LibraryMessages::takeError();  // each is among the findings
  return found.problems.empty() ? kFine : kProblems;
}

}  // namespace

int runCheck(const CheckOptions& options) {
  int status = kFine;
  auto all = nlohmann::ordered_json::array();
  for (const auto& scan : options.scans) {
    const Names names = namesOf(scan);
    Findings found;
    const int one = checkSet(names, found);
    status = std::max(status, one);
    if (options.json) {
      all.push_back(toJson(names, found));
    } else if (one != kUnusable && !emit(toText(names, found))) {
      break;
    }
  }
  if (options.json) emit(jsonText(options.scans.size() == 1 ? all[0] : all));
  return status;
}

namespace {

void checkOptions(CLI::App& command, CheckOptions& options) {
  command.add_option("SCAN", options.scans, kScansHelp)->required();
  command.add_flag("--json", options.json, kJsonHelp);
}

std::function<int()> checkCommand(CLI::App& command) {
  return declared(command, checkOptions, runCheck);
}

}  // namespace

constexpr Subcommand kCheckSubcommand{
    "check", "Check file sets as a whole and name every problem on its own line", checkCommand};

}  // namespace kestio
