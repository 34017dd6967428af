// The command table: every command's name, its arguments in the order they are taken, and
// whether it is answered inside the dispatch or as a task.
#include "app/command_table.h"

#include <array>

#include "auth/commands.h"
#include "clipboard/commands.h"
#include "cloud_sync/commands.h"
#include "db/commands.h"
#include "code_graph/commands.h"
#include "files/commands.h"
#include "notes/commands.h"
#include "project/commands.h"
#include "git/commands.h"
#include "provider_accounts/commands.h"
#include "scanner/commands.h"
#include "skills/commands.h"
#include "speech/commands.h"
#include "terminal/commands.h"

namespace tandrel {

namespace {

using K = ArgKind;
// take_arguments skips these three kinds before it looks at the request, so their keys are never
// read from it and never appear in the taken object.
constexpr ArgSpec kDb{"db", K::InjectDb};
constexpr ArgSpec kManager{"manager", K::InjectManager};
constexpr ArgSpec kApp{"app", K::InjectApp};

// Each helper pairs a key with a kind. In take_arguments, Text must be a string, and Path must
// also pass check_path_text. The optional kinds may be absent or null, and are then left out of
// the taken object.
constexpr ArgSpec text(std::string_view key) { return {key, K::Text}; }
constexpr ArgSpec path(std::string_view key) { return {key, K::Path}; }
constexpr ArgSpec optional_text(std::string_view key) { return {key, K::OptionalText}; }
// read_unsigned accepts 0 to 65535. For example, 70000 or -1 fails with "invalid value: …,
// expected u16", and a signed-stored 80 is taken as unsigned 80.
constexpr ArgSpec u16(std::string_view key) { return {key, K::U16}; }
constexpr ArgSpec optional_u16(std::string_view key) { return {key, K::OptionalU16}; }
constexpr ArgSpec u64(std::string_view key) { return {key, K::U64}; }
constexpr ArgSpec optional_u64(std::string_view key) { return {key, K::OptionalU64}; }
// json_value passes any JSON value through unchecked. stored_json converts a value to stored form
// once, unless the request reader already wrote it that way after asking takes_stored_json.
constexpr ArgSpec json_value(std::string_view key) { return {key, K::JsonValue}; }
constexpr ArgSpec stored_json(std::string_view key) { return {key, K::StoredJson}; }

// Dispatch rows run through spawn_ordered keyed on the name plus the dumped arguments; Task rows
// are spawned on the pool; Awaited rows are co_spawned on the runtime executor; Deferred rows are
// spawned and given a reply that can answer only once.
constexpr auto D = RunMode::Dispatch;
constexpr auto T = RunMode::Task;
// In the rows, an A entry leaves the first callable slot null and gives the coroutine next. A W
// entry leaves two slots null and gives a function that receives the reply itself.
constexpr auto A = RunMode::Awaited;
constexpr auto W = RunMode::Deferred;  // answers when the work it started is done

// Argument lists, one per distinct shape.
constexpr std::array<ArgSpec, 0> kNone{};
// Arguments are taken in array order, and the first one that fails is the one reported. For
// kResize, a missing paneId is named before any bad cols value.
constexpr std::array kText{text("text")};
// Both entries are optional, so an empty object, or a request that is not an object at all, yields
// an empty taken object rather than an error.
constexpr std::array kSpeech{optional_u64("timeoutSeconds"), optional_text("lang")};
constexpr std::array kDbPayload{kDb, json_value("payload")};
constexpr std::array kAssignTask{kDb, text("taskId"), text("agentId")};
// Because injected kinds are skipped before the bytes-payload check, rows built from kNone or from
// injected entries alone are the only ones that accept a bytes payload.
constexpr std::array kDbOnly{kDb};
// This is the only stored_json entry in the table, so takes_stored_json is true only for
// update_settings with key "value".
constexpr std::array kUpdateSettings{kDb, text("key"), stored_json("value")};
constexpr std::array kCreateMemoryNote{text("projectId"), text("title"), text("content")};
constexpr std::array kSearchMemory{text("projectId"), text("query")};
constexpr std::array kIndexMemory{text("projectId")};
// shell, cols and rows may be omitted or null; cols and rows must fit in 16 bits when they are
// given.
constexpr std::array kSpawnShell{kApp, kManager, text("paneId"), text("cwd"), optional_text("shell"),
                                 optional_u16("cols"), optional_u16("rows")};
constexpr std::array kRunCommand{kApp, kManager, text("paneId"), text("command"), text("cwd"),
                                 optional_u16("cols"), optional_u16("rows")};
constexpr std::array kWriteToProcess{kManager, text("paneId"), text("input")};
constexpr std::array kResize{kManager, text("paneId"), u16("cols"), u16("rows")};
constexpr std::array kManagerPane{kManager, text("paneId")};
// processId and charCount are required and accept the full 64-bit unsigned range; windowChars may
// be absent or null.
constexpr std::array kAcknowledgeOutput{kManager, u64("processId"), u64("charCount"), optional_u64("windowChars")};
constexpr std::array kLaunchAgent{text("agentId"), text("missionId"), text("taskId"), text("paneId")};
constexpr std::array kManagerOnly{kManager};
// When check_path_text refuses a path, its reason is wrapped as "invalid args `path` for command
// `…`".
constexpr std::array kPath{path("path")};
constexpr std::array kAppOnly{kApp};
constexpr std::array kListFiles{text("projectId"), path("path")};
constexpr std::array kRename{path("oldPath"), path("newPath")};
constexpr std::array kWriteFile{path("path"), text("content")};
constexpr std::array kProjectQuery{path("projectPath"), text("query")};
constexpr std::array kProjectTitle{path("projectPath"), text("title")};
constexpr std::array kProjectTitleContent{path("projectPath"), text("title"), text("content")};
constexpr std::array kProjectPath{path("projectPath")};
constexpr std::array kAppProjectPath{kApp, path("projectPath")};
constexpr std::array kInstallSkill{kApp, path("projectPath"), path("sourceRelativePath")};
constexpr std::array kLogin{kDb, text("email"), text("password")};
constexpr std::array kSignup{kDb, text("email"), text("password"), optional_text("name")};
constexpr std::array kApiKey{text("apiKey")};
constexpr std::array kVerifyKey{kDb, optional_text("apiKey")};
constexpr std::array kAccountEnv{text("accountId"), json_value("env")};
constexpr std::array kAccountId{text("accountId")};
constexpr std::array kAccountEnvUpdate{text("accountId"), json_value("set"), json_value("keep")};

// Each name appears once, so find_command's first-match scan is never ambiguous. The table sits at
// namespace scope because dispatch_spec captures a row by reference into tasks that outlive the
// call.
const std::array kTable{
    CommandSpec{"read_clipboard_text", kNone, T, clipboard::read_clipboard_text},
    CommandSpec{"write_clipboard_text", kText, T, clipboard::write_clipboard_text},
    CommandSpec{"speech_to_text_once", kSpeech, T, speech::speech_to_text_once},
    CommandSpec{"create_task", kDbPayload, T, db::create_task},
    CommandSpec{"create_agent", kDbPayload, T, db::create_agent},
    CommandSpec{"create_mission", kDbPayload, T, db::create_mission},
    CommandSpec{"update_task", kDbPayload, T, db::update_task},
    CommandSpec{"update_agent", kDbPayload, T, db::update_agent},
    CommandSpec{"update_mission", kDbPayload, T, db::update_mission},
    CommandSpec{"assign_task", kAssignTask, T, db::assign_task},
    CommandSpec{"get_settings", kDbOnly, T, db::get_settings},
    CommandSpec{"update_settings", kUpdateSettings, T, db::update_settings},
    CommandSpec{"create_memory_note", kCreateMemoryNote, T, db::create_memory_note},
    CommandSpec{"search_memory", kSearchMemory, T, db::search_memory},
    CommandSpec{"index_memory", kIndexMemory, T, db::index_memory},
    CommandSpec{"spawn_shell", kSpawnShell, T, terminal::spawn_shell},
    CommandSpec{"run_command", kRunCommand, W, nullptr, nullptr, terminal::run_command},
    CommandSpec{"write_to_process", kWriteToProcess, W, nullptr, nullptr, terminal::write_to_process},
    CommandSpec{"resize_terminal", kResize, T, terminal::resize_terminal},
    CommandSpec{"acknowledge_terminal_output", kAcknowledgeOutput, T, terminal::acknowledge_terminal_output},
    CommandSpec{"kill_process", kManagerPane, T, terminal::kill_process},
    CommandSpec{"launch_agent_for_task", kLaunchAgent, T, terminal::launch_agent_for_task},
    CommandSpec{"get_cwd", kManagerPane, D, terminal::get_cwd},
    CommandSpec{"get_cwds", kManagerOnly, D, terminal::get_cwds},
    CommandSpec{"get_pane_foreground", kManagerPane, D, terminal::get_pane_foreground},
    CommandSpec{"detect_shells", kNone, D, terminal::detect_shells},
    CommandSpec{"scan_project", kPath, D, scanner::scan_project},
    CommandSpec{"detect_package_manager", kPath, D, scanner::detect_package_manager},
    CommandSpec{"open_project", kPath, T, project::open_project},
    CommandSpec{"open_workspace", kPath, T, project::open_workspace},
    CommandSpec{"pick_project_directory", kAppOnly, T, project::pick_project_directory},
    CommandSpec{"list_files", kListFiles, D, files::list_files},
    CommandSpec{"create_file", kPath, T, files::create_file},
    CommandSpec{"create_folder", kPath, T, files::create_folder},
    CommandSpec{"rename_path", kRename, T, files::rename_path},
    CommandSpec{"delete_path", kPath, T, files::delete_path},
    CommandSpec{"read_file", kPath, T, files::read_file},
    CommandSpec{"write_file", kWriteFile, T, files::write_file},
    CommandSpec{"list_memory_notes", kProjectQuery, T, notes::list_memory_notes},
    CommandSpec{"read_memory_note", kProjectTitle, T, notes::read_memory_note},
    CommandSpec{"write_memory_note", kProjectTitleContent, T, notes::write_memory_note},
    CommandSpec{"export_review_report", kProjectTitleContent, T, notes::export_review_report},
    CommandSpec{"git_status", kPath, D, git::git_status},
    CommandSpec{"git_diff", kPath, D, git::git_diff},
    CommandSpec{"git_diff_stat", kPath, D, git::git_diff_stat},
    CommandSpec{"git_changed_files", kPath, D, git::git_changed_files},
    CommandSpec{"install_graphify", kProjectPath, T, code_graph::install_graphify},
    CommandSpec{"list_skills", kProjectPath, T, skills::list_skills},
    CommandSpec{"list_anthropic_skills", kAppProjectPath, T, skills::list_anthropic_skills},
    CommandSpec{"install_anthropic_skill", kInstallSkill, T, skills::install_anthropic_skill},
    CommandSpec{"corvane_auth_status", kDbOnly, A, nullptr, auth::corvane_auth_status},
    CommandSpec{"corvane_logout", kNone, T, auth::corvane_logout},
    CommandSpec{"corvane_login", kLogin, A, nullptr, auth::corvane_login},
    CommandSpec{"corvane_signup", kSignup, A, nullptr, auth::corvane_signup},
    CommandSpec{"corvane_start_web_login", kDbOnly, A, nullptr, auth::corvane_start_web_login},
    CommandSpec{"cloud_sync_status", kDbOnly, T, cloud_sync::cloud_sync_status},
    CommandSpec{"cloud_sync_now", kDbOnly, A, nullptr, cloud_sync::cloud_sync_now},
    CommandSpec{"cloud_sync_api_key_status", kNone, T, cloud_sync::cloud_sync_api_key_status},
    CommandSpec{"credential_store_status", kNone, T, cloud_sync::credential_store_status},
    CommandSpec{"set_cloud_sync_api_key", kApiKey, T, cloud_sync::set_cloud_sync_api_key},
    CommandSpec{"delete_cloud_sync_api_key", kNone, T, cloud_sync::delete_cloud_sync_api_key},
    CommandSpec{"verify_cloud_sync_api_key", kVerifyKey, A, nullptr, cloud_sync::verify_cloud_sync_api_key},
    // Provider-account credentials, kept in the credential store rather than in settings.
    CommandSpec{"store_provider_account_env", kAccountEnv, T, provider_accounts::store_provider_account_env},
    CommandSpec{"read_provider_account_env", kAccountId, T, provider_accounts::read_provider_account_env},
    CommandSpec{"update_provider_account_env", kAccountEnvUpdate, T, provider_accounts::update_provider_account_env},
    CommandSpec{"prepare_account_env", kAccountId, T, provider_accounts::prepare_account_env},
};

}  // namespace

// Returns a view over the static array without copying it, and the view stays valid for the life
// of the program.
std::span<const CommandSpec> command_table() { return kTable; }

// A linear scan with exact string_view equality, so "Git_status" or "git_status " finds nothing.
// Each lookup costs one comparison per row in the worst case.
const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : kTable) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// Returns false for an unknown command, an unknown key, or a key of another kind. For example,
// ("update_settings", "value") is true, while ("update_settings", "key") and ("create_task",
// "payload") are false.
bool takes_stored_json(std::string_view command, std::string_view key) {
  const CommandSpec* spec = find_command(command);
  if (spec == nullptr) return false;
  for (const auto& arg : spec->args) {
    if (arg.key == key) return arg.kind == ArgKind::StoredJson;
  }
  return false;
}

}  // namespace tandrel
