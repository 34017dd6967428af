#include "filesystem/hidden_folder.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "filesystem/file_io.h"
#include "filesystem/link_safe.h"
#include "filesystem/project_programs.h"
#include "filesystem/project_root.h"
#include "lib/embedded.h"
#include "lib/fill.h"
#include "lib/process.h"
#include "lib/utf8.h"

namespace tandrel::filesystem {

namespace fs = std::filesystem;

namespace {

constexpr const char* kInstallErrorName = ".install-error.txt";
constexpr const char* kLockName = "package-lock.json";

// Files npm would read from the package folder before ours: a planted configuration can point
// it at another registry or script shell, a shrinkwrap file overrides the lock we ship.
constexpr std::array<const char*, 2> kPlantedNpmFiles{".npmrc", "npm-shrinkwrap.json"};


// Holds an exclusive advisory lock on an open folder until destroyed.
class FolderLock {
 public:
  explicit FolderLock(int fd) : fd_(fd) {}
  ~FolderLock() {
    if (fd_ >= 0) flock(fd_, LOCK_UN);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  Status acquire() {
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        const int err = errno;
        fd_ = -1;
        return fail(errno_text(err));
      }
    }
    return {};
  }

 private:
  int fd_;
};

struct PackageFile {
  std::string path;  // relative, "/" separated
  std::string content;
};

// The package's files in the order they are written: the server's source first, then the
// manifest and the README, then the rest (the lock file among them).
Result<std::vector<PackageFile>> package_files() {
  std::vector<PackageFile> files;
  for (const auto& file : embedded::mcp_server()) {
    auto content = embedded_contents(file);
    if (!content) return fail(fill("Could not unpack the embedded file {}", file.path));
    files.push_back({std::string(file.path), std::move(*content)});
  }
  auto rank = [](const PackageFile& f) {
    if (f.path.find('/') != std::string::npos) return 0;
    if (f.path == "package.json") return 1;
    if (f.path == "README.md") return 2;
    return 3;
  };
  std::stable_sort(files.begin(), files.end(), [&](const PackageFile& a, const PackageFile& b) {
    return rank(a) != rank(b) ? rank(a) < rank(b) : a.path < b.path;
  });
  return files;
}

// Writes one package file, creating its folders inside the package folder without following
// links.
Status write_package_file(const Folder& package, const PackageFile& file) {
  std::vector<Folder> chain;
  const Folder* at = &package;
  std::string_view rest = file.path;
  for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
    auto child = open_child_folder(*at, rest.substr(0, slash));
    if (!child) return fail(std::move(child.error()));
    chain.push_back(std::move(*child));
    at = &chain.back();
    rest.remove_prefix(slash + 1);
  }
  return replace_file(*at, rest, file.content);
}

std::string sha256_hex(std::string_view data) {
  gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(data.data()),
                                              data.size());
  std::string hex(digest);
  g_free(digest);
  return hex;
}

// The stamp for one node_modules folder: the lock it was installed from, and the folder's own
// identity on this machine, which a folder shipped inside the project cannot know in advance.
std::string install_stamp(const std::string& lock_digest, const struct stat& folder) {
  return fill("lock sha256 {}\nnode_modules {}:{}\n", lock_digest, std::to_string(folder.st_dev),
              std::to_string(folder.st_ino));
}

