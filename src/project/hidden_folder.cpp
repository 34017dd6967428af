#include "project/hidden_folder.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "files/file_io.h"
#include "files/link_safe.h"
#include "project/project_programs.h"
#include "files/project_root.h"
#include "lib/embedded.h"
#include "lib/fill.h"
#include "lib/process.h"
#include "lib/text.h"
#include "lib/utf8.h"

namespace tandrel::project {

namespace fs = std::filesystem;
// The package folder is written through the files area's link-safe folders throughout.
using files::Folder;

namespace {

constexpr const char* kInstallErrorName = ".install-error.txt";
constexpr const char* kLockName = "package-lock.json";
constexpr const char* kModulesName = "node_modules";
// Where a new links folder is built before it takes node_modules' place, and where the folder
// it replaced waits to be removed.
constexpr const char* kIncomingName = ".node_modules-incoming";
constexpr const char* kOutgoingName = ".node_modules-outgoing";
// The store's own stamp, written when the app was built.
constexpr const char* kStoreStampName = "stamp";
// Inside our node_modules: which node was last asked for its module ABI, and its answer, so that
// an open starts node only when the node on PATH is another file than last time.
constexpr const char* kNodeCheckName = ".tandrel-node-check";
// Node prints two numbers and exits in well under a second; a node that hangs (a wrapper script
// waiting on something) must not keep the project from opening.
constexpr std::chrono::milliseconds kNodeCheckTimeLimit = std::chrono::seconds(20);
// A native module built for Node.js ABI N exports this symbol with N after it; its name sits in
// the file's symbol table, so the ABI can be read without loading the module.
constexpr std::string_view kNodeModuleSymbol = "node_register_module_v";
// The database module's native part in an installed tree, and the most of it worth reading
// (the built module is a few MiB).
constexpr const char* kNativeModulePath = "better-sqlite3/build/Release/better_sqlite3.node";
constexpr std::size_t kNativeModuleReadLimit = 64u << 20;

// Files npm reads from the package folder when an agent starts the server through it: a planted
// configuration could name a script shell or node options, a shrinkwrap file overrides our lock.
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
        return fail(files::errno_text(err));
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
  std::vector<files::Folder> chain;
  const Folder* at = &package;
  std::string_view rest = file.path;
  for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
    auto child = files::open_child_folder(*at, rest.substr(0, slash));
    if (!child) return fail(std::move(child.error()));
    chain.push_back(std::move(*child));
    at = &chain.back();
    rest.remove_prefix(slash + 1);
  }
  return files::replace_file(*at, rest, file.content);
}

std::string sha256_hex(std::string_view data) {
  gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(data.data()),
                                              data.size());
  std::string hex(digest);
  g_free(digest);
  return hex;
}

