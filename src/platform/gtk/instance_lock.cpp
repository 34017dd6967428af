#include "platform/gtk/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "lib/fill.h"

namespace tandrel::gtk {

namespace {

// What a knock carries; the door reads no more than this and answers nothing.
constexpr char kKnock[] = "raise\n";
// A second start waits this long at most for the first app to take one knock: a first app that
// hangs must not hang the second one too.
constexpr int kKnockTimeoutSeconds = 2;
// The first app opens its door once its windows are up, which on a loaded machine takes some
// seconds after it took the lock; a second start made meanwhile waits this long for it.
constexpr int kDoorOpensWithinSeconds = 15;

// Longer paths do not fit a socket address; such a folder simply has no door.
bool fits_socket_address(const std::filesystem::path& path) {
  return path.native().size() < sizeof(sockaddr_un{}.sun_path);
}

// How often a second start tries the door while the first app is still opening it.
constexpr int kKnockRetryMs = 100;

bool knock_once(const std::filesystem::path& path) {
  GSocketClient* client = g_socket_client_new();
  g_socket_client_set_timeout(client, kKnockTimeoutSeconds);
  GSocketAddress* address = g_unix_socket_address_new(path.c_str());
  GSocketConnection* connection =
      g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, nullptr);
  bool knocked = false;
  if (connection) {
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    knocked = g_output_stream_write_all(out, kKnock, sizeof(kKnock) - 1, nullptr, nullptr, nullptr);
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    g_object_unref(connection);
  }
  g_object_unref(address);
  g_object_unref(client);
  return knocked;
}

}  // namespace

Result<std::optional<InstanceLock>> InstanceLock::take(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  const auto path = data_dir / kInstanceLockFile;
  // Close-on-exec: a program started in a pane must not hold the folder after the app is gone.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(fill("Cannot open the lock file {}: {}", path.string(), std::strerror(errno)));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<InstanceLock>{};
    return fail(fill("Cannot lock {}: {}", path.string(), std::strerror(errno)));
  }
  return std::optional<InstanceLock>{InstanceLock(std::move(fd))};
}

bool knock(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kInstanceDoorFile;
  if (!fits_socket_address(path)) return false;
  // The first app opens its door with its windows, a moment after it took the lock.
  const gint64 deadline = g_get_monotonic_time() + kDoorOpensWithinSeconds * G_USEC_PER_SEC;
  while (!knock_once(path)) {
    if (g_get_monotonic_time() >= deadline) return false;
    g_usleep(kKnockRetryMs * 1000);
  }
  return true;
}

std::string already_running_message(const std::filesystem::path& data_dir, bool raised) {
  return raised ? fill("Tandrel is already running with the data folder {}; its window was brought to the front.",
                       data_dir.string())
                : fill("Tandrel is already running with the data folder {}; close it before starting it again.",
                       data_dir.string());
}

InstanceDoor::InstanceDoor(const std::filesystem::path& data_dir, std::function<void()> raise)
    : raise_(std::move(raise)), path_(data_dir / kInstanceDoorFile) {
  if (!fits_socket_address(path_)) return;
  // A door left by an app that ended without closing it: this app holds the lock, so it is no
  // one's any more.
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  service_ = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(path_.c_str());
  const gboolean added = g_socket_listener_add_address(G_SOCKET_LISTENER(service_), address, G_SOCKET_TYPE_STREAM,
                                                       G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, nullptr);
  g_object_unref(address);
  if (!added) {
    g_object_unref(service_);
    service_ = nullptr;
    return;
  }
  g_signal_connect(service_, "incoming", G_CALLBACK(on_incoming), this);
  g_socket_service_start(service_);
}

InstanceDoor::~InstanceDoor() {
  if (!service_) return;
  g_socket_service_stop(service_);
  g_socket_listener_close(G_SOCKET_LISTENER(service_));
  g_signal_handlers_disconnect_by_data(service_, this);
  g_object_unref(service_);
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

gboolean InstanceDoor::on_incoming(GSocketService*, GSocketConnection*, GObject*, gpointer self) {
  // Only the app's own user can reach the socket (the data folder is theirs); what was written
  // is not read: every knock means the same.
  auto* door = static_cast<InstanceDoor*>(self);
  if (door->raise_) door->raise_();
  return FALSE;
}

}  // namespace tandrel::gtk
