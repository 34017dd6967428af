// Start-up of the desktop app against a bare WebKitGTK window (bare_window.c), on one private X
// display, runs alternated (app first in even rounds, the bare window first in odd ones), each
// run with fresh home, data, cache and config folders:
//   - the window mapped: from spawning the program until its top-level window is viewable;
//   - first content: the first grabbed frame of that window that is not one flat colour (for
//     the app, the boot placeholder of the entry page);
//   - first screen: the first frame that already shows what the window shows once it has
//     settled (for the app its first screen, for the bare window its page);
//   - idle memory: the resident memory (VmRSS) of the program and every process under it (the
//     web and network processes), summed, after it has sat idle; the proportional set size
//     (Pss, shared pages split among their users) beside it.
//
//   bench_startup [--runs N] [--idle-seconds S] [--also NAME=PATH]
//
// `--also` adds another build of the app to the rotation (an older one, to show a change).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/harness.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Frames are compared on every fourth pixel of every fourth row: enough to see a screen change,
// small enough to keep every frame of a start in memory.
constexpr int kSampleStep = 4;
// Two frames show the same screen when at most this share of sampled pixels differs (a caret
// or a cursor blink is not a different screen).
constexpr double kSameScreenShare = 0.002;
// A window has settled when its frames have shown the same screen this long.
constexpr auto kSettledFor = std::chrono::seconds(2);
// A start that has not settled by then is reported as such.
constexpr auto kStartLimit = std::chrono::seconds(90);
// Pause between two grabs; a grab itself takes a few milliseconds.
constexpr auto kGrabPause = std::chrono::milliseconds(5);

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Frame {
  double at_ms = 0;
  std::vector<std::uint32_t> pixels;
};

std::optional<Frame> grab(Display* display, Window window, Clock::time_point t0) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return std::nullopt;
  XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  Frame frame;
  frame.at_ms = ms_since(t0);
  for (int y = 0; y < attributes.height; y += kSampleStep) {
    for (int x = 0; x < attributes.width; x += kSampleStep) {
      frame.pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xffffff));
    }
  }
  XDestroyImage(image);
  return frame;
}

bool flat(const Frame& f) {
  return std::all_of(f.pixels.begin(), f.pixels.end(), [&](std::uint32_t p) { return p == f.pixels.front(); });
}

bool same_screen(const Frame& a, const Frame& b) {
  if (a.pixels.size() != b.pixels.size()) return false;
  std::size_t differing = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) differing += a.pixels[i] != b.pixels[i];
  return static_cast<double>(differing) <= kSameScreenShare * static_cast<double>(a.pixels.size());
}

// The viewable top-level window that the process `pid` set as its own (_NET_WM_PID).
std::optional<Window> window_of(Display* display, pid_t pid) {
  const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  Window root_return, parent_return;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent_return, &children, &count)) {
    return std::nullopt;
  }
  std::optional<Window> found;
  for (unsigned i = 0; i < count && !found; ++i) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, children[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) == Success &&
        data != nullptr && items == 1 && format == 32) {
      const auto owner = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
      XWindowAttributes attributes;
      if (owner == pid && XGetWindowAttributes(display, children[i], &attributes) &&
          attributes.map_state == IsViewable) {
        found = children[i];
      }
    }
    if (data) XFree(data);
  }
  if (children) XFree(children);
  return found;
}

// `pid` and every process below it.
std::vector<pid_t> process_tree(pid_t pid) {
  std::multimap<pid_t, pid_t> children;
  DIR* proc = opendir("/proc");
  while (dirent* entry = readdir(proc)) {
    const pid_t p = std::atoi(entry->d_name);
    if (p <= 0) continue;
    std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("PPid:")) {
        children.emplace(std::atoi(line.c_str() + 5), p);
        break;
      }
    }
  }
  closedir(proc);
  std::vector<pid_t> out{pid};
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto [from, to] = children.equal_range(out[i]);
    for (auto it = from; it != to; ++it) out.push_back(it->second);
  }
  return out;
}

