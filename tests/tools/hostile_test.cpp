// kestio against hostile inputs: memory and output bounded by the input, inputs that are not
// regular files, JSON nested without end, frame times and half-lives under one set of rules,
// failed and interrupted runs that leave nothing, and messages that name what is wrong.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/file_set.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace {

using kest::test::Outcome;

// A NIfTI-1 image written byte by byte, so that a test reaches headers no writer makes: sizes
// above 32767 in the 16-bit fields, a time step of 0.4 ms. Its data are zeros but for one
// value; an uncompressed one is sparse on disk, a compressed one a few kilobytes per 4 MB.
struct NiftiSpec {
  std::array<std::uint16_t, 4> dims{2, 2, 3, 2};  // as the 16-bit fields hold them
  std::int16_t datatype = 16;                     // DT_FLOAT32
  std::int16_t bitpix = 32;
  float step = 0;           // pixdim[4]
  char units = 2 | 8;       // mm and s
  bool compressed = false;  // .nii.gz
  float first = 5.0F;       // the first value
};

std::vector<unsigned char> headerOf(const NiftiSpec& s) {
  std::vector<unsigned char> h(352, 0);
  const auto put = [&](std::size_t at, const auto& value) {
    std::memcpy(h.data() + at, &value, sizeof value);
  };
  put(0, std::int32_t{348});
  const int count = s.dims[3] > 1 ? 4 : 3;
  put(40, static_cast<std::int16_t>(count));
  for (int i = 0; i < 4; ++i) put(42 + 2 * i, s.dims[static_cast<std::size_t>(i)]);
  for (int i = 4; i < 7; ++i) put(42 + 2 * i, std::uint16_t{1});
  put(70, s.datatype);
  put(72, s.bitpix);
  const float pixdim[8] = {1, 2, 2, 2, s.step, 0, 0, 0};
  std::memcpy(h.data() + 76, pixdim, sizeof pixdim);
  put(108, 352.0F);  // vox_offset
  h[123] = static_cast<unsigned char>(s.units);
  std::memcpy(h.data() + 344, "n+1", 4);
  return h;
}

double dataBytes(const NiftiSpec& s) {
  double n = s.bitpix / 8.0;
  for (const auto d : s.dims) n *= d;
  return n;
}

class Hostile : public kest::test::TempDirTest {
 protected:
  Outcome kestio(std::vector<std::string> args) const {
    // Within a time limit: a run that waits on a FIFO ends as timeout's 124.
    args.insert(args.begin(), {"timeout", "20", KESTIO_TOOL});
    return kest::test::runProgram(std::move(args), dir_);
  }

  // The run with its address space limited to `kib` KiB (ulimit -v).
  Outcome kestioWithin(long kib, const std::vector<std::string>& args) const {
    std::vector<std::string> all{
        "sh", "-c", "ulimit -v " + std::to_string(kib) + R"( && exec "$0" "$@")", KESTIO_TOOL};
    all.insert(all.end(), args.begin(), args.end());
    return kest::test::runProgram(std::move(all), dir_);
  }

