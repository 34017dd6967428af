// Which OpenGL renderer the display offers, and the web views' drawing policy that follows from
// it. WebKitGTK composites pages with OpenGL by default; on a software renderer (Mesa's
// llvmpipe, as on a virtual machine or under Xvfb) that composition costs the CPU more than
// drawing without it: measured with agent spinners in panes, twice the web process's time.
#pragma once

#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>

namespace tandrel::gtk {

// The GL_RENDERER text of an OpenGL ES context made through EGL on the default display, as the
// web process would make one; nullopt when no context can be made there.
std::optional<std::string> display_gl_renderer();

// True for renderers that draw on the CPU.
bool is_software_renderer(std::string_view renderer);

// NEVER without a renderer or with a software one; WebKit's own choice (ON_DEMAND) otherwise.
WebKitHardwareAccelerationPolicy acceleration_policy_for(const std::optional<std::string>& renderer);

}  // namespace tandrel::gtk
