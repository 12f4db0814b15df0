// kestio._kestio's PET functions: region curves from stored values and masks laid on a set's
// grid in world space, computed by the layer the tool's stats uses (tools/common/pet.hpp,
// align.hpp), so that the package and the tool give one answer.
#include "common/pet.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/align.hpp"
#include "common/input.hpp"
#include "common/pet_sidecar.hpp"
#include "common/sidecar.hpp"

namespace py = pybind11;

namespace kestio {
namespace {

using Stored = py::array_t<std::int16_t, py::array::c_style | py::array::forcecast>;
using Regions = py::array_t<std::uint32_t, py::array::c_style | py::array::forcecast>;
using Scales = py::array_t<float, py::array::c_style | py::array::forcecast>;
using Matrix = py::array_t<double, py::array::c_style | py::array::forcecast>;

Grid gridOf(const Matrix& affine, const std::array<int, 3>& dims, const char* what) {
  if (affine.ndim() != 2 || affine.shape(0) != 4 || affine.shape(1) != 4) {
    throw py::value_error(std::string(what) + " must be a 4 x 4 matrix");
  }
  Grid g;
  g.dims = dims;
  const auto m = affine.unchecked<2>();
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) g.affine.m[r][c] = m(r, c);
  }
  return g;
}

// One frame's sums of every region over the planes.
void frameSums(const std::int16_t* frame, const std::vector<pet::PlaneRuns>& runs,
               const float* factor, const float* offset, std::size_t planeValues,
               std::vector<pet::RegionSums>& sums) {
  std::vector<pet::StoredSums> plane(sums.size());
  for (std::size_t p = 0; p < runs.size(); ++p) {
    pet::addPlane(frame + p * planeValues, runs[p], factor[p], offset[p], plane, sums);
  }
}

// stored (frames, planes, y, x), regions (planes, y, x) numbered from 1 (0 none), factor and
// offset (frames, planes): each frame's voxels, mean, sd, min and max of each region, shaped
// (frames, count).
py::dict regionCurves(const Stored& stored, const Regions& regions, const Scales& factor,
                      const Scales& offset, std::uint32_t count) {
  if (stored.ndim() != 4 || regions.ndim() != 3 || factor.ndim() != 2 || offset.ndim() != 2) {
    throw py::value_error("stored, regions, factor and offset must have 4, 3, 2 and 2 axes");
  }
  const auto frames = stored.shape(0), planes = stored.shape(1);
  const auto planeValues = static_cast<std::size_t>(stored.shape(2) * stored.shape(3));
  for (int a = 0; a < 3; ++a) {
    if (regions.shape(a) != stored.shape(a + 1)) {
      throw py::value_error("regions must be shaped as one frame of stored");
    }
  }
  for (const Scales* s : {&factor, &offset}) {
    if (s->shape(0) != frames || s->shape(1) != planes) {
      throw py::value_error("factor and offset must be shaped (frames, planes)");
    }
  }
  std::vector<pet::PlaneRuns> runs;
  for (py::ssize_t p = 0; p < planes; ++p) {
    const std::uint32_t* r = regions.data() + static_cast<std::size_t>(p) * planeValues;
    for (std::size_t i = 0; i < planeValues; ++i) {
      if (r[i] > count) throw py::value_error("regions holds a number above count");
    }
    runs.push_back(pet::planeRunsOf(r, planeValues));
  }
  py::array_t<std::int64_t> voxels({frames, py::ssize_t{count}});
  py::array_t<double> mean({frames, py::ssize_t{count}}), sd({frames, py::ssize_t{count}});
  py::array_t<float> low({frames, py::ssize_t{count}}), high({frames, py::ssize_t{count}});
  auto v = voxels.mutable_unchecked<2>();
  auto m = mean.mutable_unchecked<2>(), s = sd.mutable_unchecked<2>();
  auto lo = low.mutable_unchecked<2>(), hi = high.mutable_unchecked<2>();
  for (py::ssize_t f = 0; f < frames; ++f) {
    std::vector<pet::RegionSums> sums(count + 1);
    {
      const py::gil_scoped_release unlocked;
      frameSums(stored.data(f), runs, factor.data(f), offset.data(f), planeValues, sums);
    }
    for (std::uint32_t r = 0; r < count; ++r) {
      v(f, r) = sums[r + 1].count;
      m(f, r) = sums[r + 1].meanOrNan();
      s(f, r) = sums[r + 1].sd();
      lo(f, r) = sums[r + 1].count > 0 ? sums[r + 1].low : NAN;
      hi(f, r) = sums[r + 1].count > 0 ? sums[r + 1].high : NAN;
    }
  }
  py::dict out;
  out["voxels"] = voxels;
  out["mean"] = mean;
  out["sd"] = sd;
  out["min"] = low;
  out["max"] = high;
  return out;
}

