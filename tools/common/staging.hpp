// Outputs that appear whole or not at all, and runs that an interrupt stops cleanly. Every
// subcommand that writes files goes through here:
//
//   const Interruptible interruptible;                     // first: outlives the staging
//   if (auto why = refuseToReplace({out, sidecar}, force)) return unusable(command, *why);
//   auto staging = Staging::beside(out, why);               // a hidden directory beside out
//   write to staging->stage(out) and staging->stage(sidecar), checking
//   Interruptible::interrupted() between pieces of work (return interruptedStatus(command));
//   if (auto why = staging->commit()) return unusable(command, *why);
//
// Whatever goes wrong before commit() returns, the staged files go with the directory, and
// the earlier outputs stay as they were.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct KEST;

namespace kestio {

// While it lives, an interrupt, a hangup, a termination, a closed pipe, SIGUSR1, SIGUSR2 or an
// alarm only raises a flag that the work looks at between planes, and a file grown past the
// size limit fails its write instead of ending the process: either way the staged outputs are
// removed before the tool exits.
class Interruptible {
 public:
  Interruptible();
  Interruptible(const Interruptible&) = delete;
  Interruptible& operator=(const Interruptible&) = delete;
  ~Interruptible();
  static bool interrupted();
};

// Says on stderr that `command` was interrupted and gives the exit status of an interrupted
// run, 128 + the signal's number (130 for Ctrl-C), as a shell reports one.
int interruptedStatus(std::string_view command);

// Why the outputs may not be written: one that is there and not a regular file (a directory,
// a device, a FIFO), or one that is there at all when `force` is false. Nothing when they may.
std::optional<std::string> refuseToReplace(const std::vector<std::string>& outputs, bool force);

// Outputs written into a hidden directory beside their final names and renamed onto them only
// when all are complete. What is not committed goes with the directory.
class Staging {
 public:
  // Beside `anyOutput`; nothing, with the reason, when that directory takes no new entry.
  static std::unique_ptr<Staging> beside(const std::string& anyOutput, std::string& why);
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging();

  // Where to write the output that commit() puts at `finalName`.
  std::string stage(const std::string& finalName);
  // Stages each of `finalNames` and gives where to write the first: a file set's three files
  // are staged together, and the library is handed the staged image name.
  std::string stageAll(std::initializer_list<std::string> finalNames);
  // Puts every staged file at its final name. Either all of them are then in place, or, with
  // the reason given, every final name holds again what it held before (or nothing, where it
  // held nothing): an earlier output is never lost to a failed commit.
  std::optional<std::string> commit();
  // After a commit, every final name back as it was before it (while the staging lives): for a
  // run that fails once its outputs are in place, its standard output lost, say.
  void revert() { restore(moves_.size()); }

 private:
  explicit Staging(std::filesystem::path dir) : dir_(std::move(dir)) {}
  struct Move {
    std::string staged, final, backup;  // backup: the earlier output's copy, empty for none
    bool linked = false;                // the backup is a second name of it, not the name moved
  };
  std::optional<std::string> keepEarlier(std::size_t count);
  void restore(std::size_t renamed);
  std::filesystem::path dir_;
  std::vector<Move> moves_;
};

// Lets go of a file set opened for writing whose staged files are being discarded, without
// closing it: closing would complete the set (its header and the whole info file) only for it
// to be removed. Its memory is the process's until it exits.
void abandon(KEST* kp);

}  // namespace kestio
