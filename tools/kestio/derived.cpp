// Sets written from another set: what they keep of it, how they are staged.
#include "derived.hpp"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/orientation.hpp"
#include "common/record.hpp"
#include "common/staging.hpp"
#include "sidecar.hpp"
#include "subcommand.hpp"

namespace kestio {
namespace {

// Opens the new set under its staged path with the input's grid and the frame count of d.timing,
// then fills in what the library call does not take: device, half-life, frame times and
// orientation. A refusal names the final image, since the staged path means nothing to the user.
std::optional<std::string> createSet(const KEST& input, const DerivedSet& d,
                                     const std::string& staged, Handle& out) {
  const auto& dime = input.ana_db->dime;
  const Layout l = layoutOf(*input.ana_db);
  // The arguments are variadic, so nothing converts them to the type the library reads: the frame
  // count has to be cast from size_t to int here, and the list has to end with KEST_CONS_END.
  KEST_CONS* cons = KestConsigne(
      KEST_CONS_MODE, "w", KEST_CONS_TYPE, KESTim_FLOAT32, KEST_CONS_DIMX, l.dimX, KEST_CONS_DIMY,
      l.dimY, KEST_CONS_PLANE, l.planes, KEST_CONS_FRAME, static_cast<int>(d.timing.size()),
      KEST_CONS_VOXX, double{dime.pixdim[1]}, KEST_CONS_VOXY, double{dime.pixdim[2]},
      KEST_CONS_VOXZ, double{dime.pixdim[3]}, KEST_CONS_VOXT, double{dime.pixdim[4]},
      KEST_CONS_CALIB, d.calibUnit, KEST_CONS_END);
  out.reset(cons != nullptr ? KestOpen(staged.c_str(), cons) : nullptr);
  if (!out) return "cannot create the file set " + namesOf(d.output).image;
  S_DATA* from = input.sdata;
  S_DATA* to = out->sdata;
  (void)std::snprintf(to->device, sizeof to->device, "%s", from->device);
  // Without a decay record in the input both fields keep what the new set was opened with.
  if (const auto decay = decayOf(from)) {
    SetIsoHalf(to, decay->halfLife);
    SetIsoDecay(to, decay->decay);
  }
  for (std::size_t f = 0; f < d.timing.size(); ++f) {
    SetTimeStart(to, static_cast<int>(f), d.timing[f].first);
    SetTimeDura(to, static_cast<int>(f), d.timing[f].second);
  }
  const Orientation o = orientationOf(*input.ana_db);
  // An orientation code recorded without an origin is written with the origin 0, 0, 0.
  if (o.recorded()) record(*out->ana_db, o.code, o.origin.value_or(std::array<double, 3>{}));
  return std::nullopt;
}

// The input's sidecar with the new set's keys, its per-frame lists kept for the frames taken.
void carryOver(nlohmann::ordered_json& json, const KEST& out, const DerivedSet& d) {
  // An input without a sidecar arrives as null and starts as an empty object.
  if (!json.is_object()) json = nlohmann::ordered_json::object();
  // The lists are cut to the source frames before the new set's own keys go in, so those keys,
  // already made for the new frames, are not cut as well. Where both have a key, the new set's
  // value replaces the input's.
  keepFrameLists(json, d.sourceFrames);
  const nlohmann::ordered_json own = sidecarFor(out);
  for (const auto& [key, value] : own.items()) json[key] = value;
}

}  // namespace

// Reads A, requires a colon right after it, then reads B up to the very end of the text. With 6
// frames, "2:5" gives 2 and 5; "3", "2:" and "2:5x" fail as syntax, as does a number too large for
// an int; "4:2" and "2:6" parse but fail the range check below. An empty text returns all frames,
// 0 to 5.
std::optional<std::string> parseFrameRange(const std::string& text, int frames, FrameRange& out) {
  out = {0, frames - 1};
  if (text.empty()) return std::nullopt;
  const char* end = text.data() + text.size();
  auto parsed = std::from_chars(text.data(), end, out.first);
  const bool colon = parsed.ec == std::errc{} && parsed.ptr != end && *parsed.ptr == ':';
  if (colon) parsed = std::from_chars(parsed.ptr + 1, end, out.last);
  if (!colon || parsed.ec != std::errc{} || parsed.ptr != end) {
    return "--frames takes A:B, the first and the last frame (from 0), not '" + text + "'";
  }
  if (out.first < 0 || out.last < out.first || out.last >= frames) {
    return "--frames " + text + " is not within the set's frames 0:" + std::to_string(frames - 1);
  }
  return std::nullopt;
}

std::vector<pet::Frame> framesOf(const KEST& kp) {
  std::vector<pet::Frame> out;
  for (int f = 0; f < GetFrame(kp.sdata); ++f) {
    // Milliseconds to seconds: a duration of 1500 becomes 1.5.
    out.push_back({GetTimeStart(kp.sdata, f) / 1000.0, GetTimeDura(kp.sdata, f) / 1000.0});
  }
  return out;
}

std::optional<std::string> writeDerived(const KEST& input, const DerivedSet& d,
                                        const PlaneSource& source, nlohmann::ordered_json sidecar,
                                        const std::function<void(nlohmann::ordered_json&)>& edit,
                                        std::string& summary) {
  const Names names = namesOf(d.output);
  const std::string sidecarPath = sidecarOfSet(names);
  const Interruptible interruptible;  // first: it outlives the staging
  // All four files are checked before any work, so an earlier OUT is refused at once and not after
  // every plane has been computed.
  if (auto why = refuseToReplace({names.image, names.header, names.info, sidecarPath}, d.force)) {
    return why;
  }
  std::string why;
  const auto staging = Staging::beside(names.image, why);
  if (!staging) return why;
  const std::string staged = staging->stageAll({names.image, names.header, names.info});
  LibraryMessages::about(names.image);
  Handle kp;
  if (auto failed = createSet(input, d, staged, kp)) return failed;
  const Layout l = layoutOf(*kp->ana_db);
  Progress progress("kestio", std::int64_t{l.planes} * l.frames);
  for (int f = 0; f < l.frames; ++f) {
    for (int p = 0; p < l.planes; ++p, progress.step()) {
      std::optional<std::string> failed;
      // An interrupt is looked for before each plane, so the source is not called again once one
      // has come.
      if (Interruptible::interrupted()) failed = "interrupted";
      if (!failed) failed = source(kp.get(), p, f);
      if (failed) {
        abandon(kp.release());  // not completed: it goes with the staging directory
        return failed;
      }
    }
  }
  // The source may have changed the type, as rescaled does to stored values; this puts back the
  // type the set was created with before the sidecar is made and the set closed.
  kp->consign->type = KESTim_FLOAT32;
  // This has to come before the close, because the set's own keys are read from the open handle.
  // The edit follows so that its keys win over both the input's and the set's.
  carryOver(sidecar, *kp, d);
  if (edit) edit(sidecar);
  // The handle gives up ownership whether or not the close succeeds, so nothing may use kp below;
  // the summary works from the layout copied earlier.
  if (KestClose(kp.release()) != 0) return "cannot complete the file set " + names.image;
  if (auto failed = writeJsonFile(sidecar, staging->stage(sidecarPath), sidecarPath)) return failed;
  if (auto failed = staging->commit()) return failed;
  summary = names.image + ": " + std::to_string(l.dimX) + " x " + std::to_string(l.dimY) +
            " pixels, " + std::to_string(l.planes) + " planes, " + std::to_string(l.frames) +
            (l.frames == 1 ? " frame" : " frames") + "; sidecar " + sidecarPath;
  return std::nullopt;
}

PetInput::PetInput() = default;

std::optional<std::string> openPetInput(const std::string& scan, int type, PetInput& out) {
  out.names = namesOf(scan);
  std::string why;
  out.kp = openForReading(out.names, type, why);
  if (!out.kp) return why;
  const Layout l = layoutOf(*out.kp->ana_db);
  if (auto reason = planeUnreadable(out.names, *out.kp, l.planes - 1, l.frames - 1)) {
    return reason;  // the last plane lies furthest in the image file
  }
  return readPetSidecar(sidecarOfSet(out.names), out.pet, &out.json);
}

PetSet petSetOf(const PetInput& in) {
  PetSet set;
  set.image = in.names.image;
  set.sidecar = sidecarOfSet(in.names);
  set.frames = framesOf(*in.kp);
  const auto decay = decayOf(in.kp->sdata);
  // A half-life of 0 stands for an input that records none.
  set.halfLife = decay ? double{decay->halfLife} : 0.0;
  set.calibUnit = in.kp->sdata->calib_unit;
  set.pet = in.pet;
  return set;
}

PlaneSource rescaled(KEST* input, const Names& names, int first, std::vector<double> factors) {
  const auto count = static_cast<std::size_t>(layoutOf(*input->ana_db).planeValues());
  // One buffer of a plane's size is kept in the closure and reused for every call, hence mutable.
  // The input and names are not copied, so both must outlive the returned function; the factors
  // are.
  return [=, &names, stored = std::vector<std::int16_t>(count)](
             KEST* out, int p, int f) mutable -> std::optional<std::string> {
    // Only the input is indexed by the shifted frame. With first = 2, frame 0 of the new set reads
    // input frame 2 but takes factors[0].
    const int from = first + f;
    const std::string where = "plane " + std::to_string(p) + " of frame " + std::to_string(from);
    // Taken before the read, which may record the scale of what it delivered.
    const double by = factors[static_cast<std::size_t>(f)];
    const auto scale =
        pet::rescaled(GetCalib(input->sdata, p, from), GetOffset(input->sdata, p, from), by);
    if (!scale) {
      return names.image + ": " + where + " has a factor beyond a float once multiplied by " +
             std::to_string(by);
    }
    if (KestRead(stored.data(), p, from, input) != static_cast<int>(count)) {
      return names.image + ": cannot read " + where;
    }
    // Set before the write, so that the buffer is taken as stored values and not as the floats the
    // set was created for.
    out->consign->type = KESTim_INT16_STORED;
    if (KestWrite(stored.data(), p, f, out) != static_cast<int>(count)) {
      return "cannot write plane " + std::to_string(p) + " of frame " + std::to_string(f);
    }
    SetCalib(out->sdata, p, f, scale->factor);
    SetOffset(out->sdata, p, f, scale->offset);
    return std::nullopt;
  };
}

int failed(const char* command, const std::string& why) {
  // The interrupt is asked about first, so a run that was stopped reports that and not the reason
  // its last step gave.
  return Interruptible::interrupted() ? interruptedStatus(command) : unusable(command, why);
}

void note(const char* command, const std::string& file, const std::string& line) {
  (void)std::fprintf(stderr, "kestio %s: %s: %s\n", command, file.c_str(), line.c_str());
}

void declareInAndOut(CLI::App& command, std::string& scan, std::string& output) {
  command.add_option("SCAN", scan, kScanHelp)->required();
  command.add_option("OUT", output, "The file set to write, with its sidecar OUT.json")->required();
}

}  // namespace kestio
