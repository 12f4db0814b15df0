// A program run as a user runs it, its standard output and error caught through files.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace kest::test {

struct Outcome {
  int status;  // the exit status, 128 + the signal for a program killed by one
  std::string out, err;
};

// args[0] is the program, looked up on PATH when it holds no slash; the two outputs go through
// the files stdout and stderr of `dir`.
inline Outcome runProgram(std::vector<std::string> args, const std::filesystem::path& dir) {
  const std::string out = (dir / "stdout").string();
  const std::string err = (dir / "stderr").string();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {-1, "", "cannot start " + args[0]};
  int status = 0;
  waitpid(pid, &status, 0);
  const auto text = [](const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text(out), text(err)};
}

}  // namespace kest::test
