// loops: the per-value loops of the plane writer and reader, one copy per target.
#include "detail/loops.hpp"

#define KEST_TARGET portable
#define KEST_TARGET_FN
#define KEST_VECTOR_BYTES 16
#include "loop_kernels.inc"
#undef KEST_TARGET
#undef KEST_TARGET_FN
#undef KEST_VECTOR_BYTES

#if KEST_AVX2_LOOPS
#  define KEST_TARGET avx2
#  define KEST_TARGET_FN [[gnu::target("avx2")]]
#  define KEST_VECTOR_BYTES 32
#  include "loop_kernels.inc"
#  undef KEST_TARGET
#  undef KEST_TARGET_FN
#  undef KEST_VECTOR_BYTES
#endif

#if !KEST_AVX2_LOOPS
namespace kest::detail::avx2 {  // never chosen: runs() offers the portable target only
inline constexpr const WriteLoops& kWriteLoops = portable::kWriteLoops;
inline constexpr const ReadLoops& kReadLoops = portable::kReadLoops;
}  // namespace kest::detail::avx2
#endif

namespace kest::detail {
namespace {

template <typename Loops>
const Loops& ofTarget(Target target, const Loops& portableLoops, const Loops& avx2Loops) noexcept {
  return target == Target::avx2 ? avx2Loops : portableLoops;
}

}  // namespace

const WriteLoops& writeLoops(Target target) noexcept {
  return ofTarget(target, portable::kWriteLoops, avx2::kWriteLoops);
}

const ReadLoops& readLoops(Target target) noexcept {
  return ofTarget(target, portable::kReadLoops, avx2::kReadLoops);
}

}  // namespace kest::detail
