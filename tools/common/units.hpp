// The units of a file set's values, one table for the tool and the package: the set's codes
// (limits.hpp), their names, and the activity concentration units an input may name.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "limits.hpp"

namespace kestio {

// "none", "not stated", "nCi/ml", "Bq/cc" or "unknown", as kestio info shows a code.
const char* unitName(int calibUnit);
// The name of the unit a code states, as the info file spells it (nCi/ml, Bq/cc); null when
// the code states none.
const char* statedUnit(int calibUnit);
// The same in BIDS' spelling (nCi/mL, Bq/mL), for a sidecar.
const char* sidecarUnit(int calibUnit);

// An activity concentration unit an input may name (any case): Bq/mL, Bq/cc, BQML, kBq/mL,
// MBq/mL, nCi/mL, nCi/ml, nCi/cc, uCi/mL.
struct ActivityUnit {
  double becquerelPerMl;  // one of the unit, in Bq/mL
  int nearestCode;        // the set's unit of the same family
};
std::optional<ActivityUnit> activityUnit(std::string_view units);
// The factor that takes a value in `from` to the set's unit `calibUnit` (2 or 3).
double conversion(const ActivityUnit& from, int calibUnit);
// The names activityUnit takes, for messages.
const std::vector<std::string_view>& activityUnitNames();

// The code of a set's own unit by name: an activity unit one of which is one of the set's
// unit (Bq/mL, Bq/cc, BQML, nCi/ml, nCi/mL, nCi/cc), or "none" (code 1: calibrated values of
// no stated unit). Nothing for any other word.
std::optional<int> unitOfOption(std::string_view unit);

}  // namespace kestio
