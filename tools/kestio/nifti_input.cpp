// from-nifti's input, checked before it is read.
#include "nifti_input.hpp"

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/input.hpp"

namespace kestio {
namespace {

bool present(const std::string& name) {
  struct stat st {};
  return stat(name.c_str(), &st) == 0;
}

// The names the NIfTI library may open for `name`: itself, the other file of an Analyze pair,
// and the endings it tries on a name that has none.
std::vector<std::string> openedNames(const std::string& name) {
  std::vector<std::string> names{name};
  constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kPairs{
      {{".hdr", ".img"}, {".img", ".hdr"}, {".hdr.gz", ".img.gz"}, {".img.gz", ".hdr.gz"}}};
  for (const auto& [ending, other] : kPairs) {
    if (name.size() > ending.size() && name.ends_with(ending)) {
      names.push_back(name.substr(0, name.size() - ending.size()) + std::string(other));
      return names;
    }
  }
  if (name.ends_with(".nii") || name.ends_with(".nii.gz")) return names;
  for (const char* ending : {".nii", ".hdr", ".img", ".nii.gz", ".hdr.gz", ".img.gz"}) {
    names.push_back(name + ending);
  }
  return names;
}

std::int16_t shortAt(const unsigned char* bytes, bool swapped) {
  const unsigned char ordered[2] = {swapped ? bytes[1] : bytes[0], swapped ? bytes[0] : bytes[1]};
  std::int16_t value;
  std::memcpy(&value, ordered, 2);
  return value;
}

constexpr const char* kSizeNames[] = {
    "x size", "y size", "number of planes", "number of frames", "size", "size", "size"};

// A NIfTI-1 or Analyze header (348 bytes, either byte order) whose dim[1] .. dim[dim[0]] are
// not all positive: a NIfTI-2 header, or anything else, is left to the NIfTI library.
std::optional<std::string> badSizes(const std::string& name, const unsigned char (&h)[348]) {
  std::int32_t size = 0;
  std::memcpy(&size, h, 4);
  const bool swapped = size != 348;
  if (swapped && __builtin_bswap32(static_cast<std::uint32_t>(size)) != 348) return std::nullopt;
  const int count = shortAt(h + 40, swapped);
  if (count < 1 || count > 7) return std::nullopt;  // the library says what dim[0] is
  for (int i = 1; i <= count; ++i) {
    const int dim = shortAt(h + 40 + std::ptrdiff_t{2} * i, swapped);
    if (dim > 0) continue;
    std::string said = name + ": its " + kSizeNames[i - 1] + " (dim[" + std::to_string(i) +
                       "]) reads " + std::to_string(dim);
    if (dim < 0) {
      said += ", as a size of " + std::to_string(dim + 65536) +
              " does in the 16-bit field of a NIfTI-1 header: a size above " +
              std::to_string(kMaxDimension) + " that neither a NIfTI-1 image nor a file set holds";
    } else {
      said += ": an image has at least 1 voxel along each of its dimensions";
    }
    return said;
  }
  return std::nullopt;
}

// A name that opens the very file open on `fd` (the NIfTI library opens by name only): its
// entry in /proc, where there is one, which does not look the name up again.
std::string nameOf(const Descriptor& fd, const std::string& name) {
  const std::string entry = "/proc/self/fd/" + std::to_string(fd.get());
  return present(entry) ? entry : name;
}

// The first bytes of the header file, through the descriptor found regular.
std::optional<std::string> headerUnfit(const std::string& name, const Descriptor& fd) {
  Znz fp(znzopen(nameOf(fd, name).c_str(), "rb", 1));  // zlib reads a plain file as it is
  unsigned char h[348];
  if (!fp || znzread(h, 1, sizeof h, fp.get()) != sizeof h) return std::nullopt;
  return badSizes(name, h);
}

}  // namespace

std::optional<std::string> inputUnfit(const std::string& name) {
  std::optional<std::string> header;
  for (const auto& candidate : openedNames(name)) {
    if (!present(candidate)) continue;
    std::string why;
    auto fd = openRegular(candidate, why);
    if (!fd) return why;
    const bool isHeader = !candidate.ends_with(".img") && !candidate.ends_with(".img.gz");
    if (isHeader && !header) header = candidate;
    if (isHeader && candidate == *header) {
      if (auto bad = headerUnfit(candidate, *fd)) return bad;
    }
  }
  return std::nullopt;
}

std::optional<std::string> openData(const nifti_image& nim, std::optional<Znz>& out) {
  std::string why;
  auto fd = openRegular(nim.iname, why);
  if (!fd) return why;
  out.emplace(znzopen(nameOf(*fd, nim.iname).c_str(), "rb", nifti_is_gzfile(nim.iname)));
  if (!*out || znzseek(out->get(), static_cast<long>(nim.iname_offset), SEEK_SET) < 0) {
    return std::string(nim.iname) + " is not readable image data";
  }
  return std::nullopt;
}

std::uint64_t inputBytes(const nifti_image& nim) {
  std::uint64_t total = 0;
  for (const char* name : {nim.fname, nim.iname}) {
    struct stat st {};
    if (name != nullptr && stat(name, &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
    if (name == nim.iname || std::strcmp(nim.fname, nim.iname) == 0) break;
  }
  return total;
}

double setBytes(const Layout& layout) {
  const double planes = static_cast<double>(layout.planes) * layout.frames;
  // The info file holds a plane's factor and offset ("32767(1.52593e-04*0.00000e+00)   ") and
  // its stored range ("32767(0*32767)   "): twice its number and some 40 bytes more.
  const double digits = static_cast<double>(std::to_string(layout.planes).size());
  const double infoPerPlane = 2 * digits + 40;
  constexpr double kInfoPerFrame = 48;  // its times and its two "#Fr." lines
  return static_cast<double>(layout.imageBytes()) + planes * infoPerPlane +
         layout.frames * kInfoPerFrame + 348 + 512;
}

std::optional<std::string> costUnjustified(const nifti_image& nim, const Layout& layout,
                                           bool allowLarge) {
  const std::uint64_t read = inputBytes(nim);
  if (!allowLarge) {
    if (auto why = outputUnjustified(setBytes(layout), read)) {
      return std::string(nim.fname) + ": " + *why;
    }
  }
  // A plane as read, and one of floats to write; integers also one of 16-bit stored values
  // (a plane that 16 bits hold is written as its integers).
  const bool integral = nim.datatype != DT_FLOAT32 && nim.datatype != DT_FLOAT64;
  const double plane = static_cast<double>(layout.planeValues());
  const double working = plane * (nim.nbyper + 4.0 + (integral ? 2.0 : 0.0)) + 8.0 * layout.dimX;
  return memoryUnavailable(working, std::string(nim.fname) + ": a plane of " +
                                        std::to_string(layout.dimX) + " x " +
                                        std::to_string(layout.dimY) + " values");
}

}  // namespace kestio