  void writeNifti(const std::string& name, const NiftiSpec& s) const {
    const auto header = headerOf(s);
    const auto bytes = static_cast<std::uint64_t>(dataBytes(s));
    if (s.compressed) {
      gzFile gz = gzopen(path(name).c_str(), "wb1");
      ASSERT_NE(gz, nullptr);
      ASSERT_EQ(gzwrite(gz, header.data(), 352), 352);
      std::vector<unsigned char> chunk(1 << 20, 0);
      std::memcpy(chunk.data(), &s.first, sizeof s.first);
      for (std::uint64_t done = 0; done < bytes; done += chunk.size()) {
        const auto n = static_cast<unsigned>(std::min<std::uint64_t>(chunk.size(), bytes - done));
        ASSERT_EQ(gzwrite(gz, chunk.data(), n), static_cast<int>(n));
        chunk[0] = chunk[1] = chunk[2] = chunk[3] = 0;
      }
      ASSERT_EQ(gzclose(gz), Z_OK);
      return;
    }
    const int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, header.data(), 352), 352);
    ASSERT_EQ(write(fd, &s.first, std::min<std::size_t>(sizeof s.first, bytes)),
              static_cast<ssize_t>(std::min<std::size_t>(sizeof s.first, bytes)));
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(352 + bytes)), 0);  // the rest a hole
    close(fd);
  }

  // A small set without frame times, written by from-nifti.
  void writeSet(const std::string& name) {
    writeNifti("small.nii", {});
    const Outcome made = kestio({"from-nifti", path("small.nii"), path(name)});
    ASSERT_EQ(made.status, 0) << made.err;
  }

  // The names in the test's directory besides the outputs of the programs it ran.
  std::set<std::string> entries() const {
    auto names = kest::test::entriesOf(dir_);
    names.erase("stdout");
    names.erase("stderr");
    return names;
  }
};

