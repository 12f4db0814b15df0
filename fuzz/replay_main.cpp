// Runs a fuzz target over files and directories of inputs, as libFuzzer would run one input:
// the builds without libFuzzer replay every corpus and every crasher through it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// The regular files of a directory in name order, or the file itself; hidden files, such as
// the one that keeps an empty crasher directory in the repository, are no inputs.
std::vector<std::filesystem::path> inputsOf(const std::filesystem::path& where) {
  std::vector<std::filesystem::path> inputs;
  if (!std::filesystem::is_directory(where)) {
    inputs.push_back(where);
    return inputs;
  }
  for (const auto& entry : std::filesystem::directory_iterator(where)) {
    if (entry.is_regular_file() && entry.path().filename().string().front() != '.') {
      inputs.push_back(entry.path());
    }
  }
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    std::error_code error;
    if (!std::filesystem::exists(argv[i], error)) {
      (void)std::fprintf(stderr, "replay: no such input: %s\n", argv[i]);
      return 1;
    }
    for (const auto& input : inputsOf(argv[i])) {
      std::ifstream in(input, std::ios::binary);
      const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>()};
      if (!in.eof() && in.fail()) {
        (void)std::fprintf(stderr, "replay: can't read %s\n", input.c_str());
        return 1;
      }
      (void)std::fprintf(stderr, "replay: %s\n", input.c_str());
      std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
      (void)LLVMFuzzerTestOneInput(data.data(), data.size());
      ++replayed;
    }
  }
  (void)std::printf("replayed %zu inputs\n", replayed);
  return replayed > 0 ? 0 : 1;  // an empty corpus is a mistake, not a pass
}