// An overlay (planes, y, x: x fastest) placed by `overlayAffine`, laid on the grid of a set of
// sizes `setShape` (planes, y, x) placed by `setAffine`; ValueError with how far the grids lie
// apart when they do not coincide and `nearest` is false.
Regions onGrid(const Regions& overlay, const Matrix& overlayAffine, const Matrix& setAffine,
               const std::array<int, 3>& setShape, bool nearest, const std::string& name) {
  if (overlay.ndim() != 3) throw py::value_error(name + " must have 3 axes (planes, y, x)");
  const std::array<int, 3> overlayDims{static_cast<int>(overlay.shape(2)),
                                       static_cast<int>(overlay.shape(1)),
                                       static_cast<int>(overlay.shape(0))};
  const Grid set = gridOf(setAffine, {setShape[2], setShape[1], setShape[0]}, "the affine");
  const Grid other = gridOf(overlayAffine, overlayDims, "the mask's affine");
  Alignment a;
  if (auto why =
          align(set, other, nearest ? Resample::Nearest : Resample::None, name, "the image", a)) {
    throw py::value_error(*why);
  }
  std::vector<std::uint32_t> values(overlay.data(), overlay.data() + overlay.size());
  const auto laid = onSetGrid<std::uint32_t>(a, std::move(values), 0);
  Regions out({setShape[0], setShape[1], setShape[2]});
  std::copy(laid.begin(), laid.end(), out.mutable_data());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Derived images: the plans of kestio decay and suv, the rescale and the weighted mean they
// and kestio average apply, on what the package reads of the set.

using Times = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;
using Values = py::array_t<float, py::array::c_style | py::array::forcecast>;
using Sums = py::array_t<double, py::array::c_style>;

[[noreturn]] void raiseAbout(const std::string& text, const std::string& file) {
  py::object exception = py::module_::import("kestio._errors").attr("error")(text, file, 0);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  throw py::error_already_set();
}

// The set as the planners see it, with its sidecar: `meta` (JSON text) when given, else the
// set's SCAN.json when there is one; its object in `json` (an empty one for none).
PetSet petSet(const std::string& image, const Times& starts, const Times& durations,
              double halfLife, int calibUnit, const std::optional<std::string>& meta,
              nlohmann::ordered_json& json) {
  PetSet set;
  set.image = image;
  set.sidecar = sidecarPath(namesOf(image));
  if (starts.size() != durations.size()) {
    throw py::value_error("one start and one duration per frame");
  }
  for (py::ssize_t f = 0; f < starts.size(); ++f) {
    set.frames.push_back({starts.data()[f] / 1000.0, durations.data()[f] / 1000.0});
  }
  set.halfLife = halfLife;
  set.calibUnit = calibUnit;
  json = nlohmann::ordered_json::object();
  if (!meta) {
    if (auto why = readPetSidecar(set.sidecar, set.pet, &json)) raiseAbout(*why, set.sidecar);
    return set;
  }
  set.sidecar = "meta";
  if (jsonDepth(*meta, kJsonMaxDepth) > kJsonMaxDepth) {
    throw py::value_error("meta nested more than " + std::to_string(kJsonMaxDepth) + " deep");
  }
  json = nlohmann::ordered_json::parse(*meta, nullptr, false);
  if (json.is_discarded()) throw py::value_error("meta is not JSON");
  if (auto why = parsePetSidecar(json, set.pet)) throw py::value_error("meta: " + *why);
  return set;
}

// Each frame's factor to the state `to`, and the sidecar (JSON text) stating it.
py::tuple decayPlan(const std::string& image, const Times& starts, const Times& durations,
                    double halfLife, int calibUnit, const std::optional<std::string>& meta,
                    const std::string& to) {
  nlohmann::ordered_json json;
  const PetSet set = petSet(image, starts, durations, halfLife, calibUnit, meta, json);
  DecayPlan plan;
  if (auto why = planDecay(set, to, plan)) throw py::value_error(*why);
  recordPlan(json, set, plan);
  return py::make_tuple(plan.factors, json.dump(), plan.to.corrected, plan.to.reference);
}

// Each frame's factor to body-weight SUV (g/mL).
std::vector<double> suvPlan(const std::string& image, const Times& starts, const Times& durations,
                            double halfLife, int calibUnit, const std::optional<std::string>& meta,
                            std::optional<double> weightKg, std::optional<double> doseMBq,
                            const std::string& injection) {
  nlohmann::ordered_json json;
  const PetSet set = petSet(image, starts, durations, halfLife, calibUnit, meta, json);
  std::vector<double> factors;
  if (auto why = planSuv(set, {weightKg, doseMBq, injection}, factors)) {
    throw py::value_error(*why);
  }
  return factors;
}

// The sidecar (JSON text) of the set, or `meta`, its per-frame lists cut to the frames `kept`.
std::string sidecarKeeping(const std::string& image, const std::optional<std::string>& meta,
                           const std::vector<int>& kept) {
  nlohmann::ordered_json json;
  const Times none(std::vector<py::ssize_t>{0});
  (void)petSet(image, none, none, 0.0, 0, meta, json);
  keepFrameLists(json, kept);
  return json.dump();
}

// factor and offset (frames, planes) with frame f's multiplied by by[f], as floats.
py::tuple rescaledPlanes(const Scales& factor, const Scales& offset,
                         const std::vector<double>& by) {
  if (factor.ndim() != 2 || offset.ndim() != 2 || factor.shape(0) != offset.shape(0) ||
      factor.shape(1) != offset.shape(1) ||
      static_cast<std::size_t>(factor.shape(0)) != by.size()) {
    throw py::value_error("factor and offset must be shaped (frames, planes), one by per frame");
  }
  Scales outFactor({factor.shape(0), factor.shape(1)}),
      outOffset({factor.shape(0), factor.shape(1)});
  const auto planes = static_cast<std::size_t>(factor.shape(1));
  for (std::size_t f = 0; f < by.size(); ++f) {
    for (std::size_t p = 0; p < planes; ++p) {
      const std::size_t i = f * planes + p;
      const auto scale = pet::rescaled(factor.data()[i], offset.data()[i], by[f]);
      if (!scale) {
        throw py::value_error("plane " + std::to_string(p) + " of frame " + std::to_string(f) +
                              " has a factor beyond a float once multiplied by " +
                              std::to_string(by[f]));
      }
      outFactor.mutable_data()[i] = scale->factor;
      outOffset.mutable_data()[i] = scale->offset;
    }
  }
  return py::make_tuple(outFactor, outOffset);
}

// sum += weight × values, in float64, for a frame of the duration-weighted mean.
void addWeightedFrame(Sums& sum, const Values& values, double weight) {
  if (sum.size() != values.size() || !(sum.flags() & py::array::c_style)) {
    throw py::value_error("sum must be a C-ordered float64 array of the values' size");
  }
  double* into = sum.mutable_data();
  const float* from = values.data();
  const auto count = static_cast<std::size_t>(values.size());
  const py::gil_scoped_release unlocked;
  pet::addWeighted(from, count, weight, into);
}

// Each frame's weight in the duration-weighted mean, and the gaps between them.
py::tuple durationWeights(const std::vector<double>& starts, const std::vector<double>& durations,
                          int firstIndex) {
  if (starts.size() != durations.size()) {
    throw py::value_error("one start and one duration per frame");
  }
  std::vector<pet::Frame> frames;
  for (std::size_t f = 0; f < starts.size(); ++f) frames.push_back({starts[f], durations[f]});
  return py::make_tuple(pet::durationWeights(frames), pet::gapsBetween(frames, firstIndex));
}

}  // namespace

