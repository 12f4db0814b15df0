// kestio view: serves a page that shows file sets (NiiVue for the images, uPlot for the curves)
// on 127.0.0.1 only, under a path holding a random token, so that another user of the computer,
// who can reach the port but not read the token, gets 403 and not the study.
#include "view.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "commands.hpp"
#include "staging.hpp"
#include "subcommand.hpp"
#include "view_study.hpp"

extern char** environ;

namespace kestio {
namespace {

constexpr char kCommand[] = "view";
constexpr char kHost[] = "127.0.0.1";
constexpr std::size_t kTokenBytes = 16;  // 128 bits, written as 32 hexadecimal digits
constexpr int kMaxInt = std::numeric_limits<int>::max();
constexpr std::size_t kThreads = 8;  // more than the connections a browser opens to one server

// The page's files, the only ones served, with their types.
struct PageFile {
  const char* name;
  const char* type;
};
constexpr PageFile kPageFiles[] = {
    {"index.html", "text/html; charset=utf-8"},
    {"view.js", "text/javascript; charset=utf-8"},
    {"view.css", "text/css; charset=utf-8"},
    {"niivue.js", "text/javascript; charset=utf-8"},
    {"uPlot.esm.js", "text/javascript; charset=utf-8"},
    {"uPlot.min.css", "text/css; charset=utf-8"},
    {"LICENSE.uPlot", "text/plain; charset=utf-8"},
};

// A token from the kernel's random source, or nothing when it gives none.
std::optional<std::string> randomToken() {
  unsigned char bytes[kTokenBytes];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

// Whether the path starts with /TOKEN/ (or is /TOKEN), compared in a time that does not depend
// on where the first wrong character is.
bool carriesToken(const std::string& path, const std::string& token) {
  if (path.size() < token.size() + 1 || path[0] != '/') return false;
  unsigned difference = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    difference |= static_cast<unsigned char>(path[i + 1]) ^ static_cast<unsigned char>(token[i]);
  }
  const std::size_t end = token.size() + 1;
  return difference == 0 && (path.size() == end || path[end] == '/');
}

// The page's directory: share/kestio/view beside the installed program, else the build tree's.
std::filesystem::path pageDirectory() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    const auto installed = self.parent_path().parent_path() / "share" / "kestio" / "view";
    if (std::filesystem::is_regular_file(installed / "index.html", error)) return installed;
  }
  return KESTIO_VIEW_BUILD_DIR;
}

std::optional<std::string> readWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A whole number from a request, within [low, high].
std::optional<int> wholeNumber(std::string_view text, int low, int high) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

void refuse(httplib::Response& response, int status, const std::string& why) {
  response.status = status;
  response.set_content(why + "\n", "text/plain; charset=utf-8");
}

// ?scan=S&frame=F&voxel=X,Y,Z&radius=R: the point the page asks about.
std::optional<std::string> parsePoint(const httplib::Request& request, const Study& study,
                                      std::size_t& scan, int& frame, Region& region) {
  const auto s =
      wholeNumber(request.get_param_value("scan"), 0, static_cast<int>(study.size()) - 1);
  const auto f = wholeNumber(request.get_param_value("frame"), 0, kMaxInt);
  if (!s || !f) return std::string("scan and frame are whole numbers within the study");
  scan = static_cast<std::size_t>(*s);
  frame = *f;
  const std::string voxel = request.get_param_value("voxel");
  std::size_t at = 0;
  for (std::size_t c = 0; c < 3; ++c) {
    const std::size_t comma = c < 2 ? voxel.find(',', at) : voxel.size();
    if (comma == std::string::npos) return std::string("voxel is X,Y,Z");
    const auto v = wholeNumber(std::string_view(voxel).substr(at, comma - at), 0, kMaxInt);
    if (!v) return std::string("voxel is X,Y,Z, three whole numbers");
    region.voxel[c] = *v;
    at = comma + 1;
  }
  region.radiusMm = 0;
  if (request.has_param("radius")) {
    const std::string text = request.get_param_value("radius");
    double r = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), r);
    if (error != std::errc{} || end != text.data() + text.size() || !(r >= 0) ||
        r > Study::kMaxRadiusMm) {
      return "radius is a number of mm from 0 to " + shortest(Study::kMaxRadiusMm);
    }
    region.radiusMm = r;
  }
  return std::nullopt;
}

