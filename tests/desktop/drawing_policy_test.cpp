// How the app's pages draw: composited with OpenGL only where the display has a renderer that
// is not the CPU's, found at start on the real display.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "desktop/desktop_app.h"
#include "desktop/harness.h"
#include "platform/gtk/gl_renderer.h"
#include "platform/gtk/gtk_shell.h"

namespace tandrel {
namespace {

TEST(DrawingPolicy, FollowsTheRenderer) {
  struct Case {
    std::optional<std::string> renderer;
    WebKitHardwareAccelerationPolicy policy;
  };
  const Case cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER},
      {"softpipe", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER},
      {"Software Rasterizer", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER},
      {"SwiftShader Device (Subzero) (0x0000C0DE)", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER},
      {std::nullopt, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND},
      // A GPU driver built with LLVM is not the LLVM software renderer.
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND},
      {"NVIDIA GeForce RTX 3060/PCIe/SSE2", WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gtk::acceleration_policy_for(c.renderer), c.policy) << c.renderer.value_or("(none)");
  }
}

TEST(DrawingPolicy, TheAppsPagesDrawAsThisDisplayCallsFor) {
  auto& desktop = test::open_desktop_app();
  // The private X server has no GPU: whatever EGL offers on it draws on the CPU.
  const auto renderer = gtk::display_gl_renderer();
  if (renderer) {
    EXPECT_TRUE(gtk::is_software_renderer(*renderer)) << *renderer;
  }
  RecordProperty("renderer", renderer.value_or("(none)"));
  for (auto label : {gtk::kMainLabel, gtk::kOverlayLabel}) {
    WebKitSettings* settings = webkit_web_view_get_settings(desktop.shell->desktop()->view(label));
    EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(settings), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER)
        << label << " with renderer " << renderer.value_or("(none)");
  }
}

}  // namespace
}  // namespace tandrel
