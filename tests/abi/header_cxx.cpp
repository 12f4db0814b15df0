// The public header as a C++ application sees it.
#include "kestIO.h"

#include <cstddef>
#include <type_traits>

static_assert(sizeof(KEST_CONS) == 56);
static_assert(sizeof(dsr) == 348);
static_assert(sizeof(S_DATA) == 184);
static_assert(offsetof(S_DATA, half_life) == 140);
static_assert(offsetof(image_dimension, pixdim) == 36);
static_assert(offsetof(data_history, hist_un0) == 165);
static_assert(std::is_standard_layout_v<KEST> && std::is_trivial_v<KEST>);

int main() {
  // C linkage: the names are the plain ones the shared library exports.
  static_assert(std::is_same_v<decltype(&KestRead), int (*)(void*, int, int, KEST*)>);
  return machine() == 1 || machine() == 2 ? 0 : 1;
}
