// The one table of units.
#include "units.hpp"

#include <algorithm>

namespace kestio {
namespace {

struct Known {
  std::string_view word;
  double becquerelPerMl;
  int code;
};

constexpr double kNanocurie = 37.0;  // Bq

constexpr Known kUnitsKnown[] = {
    {"Bq/mL", 1.0, kBecquerelPerMl},         {"Bq/cc", 1.0, kBecquerelPerMl},
    {"BQML", 1.0, kBecquerelPerMl},          {"kBq/mL", 1e3, kBecquerelPerMl},
    {"MBq/mL", 1e6, kBecquerelPerMl},        {"nCi/mL", kNanocurie, kNanocuriePerMl},
    {"nCi/cc", kNanocurie, kNanocuriePerMl}, {"uCi/mL", kNanocurie * 1e3, kNanocuriePerMl},
};

// Case does not count, in ASCII whatever the caller's locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool sameWord(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

const char* unitName(int calibUnit) {
  switch (calibUnit) {
    case kNoCalibration: return "none";
    case kUnitNotStated: return "not stated";
    default: {
      const char* stated = statedUnit(calibUnit);
      return stated != nullptr ? stated : "unknown";
    }
  }
}

const char* statedUnit(int calibUnit) {
  switch (calibUnit) {
    case kNanocuriePerMl: return "nCi/ml";
    case kBecquerelPerMl: return "Bq/cc";
    default: return nullptr;
  }
}

const char* sidecarUnit(int calibUnit) {
  switch (calibUnit) {
    case kNanocuriePerMl: return "nCi/mL";
    case kBecquerelPerMl: return "Bq/mL";
    default: return nullptr;  // no calibration, or a unit not stated
  }
}

std::optional<ActivityUnit> activityUnit(std::string_view units) {
  for (const auto& known : kUnitsKnown) {
    if (sameWord(units, known.word)) return ActivityUnit{known.becquerelPerMl, known.code};
  }
  return std::nullopt;
}

double conversion(const ActivityUnit& from, int calibUnit) {
  const double to = calibUnit == kNanocuriePerMl ? kNanocurie : 1.0;
  return from.becquerelPerMl / to;
}

const std::vector<std::string_view>& activityUnitNames() {
  static const std::vector<std::string_view> kNames = [] {
    std::vector<std::string_view> names;
    for (const auto& known : kUnitsKnown) names.push_back(known.word);
    return names;
  }();
  return kNames;
}

std::optional<int> unitOfOption(std::string_view unit) {
  // Code 1, "unit not stated": with code 0 the info file would record every plane's factor as
  // 1 and its offset as 0, and the values written from floats would lose their meaning.
  if (unit == "none") return kUnitNotStated;
  const auto known = activityUnit(unit);
  if (known && conversion(*known, known->nearestCode) == 1.0) return known->nearestCode;
  return std::nullopt;
}

}  // namespace kestio
