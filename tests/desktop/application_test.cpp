// The desktop program itself (build/tandrel) on a private X display: its windows as the X server
// sees them, and quitting when `main` is closed although the hidden overlay still exists.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop_process.h"
#include "desktop/harness.h"
#include "support/temp_dir.h"

// Last: Xlib defines macros (Status, None, Bool) that other headers must not see.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tandrel {
namespace {

using namespace std::chrono_literals;

using test::DesktopProcess;

struct XWindowInfo {
  Window id = 0;
  int width = 0, height = 0;
  int map_state = IsUnmapped;
  long hint_flags = 0;
  int min_width = 0, min_height = 0, max_width = 0, max_height = 0;
};

// The first window under `under` with the title that `ready` accepts (GTK's hidden group leader
// window carries the application's name too).
std::optional<XWindowInfo> find_window(Display* display, Window under, const std::string& title,
                                       const std::function<bool(const XWindowInfo&)>& ready) {
  Window root_return, parent_return;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, under, &root_return, &parent_return, &children, &count)) return std::nullopt;
  std::vector<Window> list(children, children + count);
  if (children) XFree(children);
  for (Window w : list) {
    char* name = nullptr;
    if (XFetchName(display, w, &name) && name) {
      const bool match = title == name;
      XFree(name);
      if (match) {
        XWindowInfo info;
        info.id = w;
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(display, w, &attrs)) continue;
        info.width = attrs.width;
        info.height = attrs.height;
        info.map_state = attrs.map_state;
        XSizeHints hints{};
        long supplied = 0;
        if (XGetWMNormalHints(display, w, &hints, &supplied)) {
          info.hint_flags = hints.flags;
          info.min_width = hints.min_width;
          info.min_height = hints.min_height;
          info.max_width = hints.max_width;
          info.max_height = hints.max_height;
        }
        if (ready(info)) return info;
      }
    }
    if (auto found = find_window(display, w, title, ready)) return found;
  }
  return std::nullopt;
}

// Polls until a window with the title exists and `ready` accepts it.
std::optional<XWindowInfo> wait_window(Display* display, const std::string& title,
                                       const std::function<bool(const XWindowInfo&)>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    XSync(display, False);
    auto found = find_window(display, DefaultRootWindow(display), title, ready);
    if (found) return found;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// Whether the window asked for no system decorations (the Motif hints GTK writes).
bool undecorated(Display* display, Window w) {
  Atom motif = XInternAtom(display, "_MOTIF_WM_HINTS", False);
  Atom type;
  int format;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, w, motif, 0, 5, False, AnyPropertyType, &type, &format, &items, &after, &data) !=
          Success ||
      !data) {
    return false;
  }
  const auto* values = reinterpret_cast<const unsigned long*>(data);
  const bool result = items >= 3 && (values[0] & 2) && values[2] == 0;
  XFree(data);
  return result;
}

TEST(DesktopApplication, OpensItsWindowsAndQuitsWhenMainCloses) {
  test::private_display();
  test::TempDir data_home;
  DesktopProcess app(data_home.path());
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  // Windows come and go while the tree is walked (GTK's and WebKit's short-lived ones); a
  // request about one already gone is an error to skip, not a reason to end the test program.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });

  auto main = wait_window(display, "Tandrel", [](const XWindowInfo& w) { return w.map_state == IsViewable; });
  ASSERT_TRUE(main.has_value()) << "no visible window titled Tandrel";
  EXPECT_EQ(main->width, 1500);
  EXPECT_EQ(main->height, 950);
  ASSERT_TRUE(main->hint_flags & PMinSize);
  EXPECT_EQ(main->min_width, 1100);
  EXPECT_EQ(main->min_height, 720);
  EXPECT_TRUE(undecorated(display, main->id));

  // The overlay exists from the start but is not shown, at its fixed size.
  // GTK's group leader is a tiny input-only window; the overlay is the other one.
  auto overlay = wait_window(display, "Voice Capture", [](const XWindowInfo& w) { return w.width > 10; });
  ASSERT_TRUE(overlay.has_value()) << "no window titled Voice Capture";
  EXPECT_EQ(overlay->map_state, IsUnmapped);
  EXPECT_EQ(overlay->width, 220);
  EXPECT_EQ(overlay->height, 78);
  EXPECT_TRUE(undecorated(display, overlay->id));

  // The data folder was made in the temporary XDG_DATA_HOME, not in the user's home.
  const auto data_dir = data_home.path() / "dev.tandrel.app";
  EXPECT_TRUE(test::pump_until([&] { return std::filesystem::exists(data_dir); }, 30s));

  // Closing main as a window manager would: the program ends with status 0.
  Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = main->id;
  close.xclient.message_type = protocols;
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(delete_window);
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, main->id, False, NoEventMask, &close);
  XFlush(display);
  EXPECT_EQ(app.wait_exit(30s), std::optional<int>(0));
  XCloseDisplay(display);
}

}  // namespace
}  // namespace tandrel