// The routes under /TOKEN/: the page's files and the study's data.
void route(httplib::Server& server, const std::string& base, Study& study,
           const std::filesystem::path& page) {
  server.Get(base, [base](const httplib::Request&, httplib::Response& response) {
    response.set_redirect(base + "/");
  });
  for (const PageFile& file : kPageFiles) {
    const std::string path = base + "/" + (file.name == std::string("index.html") ? "" : file.name);
    server.Get(path, [&page, file](const httplib::Request&, httplib::Response& response) {
      if (auto text = readWhole(page / file.name)) return response.set_content(*text, file.type);
      refuse(response, 500, "the page's file " + (page / file.name).string() + " is missing");
    });
  }
  server.Get(base + "/api/info", [&study](const httplib::Request&, httplib::Response& response) {
    response.set_content(jsonText(study.info()), "application/json");
  });
  server.Get(base + "/api/regions", [&study](const httplib::Request& request,
                                             httplib::Response& response) {
    const auto s =
        wholeNumber(request.get_param_value("scan"), 0, static_cast<int>(study.size()) - 1);
    if (!s) return refuse(response, 400, "scan is a whole number within the study");
    response.set_content(jsonText(study.regions(static_cast<std::size_t>(*s))), "application/json");
  });
  server.Get(base + R"(/api/frame/(\d+)/(\d+)\.nii)", [&study](const httplib::Request& request,
                                                               httplib::Response& response) {
    const auto s = wholeNumber(request.matches[1].str(), 0, static_cast<int>(study.size()) - 1);
    const auto f = wholeNumber(request.matches[2].str(), 0, kMaxInt);
    std::string bytes;
    if (!s) return refuse(response, 404, "no such scan");
    if (auto why = study.frameImage(static_cast<std::size_t>(*s), *f, bytes)) {
      return refuse(response, 404, *why);
    }
    response.set_content(std::move(bytes), "application/octet-stream");
  });
  server.Get(
      base + "/api/window", [&study](const httplib::Request& request, httplib::Response& response) {
        const auto s =
            wholeNumber(request.get_param_value("scan"), 0, static_cast<int>(study.size()) - 1);
        const auto f = wholeNumber(request.get_param_value("frame"), 0, kMaxInt);
        nlohmann::ordered_json out;
        if (!s || !f) return refuse(response, 400, "scan and frame are whole numbers");
        if (auto why = study.window(static_cast<std::size_t>(*s), *f,
                                    request.get_param_value("window"), out)) {
          return refuse(response, 400, *why);
        }
        response.set_content(jsonText(out), "application/json");
      });
  server.Get(base + "/api/point",
             [&study](const httplib::Request& request, httplib::Response& response) {
               std::size_t s = 0;
               int f = 0;
               Region region;
               nlohmann::ordered_json out;
               if (auto why = parsePoint(request, study, s, f, region)) {
                 return refuse(response, 400, *why);
               }
               if (auto why = study.point(s, f, region, out)) return refuse(response, 404, *why);
               response.set_content(jsonText(out), "application/json");
             });
}

// Every request must carry the token; every answer is for this page only and not kept.
void guard(httplib::Server& server, const std::string& token) {
  server.set_default_headers({{"Cache-Control", "no-store"},
                              {"X-Content-Type-Options", "nosniff"},
                              {"X-Frame-Options", "DENY"},
                              {"Referrer-Policy", "no-referrer"}});
  server.set_pre_routing_handler(
      [token](const httplib::Request& request, httplib::Response& response) {
        if (carriesToken(request.path, token)) return httplib::Server::HandlerResponse::Unhandled;
        refuse(response, 403, "forbidden: the address kestio view printed carries a token");
        return httplib::Server::HandlerResponse::Handled;
      });
  // Not the library's default SO_REUSEPORT, which would let a second server share the port.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    (void)setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // A connection kept open holds one of the pool's threads until it has been idle for the
  // keep-alive time: with fewer threads than the browser's connections to one server (6), or
  // the library's 5 s, a request could wait seconds for a thread, and Ctrl-C for the browser.
  server.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  server.set_keep_alive_timeout(1);
}