Result<files::Folder> open_node_modules(const Folder& package) {
  files::OwnedFd fd(openat(package.fd.get(), kModulesName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(files::errno_text(errno));
  return files::Folder{std::move(fd), package.path / kModulesName};
}

// The stamp is a few lines; anything larger, or not a regular file, is not one we wrote.
constexpr std::size_t kStampLimit = 4096;

std::string read_small_file(int dir_fd, const char* name) {
  auto text = files::read_regular_file(dir_fd, name, kStampLimit, O_NOFOLLOW);
  return text ? std::move(*text) : std::string();
}

// What the app's store says of the modules it carries (its stamp, written when the app was built).
struct StoreStamp {
  std::string lock_digest;
  std::string node_abi;
  std::string node_version;
};

// The node agents will start the server with.
struct NodeRuntime {
  std::string abi;
  std::string version;
};

// The value of the stamp line beginning with `key` and a space.
std::string stamp_value(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const auto line = text.substr(0, nl);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ' ') {
      return std::string(line.substr(key.size() + 1));
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return {};
}

Result<StoreStamp> read_store(const fs::path& store) {
  const auto missing = [&] {
    return fail(fill("the app's module store {} is missing or incomplete; rebuild Tandrel (make build)",
                     files::path_to_text(store)));
  };
  // A relative store (the executable's folder unknown) would be looked up in whatever folder
  // this process runs in.
  if (!store.is_absolute()) return missing();
  files::OwnedFd dir(open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return missing();
  struct stat st {};
  if (fstatat(dir.get(), kModulesName, &st, 0) != 0 || !S_ISDIR(st.st_mode)) return missing();
  const std::string text = read_small_file(dir.get(), kStoreStampName);
  StoreStamp stamp{stamp_value(text, "lock sha256"), stamp_value(text, "node abi"), stamp_value(text, "node version")};
  if (stamp.lock_digest.empty() || stamp.node_abi.empty()) return missing();
  return stamp;
}

// Asks the node on PATH which module ABI it loads; it runs in the store, not in the project, so
// nothing the project ships is read.
Result<NodeRuntime> node_on_path(const fs::path& store) {
  auto options = project_run_options(store);
  options.time_limit = kNodeCheckTimeLimit;
  options.output_cap = process::kErrorTextCap;
  options.error_cap = process::kErrorTextCap;
  auto ran = process::run_process("node", {"-p", "process.versions.modules + ' ' + process.version"}, options);
  if (!ran) return fail(std::move(ran.error()));
  if (!ran->success()) return fail(std::string(trim_space(to_valid_utf8(ran->err))));
  const std::string out(trim_space(to_valid_utf8(ran->out)));
  const auto space = out.find(' ');
  if (space == std::string::npos) return fail(fill("unexpected answer: {}", out));
  return NodeRuntime{out.substr(0, space), out.substr(space + 1)};
}

// The node on PATH known by its file (path, device, inode, size, change time), without running it.
Result<std::string> node_identity() {
  auto found = process::find_program("node", absolute_path_entries());
  if (!found) return fail(std::move(found.error()));
  struct stat st {};
  if (stat(found->c_str(), &st) != 0) return fail(files::errno_text(errno));
  return fill("{} {}:{} {} {}.{}", files::path_to_text(*found), std::to_string(st.st_dev), std::to_string(st.st_ino),
              std::to_string(st.st_size), std::to_string(st.st_ctim.tv_sec), std::to_string(st.st_ctim.tv_nsec));
}

// The answer recorded in `modules` for the node `identity` names, if it is that node's.
std::optional<NodeRuntime> recorded_node(const Folder& modules, const std::string& identity) {
  const std::string text = read_small_file(modules.fd.get(), kNodeCheckName);
  if (!text.starts_with(identity + "\n")) return std::nullopt;
  const std::string answer(trim_space(std::string_view(text).substr(identity.size() + 1)));
  const auto space = answer.find(' ');
  if (space == std::string::npos) return std::nullopt;
  return NodeRuntime{answer.substr(0, space), answer.substr(space + 1)};
}

void record_node(const Folder& package, const std::string& identity, const NodeRuntime& node) {
  if (auto modules = open_node_modules(package)) {
    (void)files::replace_file(*modules, kNodeCheckName, fill("{}\n{} {}\n", identity, node.abi, node.version));
  }
}

// The stamp of one project's node_modules: the lock and the ABI its modules were built from,
// the store its links point into, and the folder's own identity on this machine, which a folder
// shipped inside the project cannot know in advance.
std::string project_stamp(const std::string& lock_digest, const std::string& node_abi, const fs::path& store,
                          const struct stat& folder) {
  return fill("lock sha256 {}\nnode abi {}\nstore {}\nnode_modules {}:{}\n", lock_digest, node_abi,
              files::path_to_text(store), std::to_string(folder.st_dev), std::to_string(folder.st_ino));
}

bool modules_in_place(const Folder& package, const std::string& lock_digest, const std::string& node_abi,
                      const fs::path& store) {
  auto modules = open_node_modules(package);
  if (!modules) return false;
  struct stat st {};
  if (fstat(modules->fd.get(), &st) != 0) return false;
  return read_small_file(modules->fd.get(), kInstallStampName) == project_stamp(lock_digest, node_abi, store, st);
}

void record_install_error(const Folder& package, const std::string& text) {
  (void)files::replace_file(package, kInstallErrorName, text);
}

void remove_tree(const Folder& package, const char* name) {
  std::error_code ec;
  fs::remove_all(package.path / name, ec);  // never follows links; a leftover goes next time
}

// Puts the incoming folder in node_modules' place, moving an existing node_modules to the
// outgoing name. One exchange where the file system offers it, so node_modules never goes
// missing; else two renames.
Status swap_in(const Folder& package) {
  const int fd = package.fd.get();
  if (!files::has_entry(package, kModulesName)) {
    if (renameat(fd, kIncomingName, fd, kModulesName) != 0) return fail(files::errno_text(errno));
    return {};
  }
  remove_tree(package, kOutgoingName);
  if (renameat2(fd, kIncomingName, fd, kModulesName, RENAME_EXCHANGE) == 0) {
    return renameat(fd, kIncomingName, fd, kOutgoingName) == 0 ? Status{} : fail(files::errno_text(errno));
  }
  if (errno != EINVAL && errno != ENOSYS) return fail(files::errno_text(errno));
  if (renameat(fd, kModulesName, fd, kOutgoingName) != 0) return fail(files::errno_text(errno));
  if (renameat(fd, kIncomingName, fd, kModulesName) != 0) {
    const int err = errno;
    (void)renameat(fd, kOutgoingName, fd, kModulesName);  // the old folder back in place
    return fail(files::errno_text(err));
  }
  return {};
}

// Builds a folder of links to the store's top-level entries beside node_modules, stamps it, then
// swaps it in with one rename, so a node_modules is only ever replaced by a complete one.
Status link_store(const Folder& package, const fs::path& store, const std::string& lock_digest,
                  const std::string& node_abi) {
  remove_tree(package, kIncomingName);
  remove_tree(package, kOutgoingName);
  auto incoming = files::open_child_folder(package, kIncomingName);
  if (!incoming) return fail(std::move(incoming.error()));
  const fs::path store_modules = store / kModulesName;
  std::error_code ec;
  for (fs::directory_iterator it(store_modules, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    const std::string target = (store_modules / name).native();
    if (symlinkat(target.c_str(), incoming->fd.get(), name.c_str()) != 0) {
      const int err = errno;
      remove_tree(package, kIncomingName);
      return fail(files::errno_text(err));
    }
  }
  if (ec) {
    remove_tree(package, kIncomingName);
    return fail(files::os_error_text(ec));
  }
  struct stat st {};
  if (fstat(incoming->fd.get(), &st) != 0) return fail(files::errno_text(errno));
  if (auto stamped = files::replace_file(*incoming, kInstallStampName, project_stamp(lock_digest, node_abi, store, st));
      !stamped) {
    remove_tree(package, kIncomingName);
    return stamped;
  }
  if (auto swapped = swap_in(package); !swapped) {
    remove_tree(package, kIncomingName);
    return swapped;
  }
  remove_tree(package, kOutgoingName);
  return {};
}

// Whether the database module of the package's node_modules was built for `abi`, read from its
// file (never loaded or run).
bool native_module_fits(const Folder& package, const std::string& abi) {
  files::OwnedFd fd(openat(package.fd.get(), (std::string(kModulesName) + "/" + kNativeModulePath).c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kNativeModuleReadLimit) {
    return false;
  }
  std::string content(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = read(fd.get(), content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  content.resize(got);
  const std::string symbol = std::string(kNodeModuleSymbol) + abi;
  for (auto at = content.find(symbol); at != std::string::npos; at = content.find(symbol, at + 1)) {
    const auto end = at + symbol.size();
    if (end == content.size() || content[end] < '0' || content[end] > '9') return true;
  }
  return false;
}

std::string abi_mismatch_text(const StoreStamp& store, const NodeRuntime& node) {
  return fill(
      "The project-local MCP server's modules were built for Node.js {} (module ABI {}), but the node on PATH is "
      "Node.js {} (module ABI {}) and cannot load them. Rebuild Tandrel with this Node.js first on PATH (remove "
      "mcp-server/node_modules in its source folder, then run make build) and open the project again, or install "
      "the modules yourself with npm install in .tandrel/mcp-server; Tandrel keeps a node_modules it cannot "
      "replace with a working one.\n",
      store.node_version.empty() ? std::string("(unknown)") : store.node_version, store.node_abi, node.version,
      node.abi);
}

// Puts the store's modules into the package folder unless they are in place already. Never runs
// npm or anything the project ships, and never replaces a node_modules with modules that cannot
// load in this machine's node (that one may be the user's own repair). The text for
// `.install-error.txt` when something is wrong, else nothing.
std::optional<std::string> place_modules(const Folder& package, const std::string& lock_digest,
                                         const fs::path& store_dir) {
  constexpr const char* kPlaceFailed = "The project-local MCP server's modules could not be put in place: {}\n";
  auto store = read_store(store_dir);
  if (!store) return fill(kPlaceFailed, store.error());
  if (store->lock_digest != lock_digest) {
    return fill(kPlaceFailed, "the app's modules come from another package lock; rebuild Tandrel (make build)");
  }
  // Only a node_modules of ours holds a record of the node check worth reading.
  const bool in_place = modules_in_place(package, lock_digest, store->node_abi, store_dir);
  const auto identity = node_identity();
  std::optional<NodeRuntime> recorded;
  if (in_place && identity) {
    if (auto modules = open_node_modules(package)) recorded = recorded_node(*modules, *identity);
  }
  Result<NodeRuntime> node = recorded ? Result<NodeRuntime>(*recorded)
                             : identity ? node_on_path(store_dir)
                                        : Result<NodeRuntime>(fail(identity.error()));
  std::optional<std::string> problem;
  if (!node) {
    problem = fill("Node.js could not be run to check the project-local MCP server's modules: {}\n", node.error());
  } else if (node->abi != store->node_abi) {
    problem = abi_mismatch_text(*store, *node);
  }
  if (!in_place) {
    if (node && node->abi != store->node_abi && files::has_entry(package, kModulesName)) {
      // Kept; when it is the user's own install for this node, it works and there is nothing
      // to report.
      return native_module_fits(package, node->abi) ? std::nullopt : problem;
    }
    if (auto placed = link_store(package, store_dir, lock_digest, store->node_abi); !placed) {
      return fill(kPlaceFailed, placed.error());
    }
  }
  if (node && !recorded) record_node(package, *identity, *node);
  return problem;
}

}  // namespace

Result<std::string> resource_text(std::string_view name) {
  const EmbeddedFile* file = find_embedded(embedded::resources(), name);
  if (file == nullptr) return fail(fill("The embedded template {} is missing", name));
  auto content = embedded_contents(*file);
  if (!content) return fail(fill("Could not unpack the embedded template {}", name));
  return std::move(*content);
}

fs::path mcp_modules_store(const fs::path& resource_dir) { return resource_dir / "mcp-server-modules"; }

Status create_tandrel_dirs(const fs::path& root, const fs::path& modules_store) {
  auto config = resource_text("project/config.json");
  auto ignore = resource_text("project/gitignore");
  auto mcp_json = resource_text("project/mcp.json");
  auto codex_toml = resource_text("project/codex-mcp.toml");
  auto files = package_files();
  if (!config) return fail(std::move(config.error()));
  if (!ignore) return fail(std::move(ignore.error()));
  if (!mcp_json) return fail(std::move(mcp_json.error()));
  if (!codex_toml) return fail(std::move(codex_toml.error()));
  if (!files) return fail(std::move(files.error()));

  auto project = files::open_folder(root);
  if (!project) return fail(std::move(project.error()));
  auto hidden = files::open_child_folder(*project, ".tandrel");
  if (!hidden) return fail(std::move(hidden.error()));
  FolderLock lock(hidden->fd.get());
  if (auto locked = lock.acquire(); !locked) return locked;

  for (const char* name : {"memory", "missions", "logs", "tmp"}) {
    if (auto made = files::ensure_child_folder(*hidden, name); !made) return made;
  }
  if (auto wrote = files::create_file_once(*hidden, "config.json", *config); !wrote) return fail(std::move(wrote.error()));
  // Opening a clean repository must leave `git status` clean: what is generated here is kept out
  // of git's view by a .gitignore of the folder's own, written once, so one the user edited (or
  // any file of that name they put there) is never replaced; the project's own .gitignore is
  // never touched.
  if (auto wrote = files::create_file_once(*hidden, ".gitignore", *ignore); !wrote) return fail(std::move(wrote.error()));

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
    (void)files::remove_entry(*package, kLockName);
    auto manifest = std::find_if(files->begin(), files->end(), [](const auto& f) { return f.path == "package.json"; });
    lock_digest = sha256_hex(manifest != files->end() ? manifest->content : "");
  }
  for (const char* planted : kPlantedNpmFiles) (void)files::remove_entry(*package, planted);
  if (auto problem = place_modules(*package, lock_digest, modules_store)) {
    record_install_error(*package, *problem);
  } else {
    (void)files::remove_entry(*package, kInstallErrorName);
  }

  // Both configurations start the server through npm with two settings in its environment:
  // every agent waits for this start, and under `--silent` npm's update check (a registry
  // request, weekly) and its debug log file (written and pruned on every run) only cost time.
  if (auto wrote = files::replace_file(*hidden, "mcp.json", *mcp_json); !wrote) return wrote;
  return files::replace_file(*hidden, "codex-mcp.toml", *codex_toml);
}

}  // namespace tandrel::project
