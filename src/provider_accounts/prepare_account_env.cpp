// prepare_account_env: one launch's private copy of a provider account's environment.
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <system_error>

#include "files/project_root.h"
#include "lib/runtime.h"
#include "provider_accounts/account_env.h"
#include "provider_accounts/commands.h"
#include "provider_accounts/launch_folder.h"

namespace tandrel::provider_accounts {
namespace {

// A line that never ran (the pane died before its shell read it) must not leave the values
// on disk: the file goes after its lifetime whether or not the launcher took it.
void delete_later(Runtime& runtime, const std::filesystem::path& file) {
  auto timer = std::make_shared<asio::steady_timer>(runtime.executor(), std::chrono::seconds(kEnvFileLifetimeSeconds));
  timer->async_wait([timer, file](const std::error_code&) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  });
}

}  // namespace

CommandResult prepare_account_env(const CommandContext& ctx, const Json& args) {
  // The values come from the credential store, through the same read as the front end's.
  auto env = read_provider_account_env(ctx, Json{{"accountId", args.at("accountId")}});
  if (!env) return std::unexpected(env.error());
  auto vars = launch_variables(Json::parse(env->dump()));
  if (!vars) return std::unexpected(vars.error());
  auto launcher = env_launcher_path();
  if (!launcher) return std::unexpected(launcher.error());

  auto file = ctx.runtime.run_blocking([&vars]() -> Result<std::filesystem::path> {
    auto private_dir = private_env_dir();
    if (!private_dir) return std::unexpected(private_dir.error());
    // Inside this instance's own folder, so that no launch file outlives the app.
    auto dir = instance_launch_dir(*private_dir);
    if (!dir) return std::unexpected(dir.error());
    return write_env_file(*dir, *vars);
  });
  if (!file) return std::unexpected(file.error());
  delete_later(ctx.runtime, *file);

  OrderedJson reply;
  reply["file"] = files::path_to_text(*file);
  reply["launcher"] = files::path_to_text(*launcher);
  return reply;
}

}  // namespace tandrel::provider_accounts
