// Memory notes (Markdown files in the project's .tandrel/memory) and review reports (in
// .tandrel/missions). A title becomes a file name that cannot leave its folder, and the folders
// themselves are reached without following links: a project could otherwise plant a link named
// .tandrel, memory, missions or after a note and have our reads and writes land elsewhere.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace tandrel::filesystem {

inline constexpr const char* kOutsideProjectMemory = "Memory note path must stay inside project memory";

// The canonical project root joined with .tandrel/memory, or the project root's message.
Result<std::filesystem::path> memory_root(std::string_view project_path);

// A title names its file by its own letters, in any script: the title in Unicode NFC, with the
// kind's suffix, and nothing else changed, so two titles share a file only when they are the
// same text (a note's ".md" may be written or left out). A title that cannot be a file name of
// its own is refused rather than bent into another note's name: an empty or blank one, one with
// "/" or a control character, one beginning with "." (hidden, or "." and ".."), one that is not
// UTF-8, and one whose file name would pass the file system's limit.
inline constexpr std::size_t kFileNameMaxBytes = 255;  // NAME_MAX of Linux file systems

// The note's file name: the title with ".md" appended unless it already ends so.
Result<std::string> memory_note_file_name(std::string_view title);

// The review report's file name: the title followed by "-review.md" (final.md gives
// final.md-review.md).
Result<std::string> review_report_file_name(std::string_view title);

// True when `name` is a file name some title saves to, that title being the name itself: what
// the listing offers, so that every listed note opens and saves exactly that file.
bool is_memory_note_file_name(std::string_view name);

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

// Writes .tandrel/missions/{title}-review.md (review_report_file_name); its full path as text. A linked .tandrel or
// .tandrel/missions is refused with "{folder} is a link; review reports are kept only in a real
// folder inside the project".
Result<std::string> write_review_report(std::string_view project_path, std::string_view title,
                                        std::string_view content);

// Saves `file_name` in `base`/.tandrel/memory, both real folders that must exist already (the
// operating system's text when one is missing), with the same refusals as a note save.
Status write_note_file(const std::filesystem::path& base, std::string_view file_name, std::string_view content);

}  // namespace tandrel::filesystem
