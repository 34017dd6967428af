// RAII owners for GObject references and signal connections, so every handle is released and
// every handler disconnected when its owner dies.
#pragma once

#include <glib-object.h>

#include <utility>

namespace tandrel::gtk {

// Owns one reference. `adopt` takes a reference the caller already holds (a *_new result);
// `retain` adds one.
template <typename T>
class GRef {
 public:
  GRef() = default;
  static GRef adopt(T* p) { return GRef(p); }
  static GRef retain(T* p) { return GRef(p ? static_cast<T*>(g_object_ref(p)) : nullptr); }
  ~GRef() { reset(); }
  GRef(GRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GRef& operator=(GRef&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;

  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() {
    if (p_) g_object_unref(p_);
    p_ = nullptr;
  }

 private:
  explicit GRef(T* p) : p_(p) {}
  T* p_ = nullptr;
};

// A signal handler connection, disconnected on destruction (when the instance is still alive).
class SignalConnection {
 public:
  SignalConnection() = default;
  SignalConnection(gpointer instance, gulong id) : instance_(instance), id_(id) {
    g_object_add_weak_pointer(G_OBJECT(instance_), &instance_);
  }
  ~SignalConnection() { disconnect(); }
  SignalConnection(SignalConnection&& o) noexcept { *this = std::move(o); }
  SignalConnection& operator=(SignalConnection&& o) noexcept {
    if (this != &o) {
      disconnect();
      if (o.instance_) {
        g_object_remove_weak_pointer(G_OBJECT(o.instance_), &o.instance_);
        instance_ = std::exchange(o.instance_, nullptr);
        id_ = std::exchange(o.id_, 0);
        g_object_add_weak_pointer(G_OBJECT(instance_), &instance_);
      }
    }
    return *this;
  }
  SignalConnection(const SignalConnection&) = delete;
  SignalConnection& operator=(const SignalConnection&) = delete;

  void disconnect() {
    if (instance_) {
      g_signal_handler_disconnect(instance_, id_);
      g_object_remove_weak_pointer(G_OBJECT(instance_), &instance_);
    }
    instance_ = nullptr;
    id_ = 0;
  }

 private:
  gpointer instance_ = nullptr;
  gulong id_ = 0;
};

// g_signal_connect for a C++ callback pointer with the connection owned by the caller.
template <typename Fn>
SignalConnection connect_signal(gpointer instance, const char* signal, Fn callback, gpointer data) {
  return SignalConnection(instance, g_signal_connect(instance, signal, G_CALLBACK(callback), data));
}

}  // namespace tandrel::gtk