long field_kib(const std::string& file, const char* key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::atol(line.c_str() + std::strlen(key));
  }
  return 0;
}

struct Memory {
  long rss_kib = 0;
  long pss_kib = 0;
  std::vector<std::string> names;
};

Memory memory_of(pid_t pid) {
  Memory m;
  for (pid_t p : process_tree(pid)) {
    const std::string dir = "/proc/" + std::to_string(p);
    m.rss_kib += field_kib(dir + "/status", "VmRSS:");
    m.pss_kib += field_kib(dir + "/smaps_rollup", "Pss:");
    std::ifstream comm(dir + "/comm");
    std::string name;
    std::getline(comm, name);
    m.names.push_back(name);
  }
  return m;
}

pid_t spawn(const std::vector<std::string>& argv, const fs::path& home, const fs::path& log) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  setpgid(0, 0);
  for (const char* sub : {"data", "cache", "config", "runtime"}) fs::create_directories(home / sub);
  fs::permissions(home / "runtime", fs::perms::owner_all);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
  const int null = open("/dev/null", O_RDONLY);
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(null, 0);
  dup2(out, 1);
  dup2(out, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

void stop(pid_t pid) {
  const auto tree = process_tree(pid);
  for (pid_t p : tree) kill(p, SIGTERM);
  waitpid(pid, nullptr, 0);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (pid_t p : tree) {
    while (p != pid && kill(p, 0) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (p != pid) kill(p, SIGKILL);
  }
  kill(-pid, SIGKILL);
}

struct Run {
  bool ok = false;
  std::string failure;
  double mapped_ms = 0, content_ms = 0, screen_ms = 0;
  Memory memory;
};

Run run_once(Display* display, const std::vector<std::string>& argv, int idle_seconds) {
  Run run;
  tandrel::test::TempDir home;
  const auto t0 = Clock::now();
  const pid_t pid = spawn(argv, home.path() / "home", home.path() / "log.txt");
  std::optional<Window> window;
  while (!window && Clock::now() - t0 < kStartLimit) {
    window = window_of(display, pid);
    if (!window) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!window) {
    stop(pid);
    run.failure = "no window";
    return run;
  }
  run.mapped_ms = ms_since(t0);
  std::vector<Frame> frames;
  constexpr double kNotSettled = -1;
  const double settle_ms = std::chrono::duration<double, std::milli>(kSettledFor).count();
  double settled_since = kNotSettled;
  bool settled = false;
  while (!settled && Clock::now() - t0 < kStartLimit) {
    auto frame = grab(display, *window, t0);
    if (!frame) break;
    if (!frames.empty() && !flat(*frame) && same_screen(frames.back(), *frame)) {
      if (settled_since == kNotSettled) settled_since = frames.back().at_ms;
      settled = frame->at_ms - settled_since >= settle_ms;
    } else {
      settled_since = kNotSettled;
    }
    frames.push_back(std::move(*frame));
    std::this_thread::sleep_for(kGrabPause);
  }
  if (!settled) {
    stop(pid);
    run.failure = "did not settle";
    return run;
  }
  const Frame& last = frames.back();
  auto content = std::find_if(frames.begin(), frames.end(), [](const Frame& f) { return !flat(f); });
  auto screen = std::find_if(frames.begin(), frames.end(), [&](const Frame& f) { return same_screen(f, last); });
  run.content_ms = content->at_ms;
  run.screen_ms = screen->at_ms;
  frames.clear();
  frames.shrink_to_fit();
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  run.memory = memory_of(pid);
  stop(pid);
  run.ok = true;
  return run;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Series {
  std::vector<double> mapped, content, screen, rss, pss;
  std::string processes;
  void add(const Run& r) {
    mapped.push_back(r.mapped_ms);
    content.push_back(r.content_ms);
    screen.push_back(r.screen_ms);
    rss.push_back(static_cast<double>(r.memory.rss_kib) / 1024.0);
    pss.push_back(static_cast<double>(r.memory.pss_kib) / 1024.0);
    processes.clear();
    for (const auto& n : r.memory.names) processes += (processes.empty() ? "" : ", ") + n;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  int idle_seconds = 10;
  std::vector<std::pair<std::string, std::string>> also;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--also") == 0) {
      const std::string spec = argv[i + 1];
      const auto eq = spec.find('=');
      if (eq == std::string::npos) {
        std::fprintf(stderr, "--also takes NAME=PATH\n");
        return 2;
      }
      also.emplace_back(spec.substr(0, eq), spec.substr(eq + 1));
    }
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--idle-seconds") == 0) idle_seconds = std::max(0, std::atoi(argv[i + 1]));
  }
  tandrel::test::private_display();
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "cannot open the private display\n");
    return 1;
  }
  // A window that goes away between two requests is not an error here.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });

  struct Program {
    std::string name;
    std::vector<std::string> argv;
    Series series;
  };
  std::vector<Program> programs = {
      {"app", {TANDREL_APP_PATH}, {}},
      {"bare", {TANDREL_BARE_WINDOW_PATH, TANDREL_SOURCE_DIR "/bench/startup/bare_page.html"}, {}},
  };
  for (const auto& [name, path] : also) programs.push_back({name, {path}, {}});
  for (int round = 0; round < runs; ++round) {
    // Each round starts with the next program, so none always runs first.
    for (std::size_t k = 0; k < programs.size(); ++k) {
      Program& p = programs[(round + k) % programs.size()];
      Run r = run_once(display, p.argv, idle_seconds);
      if (!r.ok) {
        std::printf("round %d %s: %s\n", round + 1, p.name.c_str(), r.failure.c_str());
        continue;
      }
      std::printf("round %d %-8s mapped %7.1f ms  content %7.1f ms  screen %7.1f ms  rss %6.1f MiB  pss %6.1f MiB\n",
                  round + 1, p.name.c_str(), r.mapped_ms, r.content_ms, r.screen_ms, r.memory.rss_kib / 1024.0,
                  r.memory.pss_kib / 1024.0);
      std::fflush(stdout);
      p.series.add(r);
    }
  }
  XCloseDisplay(display);
  const Series& bare = programs[1].series;
  std::printf("\nmedians of %d runs each, idle %d s; ratio: against the bare window\n\n| measure |", runs, idle_seconds);
  for (const auto& p : programs) std::printf(" %s |", p.name.c_str());
  for (std::size_t i = 0; i < programs.size(); ++i) std::printf(i == 1 ? "" : " ratio (%s) |", programs[i].name.c_str());
  std::printf("\n|---|");
  for (std::size_t i = 0; i < 2 * programs.size() - 1; ++i) std::printf("---|");
  std::printf("\n");
  auto row = [&](const char* what, std::vector<double> Series::*field, const char* unit) {
    std::printf("| %s |", what);
    for (const auto& p : programs) std::printf(" %.1f %s |", median(p.series.*field), unit);
    const double reference = median(bare.*field);
    for (std::size_t i = 0; i < programs.size(); ++i) {
      if (i != 1) std::printf(" %.2f |", reference > 0 ? median(programs[i].series.*field) / reference : 0);
    }
    std::printf("\n");
  };
  row("window mapped", &Series::mapped, "ms");
  row("first content", &Series::content, "ms");
  row("first screen", &Series::screen, "ms");
  row("idle RSS, all processes", &Series::rss, "MiB");
  row("idle PSS, all processes", &Series::pss, "MiB");
  std::printf("\nprocesses:");
  for (const auto& p : programs) std::printf(" %s: %s;", p.name.c_str(), p.series.processes.c_str());
  std::printf("\n");
  return 0;
}
