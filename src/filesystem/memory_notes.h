// Memory notes (Markdown files in the project's .tandrel/memory) and review reports (in
// .tandrel/missions). A title becomes a file name that cannot leave its folder, and the folders
// themselves are reached without following links: a project could otherwise plant a link named
// .tandrel, memory, missions or after a note and have our reads and writes land elsewhere.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace tandrel::filesystem {

inline constexpr const char* kOutsideProjectMemory = "Memory note path must stay inside project memory";

// The canonical project root joined with .tandrel/memory, or the project root's message.
Result<std::filesystem::path> memory_root(std::string_view project_path);

// ASCII letters, digits, "-", "." and "_" kept, every other character one "-", then leading and
// trailing "-", "." and "_" removed; "note" when nothing is left.
std::string safe_file_stem(std::string_view title);

// The note's file name: the stem, with ".md" appended unless it already ends so.
std::string memory_note_file_name(std::string_view title);

// The note's path in the memory folder. When .tandrel or .tandrel/memory is a link, fails with
// "{folder} is a link; memory notes are kept only in a real folder inside the project"; when
// the note's name is one, with kOutsideProjectMemory.
Result<std::filesystem::path> memory_note_path(std::string_view project_path, std::string_view title);

// Names ending in ".md" (exact case) in the memory folder, created when missing; with a query,
// only names that contain it, both lower-cased. Sorted by bytes.
Result<std::vector<std::string>> list_memory_note_names(std::string_view project_path, std::string_view query);

Result<std::string> read_memory_note_text(std::string_view project_path, std::string_view title);

// Creates or replaces the note; its file name. Saves go through a temporary file renamed over
// the note, so a failed save leaves the old note whole; a note that is a FIFO or a device is
// refused ("Path is not a file"), never opened.
Result<std::string> write_memory_note_text(std::string_view project_path, std::string_view title,
                                           std::string_view content);

// Writes .tandrel/missions/{stem}-review.md; its full path as text. A linked .tandrel or
// .tandrel/missions is refused with "{folder} is a link; review reports are kept only in a real
// folder inside the project".
Result<std::string> write_review_report(std::string_view project_path, std::string_view title,
                                        std::string_view content);

// Saves `file_name` in `base`/.tandrel/memory, both real folders that must exist already (the
// operating system's text when one is missing), with the same refusals as a note save.
Status write_note_file(const std::filesystem::path& base, std::string_view file_name, std::string_view content);

}  // namespace tandrel::filesystem
