// from-dicom: the files of the inputs, each read once, and the PET slices among them grouped by
// series.
#include <dcmtk/config/osconfig.h>  // first, as DCMTK requires
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>
#include <utility>

#include "dicom.hpp"
#include "scan.hpp"

namespace kestio::dicom {
namespace {

constexpr char kPetStorage[] = "1.2.840.10008.5.1.4.1.1.128";
constexpr char kEnhancedPetStorage[] = "1.2.840.10008.5.1.4.1.1.130";
constexpr char kLegacyEnhancedPetStorage[] = "1.2.840.10008.5.1.4.1.1.128.1";

// The elements of a dataset by tag, found in one pass over it: DCMTK's look-up walks the list
// from its start for every tag, which was the largest cost of reading many small files.
class Lookup {
 public:
  explicit Lookup(DcmItem& item) {
    for (DcmObject* o = item.nextInContainer(nullptr); o != nullptr; o = item.nextInContainer(o)) {
      if (auto* element = dynamic_cast<DcmElement*>(o))
        byTag_.emplace_back(keyOf(o->getTag()), element);
    }
    std::sort(byTag_.begin(), byTag_.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  [[nodiscard]] DcmElement* find(const DcmTagKey& key) const {
    const auto it = std::lower_bound(byTag_.begin(), byTag_.end(), keyOf(key),
                                     [](const auto& a, std::uint32_t k) { return a.first < k; });
    return it != byTag_.end() && it->first == keyOf(key) ? it->second : nullptr;
  }
  [[nodiscard]] std::string text(const DcmTagKey& key) const {
    OFString value;
    DcmElement* e = find(key);
    if (e == nullptr || e->getOFStringArray(value).bad()) return {};
    std::string out(value.c_str());
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }
  [[nodiscard]] std::optional<double> real(const DcmTagKey& key, unsigned long index = 0) const {
    Float64 value = 0;
    DcmElement* e = find(key);
    if (e == nullptr || e->getFloat64(value, index).bad() || !std::isfinite(value)) return {};
    return value;
  }
  // An integer string (IS) value.
  [[nodiscard]] std::optional<std::int32_t> integer(const DcmTagKey& key) const {
    Sint32 value = 0;
    DcmElement* e = find(key);
    if (e == nullptr || e->getSint32(value).bad()) return std::nullopt;
    return value;
  }
  [[nodiscard]] std::optional<int> whole(const DcmTagKey& key) const {
    Uint16 value = 0;
    DcmElement* e = find(key);
    if (e == nullptr || e->getUint16(value).bad()) return std::nullopt;
    return value;
  }

 private:
  static std::uint32_t keyOf(const DcmTagKey& key) {
    return (std::uint32_t{key.getGroup()} << 16) | key.getElement();
  }
  std::vector<std::pair<std::uint32_t, DcmElement*>> byTag_;
};

// Every regular file of the inputs, directories searched recursively, in name order.
std::optional<std::string> collectFiles(const std::vector<std::string>& inputs,
                                        std::vector<std::string>& files, int& notFiles) {
  namespace fs = std::filesystem;
  for (const auto& input : inputs) {
    std::error_code error;
    const auto status = fs::status(input, error);
    if (error || !fs::exists(status)) return input + ": no such file or directory";
    if (fs::is_regular_file(status)) {
      files.push_back(input);
      continue;
    }
    if (!fs::is_directory(status)) return input + ": not a regular file or a directory";
    std::vector<std::string> found;
    fs::recursive_directory_iterator it(input, fs::directory_options::skip_permission_denied,
                                        error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      std::error_code ignored;
      if (it->is_regular_file(ignored)) {
        found.push_back(it->path().string());
      } else if (!it->is_directory(ignored)) {
        ++notFiles;  // a FIFO or a device would block the reader
      }
    }
    if (error) return input + ": cannot be searched (" + error.message() + ")";
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
  }
  return std::nullopt;
}

enum class Kind { pet, other, enhanced, damaged, again };

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) (void)::close(fd);
  }
};

// Up to `size` bytes from `fd`; fewer when the file ends first.
std::size_t readUpTo(int fd, char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// A DICOM file begins with a 128-byte preamble and "DICM"; one without them begins with a tag
// of group 2 or 8 in little-endian order.
bool preambled(const char* head, std::size_t size) {
  return size >= 132 && std::memcmp(head + 128, "DICM", 4) == 0;
}
bool bareDataset(const char* head, std::size_t size) {
  return size >= 8 && (head[0] == 2 || head[0] == 8) && head[1] == 0;
}

// The file's dataset, read with one open and one pass: opened without blocking (a FIFO put in
// place of a file never stalls the run) and checked as a regular file on the open descriptor.
// Files seen before under another name (a directory and a file in it) are read once.
// `bytes` is the caller's, kept from file to file: its pages are made once, not for every file.
Kind readDicom(const std::string& path, std::set<std::pair<dev_t, ino_t>>& seen,
               std::vector<char>& bytes, std::shared_ptr<DcmFileFormat>& file,
               std::uintmax_t& fileBytes) {
  Descriptor d{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  struct stat st {};
  if (d.fd < 0 || ::fstat(d.fd, &st) != 0 || !S_ISREG(st.st_mode)) return Kind::other;
  if (!seen.emplace(st.st_dev, st.st_ino).second) return Kind::again;
  const auto size = static_cast<std::size_t>(st.st_size);
  fileBytes = size;
  char start[132];
  const std::size_t head = readUpTo(d.fd, start, std::min<std::size_t>(size, sizeof start));
  const bool part10 = preambled(start, head);
  if (!part10 && !bareDataset(start, head)) return Kind::other;  // not read further
  if (bytes.size() < size) bytes.resize(size);  // grown only: no page is cleared twice
  std::memcpy(bytes.data(), start, head);
  const std::size_t got = head + readUpTo(d.fd, bytes.data() + head, size - head);
  DcmInputBufferStream stream;
  stream.setBuffer(bytes.data(), static_cast<offile_off_t>(got));
  stream.setEos();
  file = std::make_shared<DcmFileFormat>();
  file->transferInit();
  const OFCondition read = file->read(stream, EXS_Unknown, EGL_noChange, DCM_MaxReadLength);
  file->transferEnd();
  if (read.good()) return Kind::pet;  // so far: the dataset says what it is
  file.reset();
  return part10 ? Kind::damaged : Kind::other;
}

// A number the set is made from: absent is nothing; a value that is no finite number, or one
// beyond a float's range, is refused naming its tag rather than taken as absent.
std::optional<double> strict(const Lookup& ds, const DcmTagKey& key, unsigned long index,
                             std::string& refusal) {
  OFString given;
  DcmElement* element = ds.find(key);
  if (element == nullptr || element->getOFString(given, index).bad()) return std::nullopt;
  std::string_view word(given.c_str());
  while (!word.empty() && word.front() == ' ') word.remove_prefix(1);
  while (!word.empty() && word.back() == ' ') word.remove_suffix(1);
  if (word.empty()) return std::nullopt;
  const auto parsed = decimal(word);
  const bool complete = parsed.has_value();
  const double value = parsed.value_or(0.0);
  if (complete && std::isfinite(value) && std::fabs(value) <= FLT_MAX) return value;
  if (refusal.empty()) {
    refusal = std::string(DcmTag(key).getTagName()) + " " + std::string(word) +
              (complete && std::isfinite(value) ? " is beyond the range of a float"
                                                : " is not a finite number");
  }
  return std::nullopt;
}

// Philips' activity-concentration scale factor, a decimal string in a private group that an
// implicit-VR file gives as bytes of unknown VR.
std::optional<double> activityScale(const Lookup& ds) {
  static const DcmTagKey kCreator(0x7053, 0x0010);
  static const DcmTagKey kScale(0x7053, 0x1009);
  if (ds.text(kCreator) != "Philips PET Private Group") return std::nullopt;
  DcmElement* element = ds.find(kScale);
  if (element == nullptr) return std::nullopt;
  std::string word;
  if (element->getVR() != EVR_DS) {  // unknown VR: the text as bytes
    Uint8* bytes = nullptr;
    if (element->getUint8Array(bytes).bad() || bytes == nullptr) return std::nullopt;
    word.assign(reinterpret_cast<const char*>(bytes), element->getLengthField());
  } else {
    OFString given;
    if (element->getOFString(given, 0).bad()) return std::nullopt;
    word = given.c_str();
  }
  while (!word.empty() && (word.back() == ' ' || word.back() == '\0')) word.pop_back();
  while (!word.empty() && word.front() == ' ') word.erase(0, 1);
  const auto value = decimal(word);
  if (!value || !(*value > 0) || *value > FLT_MAX) return std::nullopt;
  return value;
}

void readPosition(const Lookup& ds, Slice& s) {
  bool geometry = true;
  for (unsigned long i = 0; i < 3; ++i) {
    const auto p = strict(ds, DCM_ImagePositionPatient, i, s.refusal);
    const auto r = ds.real(DCM_ImageOrientationPatient, i);
    const auto c = ds.real(DCM_ImageOrientationPatient, i + 3);
    geometry = geometry && p && r && c;
    s.position[i] = p.value_or(0);
    s.rowDir[i] = r.value_or(0);
    s.colDir[i] = c.value_or(0);
  }
  const auto rowSpacing = strict(ds, DCM_PixelSpacing, 0, s.refusal);
  const auto colSpacing = strict(ds, DCM_PixelSpacing, 1, s.refusal);
  s.hasGeometry = geometry && rowSpacing && colSpacing && *rowSpacing > 0 && *colSpacing > 0;
  s.rowSpacing = rowSpacing.value_or(0);
  s.colSpacing = colSpacing.value_or(0);
}

void readFormat(const Lookup& ds, Slice& s) {
  s.rows = ds.whole(DCM_Rows).value_or(0);
  s.cols = ds.whole(DCM_Columns).value_or(0);
  s.bitsAllocated = ds.whole(DCM_BitsAllocated).value_or(0);
  s.bitsStored = ds.whole(DCM_BitsStored).value_or(s.bitsAllocated);
  s.highBit = ds.whole(DCM_HighBit).value_or(s.bitsStored - 1);
  s.pixelRep = ds.whole(DCM_PixelRepresentation).value_or(0);
  s.samples = ds.whole(DCM_SamplesPerPixel).value_or(1);
  s.slope = strict(ds, DCM_RescaleSlope, 0, s.refusal).value_or(1.0);
  s.intercept = strict(ds, DCM_RescaleIntercept, 0, s.refusal).value_or(0.0);
}

// What the dataset is: a PET image of its own, one of several images, or something else.
Kind kindOf(const Lookup& ds) {
  const std::string sopClass = ds.text(DCM_SOPClassUID);
  if (sopClass == kEnhancedPetStorage || sopClass == kLegacyEnhancedPetStorage) {
    return Kind::enhanced;
  }
  if (sopClass != kPetStorage && !(sopClass.empty() && ds.text(DCM_Modality) == "PT")) {
    return Kind::other;
  }
  const auto frames = ds.integer(DCM_NumberOfFrames);
  if (frames && *frames > 1) return Kind::enhanced;  // several images in one file
  return Kind::pet;
}

Slice sliceOf(const std::string& path, std::shared_ptr<DcmFileFormat> file, const Lookup& ds) {
  Slice s;
  s.path = path;
  s.pixelData = ds.find(DCM_PixelData);
  s.series = ds.text(DCM_SeriesInstanceUID);
  s.description = ds.text(DCM_SeriesDescription);
  s.instance = ds.text(DCM_SOPInstanceUID);
  readPosition(ds, s);
  readFormat(ds, s);
  s.stamp = {ds.text(DCM_AcquisitionDateTime), ds.text(DCM_AcquisitionDate),
             ds.text(DCM_AcquisitionTime)};
  s.durationMs = ds.integer(DCM_ActualFrameDuration);
  s.decayFactor = ds.real(DCM_DecayFactor);
  s.triggerTime = ds.real(DCM_TriggerTime);
  s.activityScale = activityScale(ds);
  s.gated = ds.text(DCM_SeriesType).starts_with("GATED");
  s.file = std::move(file);
  return s;
}

std::string seriesLine(const std::string& uid, const std::vector<Slice>& slices) {
  std::set<std::string> stamps;  // one per frame
  std::vector<double> along;
  for (const Slice& s : slices) {
    stamps.insert(s.stamp.dateTime + "/" + s.stamp.date + "/" + s.stamp.time);
    along.push_back(dot(s.position, cross(s.rowDir, s.colDir)));
  }
  const std::string& description = slices.front().description;
  return uid + (description.empty() ? "" : " \"" + description + "\"") + ": " +
         counted(stamps.size(), "frame") + " of " +
         counted(distinctPositions(along).size(), "slice") + " (" + counted(slices.size(), "file") +
         ")";
}

// Says why no series is chosen, then the series there are.
void listSeries(const std::string& why, const Found& found) {
  (void)unusable(kCommand, why);
  for (const auto& uid : found.order) {
    (void)unusable(kCommand, "  " + seriesLine(uid, found.series.at(uid)));
  }
}

}  // namespace

std::string text(DcmItem& item, const DcmTagKey& key) {
  OFString value;
  if (item.findAndGetOFStringArray(key, value).bad()) return {};
  std::string out(value.c_str());
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::optional<double> real(DcmItem& item, const DcmTagKey& key, unsigned long index) {
  Float64 value = 0;
  if (item.findAndGetFloat64(key, value, index).bad() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<double> decimal(std::string_view text) {
  const std::string_view digits = !text.empty() && text.front() == '+' ? text.substr(1) : text;
  double value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> findSlices(const std::vector<std::string>& inputs, Found& found) {
  std::vector<std::string> files;
  if (auto why = collectFiles(inputs, files, found.skipped)) return why;
  found.files = files.size();
  std::set<std::pair<dev_t, ino_t>> seen;
  std::vector<char> buffer;
  for (const auto& path : files) {
    std::shared_ptr<DcmFileFormat> file;
    std::uintmax_t bytes = 0;
    Kind kind = readDicom(path, seen, buffer, file, bytes);
    if (kind == Kind::again) continue;
    std::optional<Lookup> elements;
    if (kind == Kind::pet) {
      elements.emplace(*file->getDataset());
      kind = kindOf(*elements);
    }
    if (kind == Kind::enhanced) ++found.enhanced;
    if (kind == Kind::damaged) found.damaged.push_back(path);
    if (kind != Kind::pet) {
      ++found.skipped;
      continue;
    }
    Slice slice = sliceOf(path, std::move(file), *elements);
    slice.fileBytes = bytes;
    auto [it, fresh] = found.series.try_emplace(slice.series);
    if (fresh) found.order.push_back(slice.series);
    it->second.push_back(std::move(slice));
  }
  return std::nullopt;
}

std::optional<std::string> chooseSeries(const std::string& inputs, const std::string& asked,
                                        Found& found) {
  if (found.series.empty()) {
    (void)unusable(
        kCommand,
        inputs + ": no PET image among " + counted(found.files, "file") +
            (found.enhanced > 0 ? " (" + counted(static_cast<std::size_t>(found.enhanced), "file") +
                                      " of several images each, which "
                                      "this tool does not read)"
                                : ""));
    return std::nullopt;
  }
  std::string chosen = asked.empty() ? found.order.front() : asked;
  if (!asked.empty() && !found.series.contains(asked)) {
    listSeries(inputs + ": no PET series " + asked + "; there are:", found);
    return std::nullopt;
  }
  if (asked.empty() && found.series.size() > 1) {
    listSeries(inputs + ": " + std::to_string(found.series.size()) +
                   " PET series; --series UID chooses one:",
               found);
    return std::nullopt;
  }
  for (const auto& uid : found.order) {
    if (uid != chosen) found.skipped += static_cast<int>(found.series[uid].size());
  }
  return chosen;
}

}  // namespace kestio::dicom