bool oneLine(const std::string& text) {
  return !text.empty() && text.find('\n') == text.size() - 1;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;  // AddressSanitizer maps terabytes: no ulimit -v for it
#else
constexpr bool kSanitized = false;
#endif

// -------------------------------------------------------------------------------------------
// Memory and output bounded by the input.

// One plane of 8192 x 8192 floats (268 MB, 1.2 MB compressed): the set's 134 MB are far more
// than the input justifies until --allow-large, and then the plane goes through within twice
// its bytes, where the whole plane was once taken as doubles three times over (1.7 GB).
TEST_F(Hostile, ALargePlaneIsWrittenWithinTwiceItsBytes) {
  writeNifti("plane.nii.gz", {.dims = {8192, 8192, 1, 1}, .compressed = true});
  const Outcome refused = kestio({"from-nifti", path("plane.nii.gz"), path("set")});
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(oneLine(refused.err)) << refused.err;
  EXPECT_TRUE(contains(refused.err, "plane.nii.gz: its output would take 134 MB")) << refused.err;
  EXPECT_TRUE(contains(refused.err, "--allow-large")) << refused.err;
  EXPECT_EQ(entries(), std::set<std::string>{"plane.nii.gz"});

  const std::vector<std::string> args{"from-nifti", path("plane.nii.gz"), path("set"),
                                      "--allow-large"};
  const Outcome made = kSanitized ? kestio(args) : kestioWithin(800 * 1024, args);
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(kestio({"check", path("set")}).status, 0);
  kest::test::Handle kp(
      KestOpen(path("set").c_str(),
               KestConsigne(KEST_CONS_MODE, "r", KEST_CONS_TYPE, KESTim_FLOAT32, KEST_CONS_END)));
  ASSERT_TRUE(kp);
  std::vector<float> plane(8192 * 8192);
  ASSERT_EQ(KestRead(plane.data(), 0, 0, kp.get()), 8192 * 8192);
  EXPECT_NEAR(plane[0], 5.0F, 5.0F / 32767);
  EXPECT_EQ(plane[1], 0.0F);
  EXPECT_EQ(plane.back(), 0.0F);
}

// A plane that the process cannot hold is refused before anything is allocated or staged,
// with the memory it needs: 32767 x 32767 floats (4.3 GB, sparse on disk) under 1 GB.
TEST_F(Hostile, APlaneBeyondTheMemoryIsRefusedNamingTheSize) {
  if (kSanitized) GTEST_SKIP() << "ulimit -v and AddressSanitizer exclude each other";
  writeNifti("huge.nii", {.dims = {32767, 32767, 1, 1}});
  const auto start = std::chrono::steady_clock::now();
  const Outcome refused = kestioWithin(1024 * 1024, {"from-nifti", path("huge.nii"), path("set")});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(oneLine(refused.err)) << refused.err;
  EXPECT_TRUE(contains(refused.err, "a plane of 32767 x 32767 values needs 8.6 GB of memory"))
      << refused.err;
  EXPECT_EQ(entries(), std::set<std::string>{"huge.nii"});  // no .kestio-* directory
}

// A 7 kB .nii.gz of 32767 planes of one voxel in 200 frames would become a 297 MB info file.
TEST_F(Hostile, AnInfoFileTheInputCannotJustifyIsRefused) {
  writeNifti("planes.nii.gz",
             {.dims = {1, 1, 32767, 200}, .datatype = 2, .bitpix = 8, .compressed = true});
  const auto start = std::chrono::steady_clock::now();
  const Outcome refused = kestio({"from-nifti", path("planes.nii.gz"), path("set")});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(oneLine(refused.err)) << refused.err;
  EXPECT_TRUE(contains(refused.err, "planes.nii.gz: its output would take 341 MB")) << refused.err;
  EXPECT_EQ(entries(), std::set<std::string>{"planes.nii.gz"});
}

// -------------------------------------------------------------------------------------------
// Inputs that are not regular files, and JSON without end.

TEST_F(Hostile, NoInputIsWaitedOnOrTakenBeyondItsBounds) {
  writeSet("set");
  writeNifti("in.nii", {});
  writeNifti("pair.hdr", {});
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(path("pair.img").c_str(), 0600), 0);
  writeFile("deep.json", std::string(1000000, '[') + std::string(1000000, ']'));
  writeFile("deeper.json", R"({"a": )" + std::string(65, '{') + std::string(65, '}') + "}");
  {
    std::ofstream big(path("big.json"));
    big << "{}";
  }
  std::filesystem::resize_file(path("big.json"), (16U << 20) + 1);  // a hole after "{}"
  const auto p = [this](const char* name) { return path(name); };
  const struct {
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {{"from-nifti", p("in.nii"), p("new"), "--sidecar", p("fifo")},
       p("fifo") + ": not a regular file (a FIFO)"},
      {{"to-bids", p("set"), p("bids"), "--sub", "01", "--meta", p("fifo")},
       p("fifo") + ": not a regular file (a FIFO)"},
      {{"from-nifti", p("fifo"), p("new")}, p("fifo") + ": not a regular file (a FIFO)"},
      {{"from-nifti", p("pair.hdr"), p("new")}, p("pair.img") + ": not a regular file (a FIFO)"},
      {{"to-bids", p("set"), p("bids"), "--sub", "01", "--meta", p("deep.json")},
       p("deep.json") + ": JSON nested more than 64 deep"},
      {{"from-nifti", p("in.nii"), p("new"), "--sidecar", p("deep.json")},
       p("deep.json") + ": JSON nested more than 64 deep"},
      {{"from-nifti", p("in.nii"), p("new"), "--sidecar", p("deeper.json")},
       p("deeper.json") + ": JSON nested more than 64 deep"},
      {{"from-nifti", p("in.nii"), p("new"), "--sidecar", p("big.json")},
       p("big.json") + ": 16777217 bytes, more than the 16777216 that such an input may have"},
  };
  const auto before = entries();
  for (const auto& c : cases) {
    const Outcome run = kestio(c.args);
    EXPECT_EQ(run.status, 2) << c.said << ": " << run.err;
    EXPECT_TRUE(oneLine(run.err)) << run.err;
    EXPECT_TRUE(contains(run.err, c.said)) << run.err;
  }
  EXPECT_EQ(entries(), before);
}

// -------------------------------------------------------------------------------------------
// Frame times and half-lives, by the rules of a sidecar wherever they come from.

