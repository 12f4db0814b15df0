// Helpers the fuzz targets share: inputs as real files, and checks that stop the run.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kest::fuzz {

// Between the parts of a file-set input: header, info file, image file.
constexpr std::string_view kPartSeparator = "\n--kest--\n";

// A finding: libFuzzer (or the replay) reports the abort with the input that caused it. On the
// standard output, since the fuzzing runs close the error stream the library writes to.
[[noreturn]] inline void fail(const char* what) {
  (void)std::printf("fuzz check failed: %s\n", what);
  (void)std::fflush(stdout);
  std::abort();
}
inline void check(bool holds, const char* what) {
  if (!holds) fail(what);
}

// A stream over an anonymous file holding the bytes, positioned at its start: a real
// descriptor, so that fstat sizes it as it would a file on disk.
inline std::FILE* memoryFile(const std::uint8_t* data, std::size_t size, const char* mode = "w+b") {
  const int fd = memfd_create("kest-fuzz", 0);
  if (fd < 0) fail("memfd_create");
  std::FILE* fp = fdopen(fd, mode);
  if (fp == nullptr) fail("fdopen");
  if (size != 0 && std::fwrite(data, 1, size, fp) != size) fail("writing the input");
  if (std::fflush(fp) != 0 || std::fseek(fp, 0, SEEK_SET) != 0) fail("rewinding the input");
  return fp;
}

// Everything the stream holds, from its start.
inline std::vector<std::uint8_t> contentsOf(std::FILE* fp) {
  std::vector<std::uint8_t> bytes;
  if (std::fflush(fp) != 0 || std::fseek(fp, 0, SEEK_SET) != 0) fail("rewinding the output");
  for (int c = std::fgetc(fp); c != EOF; c = std::fgetc(fp)) {
    bytes.push_back(static_cast<std::uint8_t>(c));
  }
  return bytes;
}

// A directory of the process's own for file sets, in memory where the system offers it,
// removed at exit.
class ScratchDir {
 public:
  ScratchDir() {
    std::error_code error;
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", error)
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string pattern = (base / "kest-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
    dir_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string path(std::string_view name) const { return (dir_ / name).string(); }

  // Replaces the file with the bytes.
  void write(std::string_view name, const std::uint8_t* data, std::size_t size) const {
    std::FILE* fp = std::fopen(path(name).c_str(), "wb");
    if (fp == nullptr) fail("creating a file of the set");
    if (size != 0 && std::fwrite(data, 1, size, fp) != size) fail("writing a file of the set");
    if (std::fclose(fp) != 0) fail("closing a file of the set");
  }

  void remove(std::string_view name) const {
    std::error_code ignored;
    std::filesystem::remove(path(name), ignored);
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace kest::fuzz
