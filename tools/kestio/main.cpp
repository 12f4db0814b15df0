// kestio: look inside a kestIO file set, check it, see it, and take it to NIfTI and back.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "scan.hpp"
#include "subcommand.hpp"

namespace {

// Edits (insertions, deletions, substitutions, swaps of neighbours) between two words.
std::size_t distance(std::string_view a, std::string_view b) {
  // d[i][j] is the number of edits between the first i letters of a and the first j of b; the
  // extra row and column stand for the empty word, reached by i deletions or j insertions.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // Two neighbours swapped count as one edit, not two substitutions. For "ifno" and "info",
      // d[3][3] would be 2, but d[1][1] + 1 = 1 wins.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The candidate nearest to `word`, when it is near enough to be what was meant.
std::string nearest(std::string_view word, const std::vector<std::string>& candidates) {
  std::string best;
  // One more than the edits allowed, as the test below is strict. A word of 5 letters may be 2
  // edits away, one of 9 letters 3 and one of 12 letters 4.
  std::size_t bestDistance = std::max<std::size_t>(2, word.size() / 3) + 1;
  for (const auto& candidate : candidates) {
    const std::size_t d = distance(word, candidate);
    // An abbreviation is accepted however much is cut off: "mos" finds mosaic at 3 edits, beyond
    // the limit of 2. Under three letters too many names would match.
    const bool prefix = word.size() >= 3 && candidate.starts_with(word);
    if (prefix || d < bestDistance) {
      best = candidate;
      // At 0 no candidate can win by distance any more, though a later one with the same prefix
      // still replaces this one: "from" ends at from-dicom, which is added after from-nifti.
      // Without a match, best stays empty and no guess is offered.
      bestDistance = prefix ? 0 : d;
    }
  }
  return best;
}

// The library stores names without their dashes; they are put back so that a name compares with
// the word as typed. Positional arguments have neither long nor short names and so add nothing.
std::vector<std::string> optionNames(const CLI::App& command) {
  std::vector<std::string> names{"--help"};
  for (const CLI::Option* option : command.get_options()) {
    for (const auto& name : option->get_lnames()) names.push_back("--" + name);
    for (const auto& name : option->get_snames()) names.push_back("-" + name);
  }
  return names;
}

// The subcommand the command line named, or null.
const CLI::App* namedCommand(const CLI::App& app) {
  const CLI::App* command = nullptr;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App* s) { return s->parsed(); })) {
    command = sub;
  }
  return command;
}

bool isOption(const std::string& word) { return word.size() > 1 && word[0] == '-'; }

// What was wrong with the words left over: an unknown option (a value after it being the
// option's), an unexpected argument or an unknown subcommand, with the nearest known one.
std::string unknownWord(const CLI::App& app, const CLI::App* command,
                        const std::vector<std::string>& extras) {
  const auto option = std::find_if(extras.begin(), extras.end(), isOption);
  const std::string& word = option != extras.end() ? *option : extras.front();
  std::vector<std::string> candidates;
  if (isOption(word)) {
    candidates = optionNames(command ? *command : app);
  } else if (!command) {
    for (const CLI::App* sub : app.get_subcommands({})) candidates.push_back(sub->get_name());
  }
  const std::string word0 = isOption(word) ? word.substr(0, word.find('=')) : word;
  std::string message = (isOption(word) ? "unknown option "
                         : command      ? "unexpected argument "
                                        : "unknown subcommand ") +
                        ("'" + word0 + "'");
  if (const std::string guess = nearest(word0, candidates); !guess.empty()) {
    message += " (did you mean " + guess + "?)";
  }
  return message;
}

// One line on stderr for a command line that could not be parsed, naming what was wrong.
int parseFailure(const CLI::App& app, const CLI::ParseError& e, int argc, char** argv) {
  const CLI::App* command = namedCommand(app);
  const std::string prefix = command ? "kestio " + command->get_name() + ": " : "kestio: ";
  std::string message = e.what();
  std::vector<std::string> extras = command ? command->remaining() : std::vector<std::string>{};
  if (extras.empty()) extras = app.remaining(true);
  if (!command && argc > 1 && argv[1][0] != '-') extras = {argv[1]};  // not a subcommand
  const bool extra = dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr;
  if ((extra || !command) && !extras.empty()) {
    message = unknownWord(app, command, extras);
  } else if (!command) {
    message = "a subcommand is needed";
  }
  const std::string help = command ? "kestio " + command->get_name() + " --help" : "kestio --help";
  (void)std::fprintf(stderr, "%s%s; %s tells more\n", prefix.c_str(), message.c_str(),
                     help.c_str());
  return kestio::kUnusable;
}

// The table of subcommands, in the order --help lists them: one row each.
const kestio::Subcommand* const kSubcommands[] = {
    &kestio::kInfoSubcommand,      &kestio::kCheckSubcommand,     &kestio::kDumpSubcommand,
    &kestio::kMosaicSubcommand,    &kestio::kStatsSubcommand,     &kestio::kToNiftiSubcommand,
    &kestio::kFromNiftiSubcommand, &kestio::kFromDicomSubcommand, &kestio::kToBidsSubcommand,
    &kestio::kAverageSubcommand,   &kestio::kFramesSubcommand,    &kestio::kDecaySubcommand,
    &kestio::kSuvSubcommand,       &kestio::kViewSubcommand,
};

// The subcommand that runs, for a message that reaches main.
const char* gRunning = nullptr;

// Every subcommand runs here: the library's messages in the tool's words, its output checked.
int runSubcommand(const kestio::Subcommand& row, const std::function<int()>& run) {
  gRunning = row.name;
  int status = 0;
  {
    const kestio::LibraryMessages messages(row.name);
    status = run();
  }
  return kestio::finishOutput(row.name, status);
}

int run(int argc, char** argv) {
  CLI::App app{
      "Look inside a kestIO file set (.kimg, .khdr, .kinfo), check it, see it, measure it, and "
      "take it to NIfTI and back.",
      "kestio"};
  app.set_version_flag("--version", "kestio " KESTIO_VERSION);
  app.require_subcommand(1);
  app.footer(
      "Planes and frames count from 0. Exit status: 0 fine, 1 problems found (check), "
      "2 usage, unreadable input or unwritable output, 128 + N when stopped by signal N "
      "(130 for Ctrl-C), its outputs then left as they were.");
  // Each subcommand runs from its own callback, which leaves its exit status here.
  int status = kestio::kUnusable;
  for (const kestio::Subcommand* row : kSubcommands) {
    CLI::App* command = app.add_subcommand(row->name, row->help);
    command->callback(
        [&status, row, run = row->options(*command)] { status = runSubcommand(*row, run); });
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return parseFailure(app, e, argc, argv);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception and must be caught first to get its plain wording
    // instead of what() from the library.
    return kestio::unusable(gRunning != nullptr ? gRunning : "", "out of memory");
  } catch (const std::exception& e) {
    return kestio::unusable(gRunning != nullptr ? gRunning : "", e.what());
  }
}