TEST_F(Hostile, FrameTimesAndHalfLivesFollowOneSetOfRules) {
  writeSet("set");  // 2 frames, no frame times
  writeNifti("fast.nii", {.step = 0.0004F});
  const Outcome fast = kestio({"from-nifti", path("fast.nii"), path("new")});
  EXPECT_EQ(fast.status, 2);
  EXPECT_TRUE(oneLine(fast.err)) << fast.err;
  EXPECT_TRUE(contains(fast.err, "pixdim[4], frame[0] is 0.0004 s, 0 ms once rounded")) << fast.err;
  writeNifti("timed.nii", {.step = 1.5F});
  const Outcome timed = kestio({"from-nifti", path("timed.nii"), path("timed")});
  ASSERT_EQ(timed.status, 0) << timed.err;
  EXPECT_TRUE(contains(timed.out, "uniform frames from toffset and pixdim[4]")) << timed.out;

  const struct {
    const char* meta;
    const char* said;
  } cases[] = {
      {R"({"FrameTimesStart": [0], "FrameDuration": [60]})",
       "FrameTimesStart gives 1 frame, but the set has 2 frames"},
      {R"({"FrameTimesStart": [0, 60], "FrameDuration": [60, -5]})",
       "FrameDuration[1] is -5 s, not positive"},
      {R"({"FrameTimesStart": [0, "60"], "FrameDuration": [60, 60]})",
       "FrameTimesStart[1] is not a number of seconds"},
      {R"({"FrameTimesStart": [0, 60]})", "FrameTimesStart without FrameDuration"},
      {R"({"RadionuclideHalfLife": 0})", "RadionuclideHalfLife is 0 s: a half-life is positive"},
      {R"({"RadionuclideHalfLife": -6586.2})",
       "RadionuclideHalfLife is -6586.2 s: a half-life is positive"},
  };
  for (const auto& c : cases) {
    writeFile("meta.json", c.meta);
    const Outcome bids =
        kestio({"to-bids", path("set"), path("bids"), "--sub", "01", "--meta", path("meta.json")});
    EXPECT_EQ(bids.status, 2) << c.meta;
    EXPECT_TRUE(oneLine(bids.err)) << bids.err;
    EXPECT_TRUE(contains(bids.err, "meta.json: " + std::string(c.said))) << bids.err;
    const Outcome imported =
        kestio({"from-nifti", path("small.nii"), path("new"), "--sidecar", path("meta.json")});
    EXPECT_EQ(imported.status, 2) << c.meta;
    EXPECT_FALSE(std::filesystem::exists(path("bids")));
  }
}

// -------------------------------------------------------------------------------------------
// A failed or interrupted run leaves nothing new.

TEST_F(Hostile, ALostStandardOutputTakesTheOutputsBack) {
  KEST_SKIP_WITHOUT_DEV_FULL();
  writeSet("set");
  writeFile("meta.json", "{}");
  writeFile("earlier.nii", "earlier");
  const auto before = entries();
  const std::vector<std::vector<std::string>> runs{
      {"to-nifti", path("set"), path("out.nii")},
      {"to-nifti", path("set"), path("earlier.nii"), "--force"},
      {"from-nifti", path("small.nii"), path("new")},
  };
  for (const auto& args : runs) {
    std::vector<std::string> all{"sh", "-c", R"(exec "$0" "$@" > /dev/full)", KESTIO_TOOL};
    all.insert(all.end(), args.begin(), args.end());
    const Outcome run = kest::test::runProgram(all, dir_);
    EXPECT_EQ(run.status, 2) << args[0];
    EXPECT_TRUE(contains(run.err, "cannot write the standard output (No space left on device)"))
        << run.err;
    EXPECT_EQ(entries(), before) << args[0];
  }
  EXPECT_EQ(readFile("earlier.nii"), "earlier");
}

