// Files carried inside the executable: schema scripts, text templates, the MCP server package.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tandrel {

struct EmbeddedFile {
  std::string_view path;  // relative, "/" separated
  std::string_view data;  // brotli-compressed when `compressed`
  bool compressed;
};

namespace embedded {
std::span<const EmbeddedFile> migrations();  // migrations/*.sql, in name order
std::span<const EmbeddedFile> resources();   // resources/**
std::span<const EmbeddedFile> mcp_server();  // mcp-server/** without node_modules
}  // namespace embedded

// The file at `path` in `files`, nullptr when absent.
const EmbeddedFile* find_embedded(std::span<const EmbeddedFile> files, std::string_view path);

// The file's bytes, decompressed when needed; nullopt when decompression fails.
std::optional<std::string> embedded_contents(const EmbeddedFile& file);

}  // namespace tandrel
