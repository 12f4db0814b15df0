// util: KestAlloc, the caller's buffer for a whole image.
#include "kestIO.h"

#include <cstddef>
#include <optional>

#include "detail/checked.hpp"
#include "detail/memory.hpp"
#include "detail/report.hpp"

namespace kest {
namespace {

constexpr char kUnknownType[] = "KestAlloc: unknown KESTim type\n";
constexpr char kNoMemory[] = "KestAlloc: Can't malloc\n";

std::optional<std::size_t> elementSize(int type) noexcept {
  if (type == KESTim_INT16_COMMON || type == KESTim_INT16_STORED) return 2;
  if (type == KESTim_INT32_SCALED || type == KESTim_INT32_SHIFTED || type == KESTim_FLOAT32) {
    return 4;
  }
  return std::nullopt;
}

}  // namespace
}  // namespace kest

extern "C" void* KestAlloc(KEST* kp) {
  // No header, no image: a null pointer and no message.
  if (kp == nullptr || kp->ana_db == nullptr || kp->consign == nullptr) return nullptr;
  const auto elem = kest::elementSize(kp->consign->type);
  if (!elem) return kest::detail::fail<void*>(kest::kUnknownType);
  const auto& d = kp->ana_db->dime.dim;  // a negative dimension gives no size at all
  const auto bytes = kest::detail::checkedProduct(*elem, {d[1], d[2], d[3], d[4]});
  void* block = bytes ? kest::detail::allocate(*bytes) : nullptr;  // the caller frees it
  return block != nullptr ? block : kest::detail::fail<void*>(kest::kNoMemory);
}