Result<Folder> open_node_modules(const Folder& package) {
  OwnedFd fd(openat(package.fd.get(), "node_modules", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(errno_text(errno));
  return Folder{std::move(fd), package.path / "node_modules"};
}

// The stamp is a few lines; anything larger, or not a regular file, is not one we wrote.
constexpr std::size_t kStampLimit = 4096;

std::string read_small_file(int dir_fd, const char* name) {
  auto text = read_regular_file(dir_fd, name, kStampLimit, O_NOFOLLOW);
  return text ? std::move(*text) : std::string();
}

bool is_installed(const Folder& package, const std::string& lock_digest) {
  auto modules = open_node_modules(package);
  if (!modules) return false;
  struct stat st {};
  if (fstat(modules->fd.get(), &st) != 0) return false;
  return read_small_file(modules->fd.get(), kInstallStampName) == install_stamp(lock_digest, st);
}

void record_install_error(const Folder& package, const std::string& text) {
  (void)replace_file(package, kInstallErrorName, text);
}

// Installs the package's dependencies unless a completed install of this lock is in place, or
// retries one that failed earlier. Never fails the open: its trace is `.install-error.txt`.
void install_dependencies(const Folder& package, const std::string& lock_digest) {
  if (is_installed(package, lock_digest) && !has_entry(package, kInstallErrorName)) return;

  // Whatever is there did not come from a completed install of this lock (an interrupted or
  // failed one, an older lock, or a folder shipped with the project): start clean.
  if (has_entry(package, "node_modules")) {
    std::error_code ec;
    fs::remove_all(package.path / "node_modules", ec);
    if (ec) {
      record_install_error(package, fill("Failed to run npm install for the project-local MCP server: {}\n",
                                         os_error_text(ec)));
      return;
    }
  }
  for (const char* planted : kPlantedNpmFiles) (void)remove_entry(package, planted);

  auto options = project_run_options(package.path);
  // Native modules are compiled from the sources the lock's integrity hashes cover, rather than
  // fetched as prebuilt binaries that nothing checks.
  options.set_env.emplace_back("npm_config_build_from_source", "true");
  auto run = process::run_process("npm", {"install", "--silent", "--no-audit", "--no-fund"}, options);
  if (!run) {
    record_install_error(package, fill("Failed to run npm install for the project-local MCP server: {}\n", run.error()));
    return;
  }
  if (!run->success()) {
    record_install_error(package, fill("npm install failed for the project-local MCP server.\n\nstdout:\n{}\n\nstderr:\n{}\n",
                                       to_valid_utf8(run->out), to_valid_utf8(run->err)));
    return;
  }
  if (auto modules = open_node_modules(package)) {
    struct stat st {};
    if (fstat(modules->fd.get(), &st) == 0) (void)replace_file(*modules, kInstallStampName, install_stamp(lock_digest, st));
  }
  (void)remove_entry(package, kInstallErrorName);
}

}  // namespace

Result<std::string> resource_text(std::string_view name) {
  const EmbeddedFile* file = find_embedded(embedded::resources(), name);
  if (file == nullptr) return fail(fill("The embedded template {} is missing", name));
  auto content = embedded_contents(*file);
  if (!content) return fail(fill("Could not unpack the embedded template {}", name));
  return std::move(*content);
}

Status create_tandrel_dirs(const fs::path& root) {
  auto config = resource_text("project/config.json");
  auto mcp_json = resource_text("project/mcp.json");
  auto codex_toml = resource_text("project/codex-mcp.toml");
  auto files = package_files();
  if (!config) return fail(std::move(config.error()));
  if (!mcp_json) return fail(std::move(mcp_json.error()));
  if (!codex_toml) return fail(std::move(codex_toml.error()));
  if (!files) return fail(std::move(files.error()));

  auto project = open_folder(root);
  if (!project) return fail(std::move(project.error()));
  auto hidden = open_child_folder(*project, ".tandrel");
  if (!hidden) return fail(std::move(hidden.error()));
  FolderLock lock(hidden->fd.get());
  if (auto locked = lock.acquire(); !locked) return locked;

  for (const char* name : {"memory", "missions", "logs", "tmp"}) {
    if (auto made = ensure_child_folder(*hidden, name); !made) return made;
  }
  if (auto wrote = create_file_once(*hidden, "config.json", *config); !wrote) return fail(std::move(wrote.error()));

  auto package = open_child_folder(*hidden, "mcp-server");
  if (!package) return fail(std::move(package.error()));
  bool ships_lock = false;
  std::string lock_digest;
  for (const auto& file : *files) {
    if (auto wrote = write_package_file(*package, file); !wrote) return wrote;
    if (file.path == kLockName) {
      ships_lock = true;
      lock_digest = sha256_hex(file.content);
    }
  }
  if (!ships_lock) {
    // Without a lock of our own, a planted one would decide what gets installed.
    (void)remove_entry(*package, kLockName);
    auto manifest = std::find_if(files->begin(), files->end(), [](const auto& f) { return f.path == "package.json"; });
    lock_digest = sha256_hex(manifest != files->end() ? manifest->content : "");
  }
  install_dependencies(*package, lock_digest);

  if (auto wrote = replace_file(*hidden, "mcp.json", *mcp_json); !wrote) return wrote;
  return replace_file(*hidden, "codex-mcp.toml", *codex_toml);
}

}  // namespace tandrel::filesystem