void registerPet(py::module_& m) {
  m.def("region_curves", &regionCurves, py::arg("stored"), py::arg("regions"), py::arg("factor"),
        py::arg("offset"), py::arg("count"));
  m.def("on_grid", &onGrid, py::arg("overlay"), py::arg("overlay_affine"), py::arg("set_affine"),
        py::arg("set_shape"), py::arg("nearest"), py::arg("name"));
  m.def("decay_factor", &pet::decayFactor, py::arg("decay_constant"), py::arg("start"),
        py::arg("duration"), py::arg("reference"));
  m.def("decay_constant", &pet::decayConstant, py::arg("half_life"));
  m.def("decay_plan", &decayPlan, py::arg("image"), py::arg("starts_ms"), py::arg("durations_ms"),
        py::arg("half_life"), py::arg("calib_unit"), py::arg("meta"), py::arg("to"));
  m.def("suv_plan", &suvPlan, py::arg("image"), py::arg("starts_ms"), py::arg("durations_ms"),
        py::arg("half_life"), py::arg("calib_unit"), py::arg("meta"), py::arg("weight"),
        py::arg("dose"), py::arg("injection"));
  m.def("sidecar_keeping", &sidecarKeeping, py::arg("image"), py::arg("meta"), py::arg("kept"));
  m.def("rescaled", &rescaledPlanes, py::arg("factor"), py::arg("offset"), py::arg("by"));
  m.def("add_weighted", &addWeightedFrame, py::arg("sum"), py::arg("values"), py::arg("weight"));
  m.def("duration_weights", &durationWeights, py::arg("starts_s"), py::arg("durations_s"),
        py::arg("first_index"));
}

}  // namespace kestio