// The browser opened on the page, through a file only this user can read: an address given on
// a command line is visible to every user of the computer, and it carries the token.
std::optional<std::filesystem::path> openBrowser(const std::string& url) {
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    return std::nullopt;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string path =
      std::string(runtime != nullptr ? runtime : "/tmp") + "/kestio-view-XXXXXX.html";
  const int fd = mkstemps(path.data(), 5);  // mode 0600
  if (fd < 0) return std::nullopt;
  const std::string page = "<!doctype html><meta http-equiv=\"refresh\" content=\"0;url=" + url +
                           "\"><a href=\"" + url + "\">kestio view</a>\n";
  const bool written = write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size());
  (void)close(fd);
  if (!written) {
    (void)std::remove(path.c_str());
    return std::nullopt;
  }
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>("xdg-open"), path.data(), nullptr};
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) == 0) {
    std::thread([pid] { (void)waitpid(pid, nullptr, 0); }).detach();
  }
  return path;
}

}  // namespace

void declareViewOptions(CLI::App& command, ViewOptions& options) {
  command
      .add_option("SCAN", options.scans, "The file sets, each by its base name or one of its files")
      ->required();
  command.add_option("--port", options.port, "The port on 127.0.0.1 (0: a free one)")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  command.add_flag("--no-browser", options.noBrowser, "Print the address only; open no browser");
  declareRegionOptions(command, options.regions);
}

int runView(const ViewOptions& options) {
  const Interruptible interruptible;
  if (auto why = refusedRegions(options.regions)) return unusable(kCommand, *why);
  Study study;
  if (auto why = Study::open(options.scans, options.regions, study)) {
    return unusable(kCommand, *why);
  }
  const auto token = randomToken();
  if (!token) return unusable(kCommand, "the system gives no random numbers for the page's token");
  const std::filesystem::path page = pageDirectory();
  httplib::Server server;
  guard(server, *token);
  route(server, "/" + *token, study, page);
  int port = options.port;
  if (port == 0) {
    port = server.bind_to_any_port(kHost);
  } else if (!server.bind_to_port(kHost, port)) {
    port = -1;
  }
  if (port <= 0) {
    return unusable(kCommand, std::string("cannot listen on ") + kHost + ":" +
                                  std::to_string(options.port) + " (" + std::strerror(errno) + ")");
  }
  const std::string url =
      "http://" + std::string(kHost) + ":" + std::to_string(port) + "/" + *token + "/";
  std::atomic<bool> ended{false};
  std::thread listener([&server, &ended] {
    (void)server.listen_after_bind();
    ended = true;
  });
  emit(url + "\n");
  (void)std::fflush(stdout);
  (void)std::fprintf(stderr, "kestio view: serving %zu file set%s; Ctrl-C stops\n", study.size(),
                     study.size() == 1 ? "" : "s");
  const auto opened = options.noBrowser ? std::nullopt : openBrowser(url);
  while (!Interruptible::interrupted() && !ended) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  server.stop();
  listener.join();
  if (opened) (void)std::remove(opened->c_str());
  (void)std::fprintf(stderr, "kestio view: stopped\n");
  return kFine;
}

namespace {
std::function<int()> viewCommand(CLI::App& command) {
  return declared(command, declareViewOptions, runView);
}
}  // namespace

constexpr Subcommand kViewSubcommand{
    "view", "A page in the browser showing file sets, served on 127.0.0.1 under a secret address",
    viewCommand};

}  // namespace kestio
