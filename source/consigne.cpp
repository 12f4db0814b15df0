// consigne: KestConsigne and the process-wide open-parameter record it fills.
#include "kestIO.h"

#include <cstdarg>
#include <cstring>

#include "detail/report.hpp"

namespace kest {
namespace {

constexpr char kUnknownKey[] = "KestConsigne: parametre inconnu %d\n";
constexpr char kBadRecord[] = "KestConsigne: consigne erronee\n";
constexpr char kZeroDimension[] = "TestSize: parametre de dimension de l'image nul\n";
constexpr char kZeroShift[] = "TestType: decalage bit a bit nul\n";
constexpr char kBadMode[] = "KestConsigne: mode d'ouverture invalide\n";

constexpr int kShiftedBit = 1 << 16;  // both 32-bit integer codes carry it

KEST_CONS privCons{};  // KEST_PRIV_CONS: every caller in the process shares it

void reset(KEST_CONS& cons) noexcept {
  cons.mode[0] = '\0';
  cons.dim_x = cons.dim_y = cons.planes = cons.frames = 0;
  cons.decalage = 0;
  cons.calib_unit = 0;
  cons.vox_x = cons.vox_y = cons.vox_z = 1.0F;
  // vox_t, type, common_scale and common_offset carry over from call to call.
}

// Copies the mode with its NUL; a longer or missing string never reaches the record.
bool storeMode(KEST_CONS& cons, const char* mode) noexcept {
  if (mode == nullptr) return false;
  const std::size_t length = strnlen(mode, sizeof cons.mode);
  if (length >= sizeof cons.mode) return false;
  std::memcpy(cons.mode, mode, length + 1);
  return true;
}

bool testSize(const KEST_CONS& cons) noexcept {
  if (cons.mode[0] != 'w') return true;
  return cons.dim_x != 0 && cons.dim_y != 0 && cons.planes != 0 && cons.frames != 0;
}

bool testType(const KEST_CONS& cons) noexcept {
  return (cons.type & kShiftedBit) == 0 || cons.decalage != 0;
}

// The integer and float fields of the key table, by key number.
int KEST_CONS::*intField(int key) noexcept {
  switch (key) {
    case KEST_CONS_TYPE: return &KEST_CONS::type;
    case KEST_CONS_DIMX: return &KEST_CONS::dim_x;
    case KEST_CONS_DIMY: return &KEST_CONS::dim_y;
    case KEST_CONS_PLANE: return &KEST_CONS::planes;
    case KEST_CONS_FRAME: return &KEST_CONS::frames;
    case KEST_CONS_SHIFT: return &KEST_CONS::decalage;
    case KEST_CONS_CALIB: return &KEST_CONS::calib_unit;
    default: return nullptr;
  }
}

float KEST_CONS::*floatField(int key) noexcept {
  switch (key) {
    case KEST_CONS_VOXX: return &KEST_CONS::vox_x;
    case KEST_CONS_VOXY: return &KEST_CONS::vox_y;
    case KEST_CONS_VOXZ: return &KEST_CONS::vox_z;
    case KEST_CONS_VOXT: return &KEST_CONS::vox_t;
    default: return nullptr;
  }
}

}  // namespace
}  // namespace kest

extern "C" KEST_CONS* KestConsigne(int key, ...) {
  KEST_CONS& cons = kest::privCons;
  kest::reset(cons);
  va_list args;
  va_start(args, key);
  bool known = true;
  bool modeOk = true;
  // The analyzer loses track of va_start across the loop and reports every va_arg.
  // NOLINTBEGIN(clang-analyzer-valist.Uninitialized)
  for (; key != KEST_CONS_END; key = va_arg(args, int)) {
    if (key == KEST_CONS_MODE) {
      modeOk = kest::storeMode(cons, va_arg(args, const char*));
    } else if (int KEST_CONS::*field = kest::intField(key)) {
      cons.*field = va_arg(args, int);
    } else if (float KEST_CONS::*real = kest::floatField(key)) {
      cons.*real = static_cast<float>(va_arg(args, double));  // floats arrive as double
    } else {
      known = false;  // 2, negative and above 13 included: nothing further is read
    }
    if (!known || !modeOk) break;
  }
  // NOLINTEND(clang-analyzer-valist.Uninitialized)
  va_end(args);
  if (!known) {
    kest::detail::reportf(KEST_MSG_ERROR, kest::kUnknownKey, key);
    return nullptr;
  }
  if (!modeOk) return kest::detail::fail<KEST_CONS*>(kest::kBadMode);
  if (!kest::testSize(cons)) {
    kest::detail::report(KEST_MSG_ERROR, kest::kZeroDimension);
    return kest::detail::fail<KEST_CONS*>(kest::kBadRecord);
  }
  if (!kest::testType(cons)) {
    kest::detail::report(KEST_MSG_ERROR, kest::kZeroShift);
    return kest::detail::fail<KEST_CONS*>(kest::kBadRecord);
  }
  return &cons;
}
