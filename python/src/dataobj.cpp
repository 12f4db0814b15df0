// kestio._kestio.calibrate: stored values turned into the calibrated float32 values that the
// library's float read delivers, for the lazy array proxy (kestio/_dataobj.py), which hands
// in views of the memory-mapped image file. The rule is KestRead's for KESTim_FLOAT32:
// offset + factor x stored, in double (the product of a float and a 16-bit value is exact
// there), rounded once to float. The tests compare the result with kestio.load bit for bit.
#include "dataobj.hpp"

#include <pybind11/numpy.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace py = pybind11;

namespace kestio {
namespace {

// One contiguous row: the loop the compiler vectorises, for every target the processor may
// run (the result is the same bits on each: no step of it rounds differently).
[[gnu::target_clones("avx2", "default")]] void calibrateRow(const std::int16_t* in, float* out,
                                                            py::ssize_t n, double factor,
                                                            double offset) noexcept {
  for (py::ssize_t i = 0; i < n; ++i) {
    out[i] = calibrated(in[i], factor, offset);
  }
}

// Any other layout: values `step` bytes apart (negative for a reversed view).
void calibrateStrided(const char* in, py::ssize_t step, float* out, py::ssize_t n, double factor,
                      double offset) noexcept {
  for (py::ssize_t i = 0; i < n; ++i) {
    std::int16_t value = 0;
    std::memcpy(&value, in + i * step, sizeof value);
    out[i] = calibrated(value, factor, offset);
  }
}

// A block of planes, (frames, planes, rows, columns) of stored values with any strides, and
// its result in C order.
struct Block {
  const char* base;
  std::array<py::ssize_t, 4> shape;
  std::array<py::ssize_t, 4> strides;  // in bytes
  const float* factors;                // (frames, planes), C order
  const float* offsets;
  float* out;
};

py::ssize_t rowsOf(const Block& block) { return block.shape[0] * block.shape[1] * block.shape[2]; }

// Rows [first, end) of all the block's planes taken one after the other.
void calibrateRows(const Block& block, py::ssize_t first, py::ssize_t end) noexcept {
  const auto& shape = block.shape;
  const auto& strides = block.strides;
  const py::ssize_t columns = shape[3];
  for (py::ssize_t r = first; r < end; ++r) {
    const py::ssize_t plane = r / shape[2];
    const py::ssize_t f = plane / shape[1];
    const py::ssize_t p = plane % shape[1];
    const py::ssize_t y = r % shape[2];
    const char* row = block.base + f * strides[0] + p * strides[1] + y * strides[2];
    const double factor = block.factors[plane];
    const double offset = block.offsets[plane];
    float* to = block.out + r * columns;
    if (strides[3] == static_cast<py::ssize_t>(sizeof(std::int16_t)) &&
        reinterpret_cast<std::uintptr_t>(row) % alignof(std::int16_t) == 0) {
      calibrateRow(reinterpret_cast<const std::int16_t*>(row), to, columns, factor, offset);
    } else {
      calibrateStrided(row, strides[3], to, columns, factor, offset);
    }
  }
}

// Below this many values a thread costs more than it saves.
constexpr py::ssize_t kValuesPerThread = py::ssize_t{1} << 20;

int usableCores() {
  cpu_set_t usable;
  CPU_ZERO(&usable);
  if (sched_getaffinity(0, sizeof usable, &usable) == 0) return CPU_COUNT(&usable);
  return static_cast<int>(std::thread::hardware_concurrency());
}

// The block's rows shared among up to `threads` threads (0: the usable cores, at most 8), the
// calling thread taking the first share.
void calibrateBlock(const Block& block, int threads) {
  const py::ssize_t rows = rowsOf(block);
  const py::ssize_t values = rows * block.shape[3];
  const py::ssize_t wanted = threads > 0 ? threads : std::clamp(usableCores(), 1, 8);
  const py::ssize_t workers =
      std::max<py::ssize_t>(1, std::min({wanted, values / kValuesPerThread, rows}));
  std::vector<std::thread> started;
  py::ssize_t unclaimed = rows;  // from here on, rows no started thread took
  for (py::ssize_t w = 1; w < workers; ++w) {
    const py::ssize_t first = rows * w / workers;
    const py::ssize_t end = rows * (w + 1) / workers;
    try {
      started.emplace_back([&block, first, end] { calibrateRows(block, first, end); });
    } catch (...) {  // no thread to be had: the calling thread does the rest
      unclaimed = first;
      break;
    }
  }
  calibrateRows(block, 0, rows / workers);
  calibrateRows(block, unclaimed, rows);
  for (std::thread& thread : started) thread.join();
}

// The argument checks of calibrate, as ValueErrors naming the argument.
void checkArguments(const py::array& stored, const py::array_t<float>& factors,
                    const py::array_t<float>& offsets) {
  if (!stored.dtype().is(py::dtype::of<std::int16_t>()) || stored.ndim() != 4) {
    throw py::value_error("stored must be a 4-dimensional array of native int16 values");
  }
  for (const auto* table : {&factors, &offsets}) {
    if (table->ndim() != 2 || table->shape(0) != stored.shape(0) ||
        table->shape(1) != stored.shape(1)) {
      throw py::value_error(std::string(table == &factors ? "factors" : "offsets") +
                            " must be shaped (frames, planes) as stored is");
    }
  }
}

using Table = py::array_t<float, py::array::c_style | py::array::forcecast>;

py::array_t<float> calibrate(const py::array& stored, const Table& factors, const Table& offsets,
                             int threads) {
  checkArguments(stored, factors, offsets);
  std::array<py::ssize_t, 4> shape{};
  std::array<py::ssize_t, 4> strides{};
  for (std::size_t axis = 0; axis < 4; ++axis) {
    shape[axis] = stored.shape(static_cast<py::ssize_t>(axis));
    strides[axis] = stored.strides(static_cast<py::ssize_t>(axis));
  }
  py::array_t<float> out({shape[0], shape[1], shape[2], shape[3]});
  if (out.size() == 0) return out;
  const Block block{static_cast<const char*>(stored.data()),
                    shape,
                    strides,
                    factors.data(),
                    offsets.data(),
                    out.mutable_data()};
  {
    const py::gil_scoped_release unlocked;
    calibrateBlock(block, threads);
  }
  return out;
}

}  // namespace

void bindDataobj(py::module_& m) {
  m.def("calibrate", &calibrate, py::arg("stored"), py::arg("factors"), py::arg("offsets"),
        py::arg("threads") = 0,
        "The calibrated float32 values of stored int16 values shaped (frames, planes, y, x), "
        "with each plane's factor and offset shaped (frames, planes), as the library's float "
        "read delivers them.");
}

}  // namespace kestio
