// One desktop app per data folder. Two apps on one folder would each resume every saved
// session and overwrite each other's saves, so the first takes a lock in the folder and opens
// a door beside it; a second start knocks, which brings the first app's window to the front,
// and ends without resuming or saving anything.
#pragma once

#include <gio/gio.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "lib/result.h"
#include "lib/unique_fd.h"

namespace tandrel::gtk {

inline constexpr const char* kInstanceLockFile = "instance.lock";
inline constexpr const char* kInstanceDoorFile = "instance.sock";

// The lock of a data folder, held for the life of the process (the kernel lets it go when the
// process ends, however it ends, so a crashed app never locks the folder out).
class InstanceLock {
 public:
  // Takes the lock, making the folder if needed. Empty when another app holds it; an error when
  // the lock file cannot be opened.
  static Result<std::optional<InstanceLock>> take(const std::filesystem::path& data_dir);

 private:
  explicit InstanceLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Asks the app that holds the folder to show its window; whether it answered.
bool knock(const std::filesystem::path& data_dir);

// What a second start tells the user.
std::string already_running_message(const std::filesystem::path& data_dir, bool raised);

// The listening side of the door, on the GTK main loop while it lives: each knock calls `raise`.
class InstanceDoor {
 public:
  InstanceDoor(const std::filesystem::path& data_dir, std::function<void()> raise);
  ~InstanceDoor();
  InstanceDoor(const InstanceDoor&) = delete;
  InstanceDoor& operator=(const InstanceDoor&) = delete;

 private:
  static gboolean on_incoming(GSocketService*, GSocketConnection*, GObject*, gpointer self);
  std::function<void()> raise_;
  GSocketService* service_ = nullptr;
  std::filesystem::path path_;
};

}  // namespace tandrel::gtk
