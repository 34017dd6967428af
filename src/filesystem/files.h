// The project's files as the file explorer and editor see them: a bounded listing and six plain
// operations on paths used exactly as sent. None of them can lose data silently: creating never
// empties an existing file, renaming never replaces what is at the new path, and deleting a link
// removes the link, never what it points to.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace tandrel::filesystem {

// The listing stops once it holds more than this many entries, so it answers quickly from inside
// the dispatch however large the project is.
inline constexpr std::size_t kListFilesStopAfter = 1000;
// Levels below the listed folder that the listing reaches (the folder itself is level 0).
inline constexpr int kListFilesDepth = 5;

// Folder names that walks drop without entering (dependencies, build output, VCS data).
bool is_walk_skipped_name(std::string_view name);

// Regular files under `folder`, breadth first (level by level, each folder in the operating
// system's order), as "/"-separated paths relative to it with every name exactly as it is (a
// backslash stays a backslash); a name that is not UTF-8 is left out with everything below it,
// since no text the reply can carry would open it. Links are neither listed nor followed;
// unreadable entries are left out. Fails only with "Path is not a directory".
Result<std::vector<std::string>> list_files_under(const std::filesystem::path& folder,
                                                  std::size_t stop_after = kListFilesStopAfter);

// The file's whole content as UTF-8 text; "Path is not a file" for anything but a regular file
// (links count by their target), and the too-large text above kProjectFileLimit.
Result<std::string> read_text_file(const std::filesystem::path& path);

// Creates or replaces the file's whole content; parent folders are not created. The save goes
// through a temporary file renamed over the old one, so a failed save leaves it whole. A link is
// followed to the file it names, which is saved beside itself; the link stays a link. Anything
// but a regular file at the end (a FIFO, a device) is refused with "Path is not a file".
Status write_text_file(const std::filesystem::path& path, std::string_view content);

// Creates an empty file; an existing file (or anything else at the path) is left untouched and
// reported as the operating system's "File exists".
Status create_empty_file(const std::filesystem::path& path);

// Creates the folder and its missing parents; an existing folder is fine.
Status create_folder_tree(const std::filesystem::path& path);

// Renames `from` to `to`, refusing (with "File exists") when anything is already at `to`.
Status rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Deletes a file, or a folder with everything inside; a link is removed itself, never what it
// points to, also when written "link/" or "link/.". The path is looked up following links
// first, so a dangling link fails with the operating system's text. A path ending in "." or
// ".." names no entry of its own and is refused before anything is removed. However deep the
// tree, the delete holds a few descriptors at a time.
Status delete_path_entry(const std::filesystem::path& path);

}  // namespace tandrel::filesystem