// Killed half way by a signal a pipeline or a user sends: 128 + its number, nothing left.
TEST_F(Hostile, AnInterruptedImportLeavesNothing) {
  writeNifti("many.nii", {.dims = {2048, 2048, 64, 1}});  // 1 GB, sparse
  const auto before = entries();
  for (const int signal : {SIGUSR1, SIGPIPE, SIGTERM, SIGHUP}) {
    std::vector<std::string> args{KESTIO_TOOL, "from-nifti", path("many.nii"), path("set")};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    bool staged = false;
    for (int i = 0; i < 20000 && !staged; ++i) {  // until the staging directory is there
      for (const auto& name : entries()) staged |= name.starts_with(".kestio-");
      if (!staged) usleep(500);
    }
    kill(pid, signal);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(staged) << "the import ended before it could be interrupted";
    ASSERT_TRUE(WIFEXITED(status)) << strsignal(signal);
    EXPECT_EQ(WEXITSTATUS(status), 128 + signal) << strsignal(signal);
    EXPECT_EQ(entries(), before) << strsignal(signal);
  }
}

// -------------------------------------------------------------------------------------------
// Messages that name what is wrong.

TEST_F(Hostile, InfoGivesEverySetAnElement) {
  writeSet("set");
  const Outcome run = kestio({"info", "--json", path("nowhere"), path("set")});
  EXPECT_EQ(run.status, 2);
  const auto answers = nlohmann::json::parse(run.out);
  ASSERT_EQ(answers.size(), 2U);
  EXPECT_EQ(answers[0]["image"], path("nowhere.kimg"));
  EXPECT_EQ(answers[0]["error"], path("nowhere.kimg") + ": missing");
  EXPECT_EQ(answers[1]["image"], path("set.kimg"));
  EXPECT_FALSE(answers[1].contains("error"));
  const Outcome one = kestio({"info", "--json", path("nowhere")});
  EXPECT_EQ(nlohmann::json::parse(one.out)["error"], path("nowhere.kimg") + ": missing");
}

TEST_F(Hostile, MessagesNameTheFileAndWhatIsWrong) {
  writeSet("set");
  writeNifti("wide.nii", {.dims = {40000, 2, 1, 1}});
  for (const char* e : {"kimg", "kinfo"}) {
    std::filesystem::copy_file(path(std::string("set.") + e), path(std::string("headless.") + e));
  }
  const Outcome check = kestio({"check", path("headless")});
  EXPECT_TRUE(contains(check.out, path("headless.kimg") + ": not checked: the info file"))
      << check.out;

  const struct {
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {{"info", path("small.nii")},
       "kestio info: " + path("small.nii") +
           " is a NIfTI image, not a file set: kestio from-nifti " + path("small.nii") + " SCAN"},
      {{"stats", path("set"), "--box", "1:0,0:1,0:1"},
       "kestio stats: --box: the x range 1:0 is reversed"},
      {{"from-nifti", path("wide.nii"), path("new")},
       "kestio from-nifti: " + path("wide.nii") +
           ": its x size (dim[1]) reads -25536, as a size of 40000 does in the 16-bit field"},
      {{"from-nifti", path("small.nii"), path("set"), "--sidecar", path("set.kinfo"), "--force"},
       "kestio from-nifti: " + path("set.kinfo") + " is also an output of this run"},
      {{"to-bids", path("set"), path("."), "--sub", "01", "--meta",
        path("sub-01/pet/sub-01_pet.json"), "--force"},
       "kestio to-bids: " + path("sub-01/pet/sub-01_pet.json") + " is also an output of this run"},
  };
  for (const auto& c : cases) {
    const Outcome run = kestio(c.args);
    EXPECT_EQ(run.status, 2) << c.said;
    EXPECT_TRUE(oneLine(run.err)) << run.err;
    EXPECT_EQ(run.err.rfind(c.said, 0), 0U) << run.err;
  }
  // The same file under another name is the same output.
  ASSERT_EQ(link(path("set.kinfo").c_str(), path("out.json").c_str()), 0);
  const Outcome linked = kestio({"to-nifti", path("set"), path("out.nii"), "--force"});
  EXPECT_EQ(linked.status, 2);
  EXPECT_TRUE(contains(
      linked.err, path("set.kinfo") + " is also an output of this run (" + path("out.json") + ")"))
      << linked.err;
  EXPECT_EQ(kestio({"check", path("set")}).status, 0);
}

}  // namespace
