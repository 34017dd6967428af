// Where this running instance keeps its launch files, and their clean-up. Every instance of the
// app has a folder of its own inside the private folder, named by a fresh id, beside a lock file
// of the same id that the instance holds locked for its whole life. The kernel drops the lock
// when the process ends in any way, killed included, so the next instance to start can tell a
// folder whose owner is gone, and removes it with the values it still holds.
#pragma once

#include <filesystem>

#include "lib/result.h"

namespace tandrel::provider_accounts {

// This instance's launch-file folder inside `private_dir`, made (with its held lock) on first use.
Result<std::filesystem::path> instance_launch_dir(const std::filesystem::path& private_dir);

// At exit: removes every launch file this instance still has (the launcher deletes the ones it
// used), its folder and its lock file.
void remove_instance_launch_files();

// At start: removes every launch folder (and launch file left directly in the private folder by
// an earlier version) that no running instance holds. A missing private folder is left alone.
void remove_orphaned_launch_files();

}  // namespace tandrel::provider_accounts
