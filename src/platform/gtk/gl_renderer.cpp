/*
 * Asks EGL for the name of the OpenGL renderer on the display and turns that name into the web
 * views' acceleration policy. display_gl_renderer builds a throwaway context inside an EglProbe,
 * whose destructor releases everything on every early return. is_software_renderer checks the
 * name, and acceleration_policy_for combines both results.
 */
#include "platform/gtk/gl_renderer.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>
#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>

namespace tandrel::gtk {

namespace {

// Owns an initialised EGL display and what was made on it.
struct EglProbe {
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLSurface surface = EGL_NO_SURFACE;
  EGLContext context = EGL_NO_CONTEXT;
  // Unbinds the context before destroying it and the surface, then terminates the display.
  ~EglProbe() {
    if (display == EGL_NO_DISPLAY) return;
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (context != EGL_NO_CONTEXT) eglDestroyContext(display, context);
    if (surface != EGL_NO_SURFACE) eglDestroySurface(display, surface);
    eglTerminate(display);
  }
};

EGLDisplay default_egl_display() {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* gdk = gdk_display_get_default();
  // On X11 this uses GDK's own Xlib connection, so the probe sees the server GTK draws on.
  if (gdk && GDK_IS_X11_DISPLAY(gdk)) return eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(gdk_x11_display_get_xdisplay(gdk)));
#endif
  return eglGetDisplay(EGL_DEFAULT_DISPLAY);
}

}  // namespace

std::optional<std::string> display_gl_renderer() {
  EglProbe probe;
  probe.display = default_egl_display();
  if (probe.display == EGL_NO_DISPLAY) return std::nullopt;
  if (!eglInitialize(probe.display, nullptr, nullptr)) {
    // Clears the display so the destructor does not terminate a display that failed to initialise.
    probe.display = EGL_NO_DISPLAY;
    return std::nullopt;
  }
  if (!eglBindAPI(EGL_OPENGL_ES_API)) return std::nullopt;
  // Asks for an ES2-capable pbuffer config with 8-bit red; EGL stops reading at EGL_NONE, so the
  // trailing zeros are ignored.
  const std::array<EGLint, 9> config_attributes{EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
                                                EGL_OPENGL_ES2_BIT, EGL_RED_SIZE,    8,
                                                EGL_NONE,           0,               0};
  EGLConfig config = nullptr;
  EGLint configs = 0;
  if (!eglChooseConfig(probe.display, config_attributes.data(), &config, 1, &configs) || configs < 1) return std::nullopt;
  // The 1x1 pbuffer only lets the context be made current, which glGetString requires; nothing is
  // drawn on it.
  const std::array<EGLint, 5> surface_attributes{EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
  probe.surface = eglCreatePbufferSurface(probe.display, config, surface_attributes.data());
  if (probe.surface == EGL_NO_SURFACE) return std::nullopt;
  const std::array<EGLint, 3> context_attributes{EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  probe.context = eglCreateContext(probe.display, config, EGL_NO_CONTEXT, context_attributes.data());
  if (probe.context == EGL_NO_CONTEXT) return std::nullopt;
  if (!eglMakeCurrent(probe.display, probe.surface, probe.surface, probe.context)) return std::nullopt;
  const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  if (!name) return std::nullopt;
  return std::string(name);
}

bool is_software_renderer(std::string_view renderer) {
  std::string lower(renderer);
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // Substring match, so "llvmpipe (LLVM 15.0.7, 256 bits)" counts as software.
  for (std::string_view software : {"llvmpipe", "softpipe", "swrast", "software rasterizer", "swiftshader"}) {
    if (lower.find(software) != std::string::npos) return true;
  }
  return false;
}

WebKitHardwareAccelerationPolicy acceleration_policy_for(const std::optional<std::string>& renderer) {
  // When no context could be made, nullopt is treated like a software renderer.
  if (!renderer || is_software_renderer(*renderer)) return WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  return WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND;
}

}  // namespace tandrel::gtk
