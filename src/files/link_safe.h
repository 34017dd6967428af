// Writing inside a project without following links the project may have planted: folders are
// opened relative to their parent's descriptor and refused when they are links, files are
// written to a temporary name in their folder and renamed over the final one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "lib/unique_fd.h"

namespace tandrel::files {

using OwnedFd = tandrel::UniqueFd;

// A folder opened for writing into, with its path for messages.
struct Folder {
  OwnedFd fd;
  std::filesystem::path path;
};

// Opens an existing folder (the project root, already canonical).
Result<Folder> open_folder(const std::filesystem::path& path);

// Creates `name` inside `parent` when missing and opens it. A link in its place is refused with
// "{path} is a symbolic link; Tandrel does not write through links"; a file in its place fails
// with the operating system's text.
Result<Folder> open_child_folder(const Folder& parent, std::string_view name);

// Creates `name` inside `parent` when missing; an existing folder, or a link to one, is fine.
Status ensure_child_folder(const Folder& parent, std::string_view name);

// Writes `content` as the whole of `parent`/`name`, replacing a file (or a link, never its
// target) of that name through a temporary file flushed to disk and renamed over it
// (save_file_at). A replaced file keeps its permissions.
Status replace_file(const Folder& parent, std::string_view name, std::string_view content);

// Writes `parent`/`name` only when nothing of that name exists (a link of that name, even a
// dangling one, counts as existing and is left alone). True when it wrote the file.
Result<bool> create_file_once(const Folder& parent, std::string_view name, std::string_view content);

// True when an entry named `name` exists in `parent` (links are not followed).
bool has_entry(const Folder& parent, std::string_view name);

// Removes the file or empty folder `name` in `parent`; a missing one is fine.
Status remove_entry(const Folder& parent, std::string_view name);

}  // namespace tandrel::files
