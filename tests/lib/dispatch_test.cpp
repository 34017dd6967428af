// Command matching and argument taking, checked against the real table rows.
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <mutex>
#include <set>

#include "db/db.h"
#include "lib/command_table.h"
#include "lib/json_text.h"
#include "lib/runtime.h"
#include "platform/headless/headless_shell.h"
#include "terminal/manager.h"

namespace tandrel {
namespace {

struct ArgCase {
  const char* command;
  const char* args;     // JSON text
  bool bytes = false;
  const char* error;    // expected message, or nullptr when the arguments are accepted
  const char* taken;    // expected taken arguments (JSON text) when accepted
};

class TakeArguments : public ::testing::TestWithParam<ArgCase> {};

// Arguments taken as stored text are shown as {"stored": text}, so a case can say what text.
Json shown(Json taken) {
  for (auto& [key, value] : taken.items()) {
    if (is_stored_json_argument(value)) value = Json{{"stored", std::string(stored_json_argument_text(value))}};
  }
  return taken;
}

TEST_P(TakeArguments, AnswersAsTheFrameworkDoes) {
  const ArgCase& c = GetParam();
  const CommandSpec* spec = find_command(c.command);
  ASSERT_NE(spec, nullptr) << c.command;
  auto taken = take_arguments(*spec, Json::parse(c.args), c.bytes);
  if (c.error != nullptr) {
    ASSERT_FALSE(taken) << taken->dump();
    EXPECT_EQ(taken.error(), c.error);
  } else {
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(shown(*taken), Json::parse(c.taken));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TakeArguments,
    ::testing::Values(
        ArgCase{"get_cwd", R"({})", false,
                "invalid args `paneId` for command `get_cwd`: command get_cwd missing required key paneId", nullptr},
        ArgCase{"get_cwd", R"({"paneId": "p1"})", false, nullptr, R"({"paneId": "p1"})"},
        ArgCase{"get_cwd", R"({"paneId": null})", false,
                "invalid args `paneId` for command `get_cwd`: invalid type: null, expected a string", nullptr},
        ArgCase{"get_cwd", R"({"paneId": 7})", false,
                "invalid args `paneId` for command `get_cwd`: invalid type: integer `7`, expected a string", nullptr},
        ArgCase{"resize_terminal", R"({"paneId": "p", "cols": 65536, "rows": 10})", false,
                "invalid args `cols` for command `resize_terminal`: invalid value: integer `65536`, expected u16",
                nullptr},
        ArgCase{"resize_terminal", R"({"paneId": "p", "cols": -1, "rows": 10})", false,
                "invalid args `cols` for command `resize_terminal`: invalid value: integer `-1`, expected u16", nullptr},
        ArgCase{"resize_terminal", R"({"paneId": "p", "cols": 1.5, "rows": 10})", false,
                "invalid args `cols` for command `resize_terminal`: invalid type: floating point `1.5`, expected u16",
                nullptr},
        ArgCase{"resize_terminal", R"({"paneId": "p", "cols": null, "rows": 10})", false,
                "invalid args `cols` for command `resize_terminal`: invalid type: null, expected u16", nullptr},
        ArgCase{"resize_terminal", R"({"paneId": "p", "cols": 65535, "rows": 0})", false, nullptr,
                R"({"paneId": "p", "cols": 65535, "rows": 0})"},
        // Optional sizes: absent or null are left out and the default size applies.
        ArgCase{"spawn_shell", R"({"paneId": "p", "cwd": "/tmp", "cols": null})", false, nullptr,
                R"({"paneId": "p", "cwd": "/tmp"})"},
        ArgCase{"spawn_shell", R"({"paneId": "p", "cwd": "/tmp", "shell": "/bin/sh", "rows": 40})", false, nullptr,
                R"({"paneId": "p", "cwd": "/tmp", "shell": "/bin/sh", "rows": 40})"},
        ArgCase{"spawn_shell", R"({"paneId": "p", "cwd": "/tmp", "shell": true})", false,
                "invalid args `shell` for command `spawn_shell`: invalid type: boolean `true`, expected a string",
                nullptr},
        // A path is text that may not hold NUL: the system call would see only the part before it.
        ArgCase{"delete_path", R"({"path": "/p\u0000/sub"})", false,
                "invalid args `path` for command `delete_path`: file name contained an unexpected NUL byte", nullptr},
        ArgCase{"rename_path", R"({"oldPath": "/a", "newPath": "/b\u0000"})", false,
                "invalid args `newPath` for command `rename_path`: file name contained an unexpected NUL byte",
                nullptr},
        ArgCase{"read_file", R"({"path": 1})", false,
                "invalid args `path` for command `read_file`: invalid type: integer `1`, expected a string", nullptr},
        ArgCase{"read_file", R"({"path": "/a b/c\u00e9"})", false, nullptr, R"({"path": "/a b/c\u00e9"})"},
        // A JSON value may be null, but its key must be there.
        ArgCase{"create_task", R"({"payload": null})", false, nullptr, R"({"payload": null})"},
        ArgCase{"create_task", R"({})", false,
                "invalid args `payload` for command `create_task`: command create_task missing required key payload",
                nullptr},
        ArgCase{"create_task", R"("payload")", true,
                "invalid args `payload` for command `create_task`: command create_task expected a value for key "
                "payload but the IPC call used a bytes payload",
                nullptr},
        // No arguments to take: a bytes payload does not matter.
        ArgCase{"read_clipboard_text", R"({})", true, nullptr, R"({})"},
        ArgCase{"corvane_signup", R"({"email": "a@b.c", "password": "pw"})", false, nullptr,
                R"({"email": "a@b.c", "password": "pw"})"},
        ArgCase{"verify_cloud_sync_api_key", R"({})", false, nullptr, R"({})"},
        ArgCase{"speech_to_text_once", R"({})", false, nullptr, R"({})"},
        ArgCase{"speech_to_text_once", R"({"timeoutSeconds": 18446744073709551615})", false, nullptr,
                R"({"timeoutSeconds": 18446744073709551615})"},
        ArgCase{"speech_to_text_once", R"({"timeoutSeconds": -3})", false,
                "invalid args `timeoutSeconds` for command `speech_to_text_once`: invalid value: integer `-3`, "
                "expected u64",
                nullptr},
        // The first missing argument in the row's order is the one reported.
        ArgCase{"assign_task", R"({})", false,
                "invalid args `taskId` for command `assign_task`: command assign_task missing required key taskId",
                nullptr},
        ArgCase{"assign_task", R"({"agentId": "a"})", false,
                "invalid args `taskId` for command `assign_task`: command assign_task missing required key taskId",
                nullptr},
        // Extra keys, and keys named like the injected state, are ignored.
        ArgCase{"kill_process", R"({"paneId": "p", "manager": 1, "db": "x", "app": null, "extra": [1]})", false,
                nullptr, R"({"paneId": "p"})"},
        // Arguments that are not an object: every key is missing.
        ArgCase{"write_clipboard_text", R"([1, 2])", false,
                "invalid args `text` for command `write_clipboard_text`: command write_clipboard_text missing "
                "required key text",
                nullptr},
        // A value to store is taken as its stored text: compact, members in byte order.
        ArgCase{"update_settings", R"({"key": "k", "value": {"b": 1, "a": [true, null]}})", false, nullptr,
                R"({"key": "k", "value": {"stored": "{\"a\":[true,null],\"b\":1}"}})"},
        ArgCase{"update_settings", R"({"key": "k", "value": null})", false, nullptr,
                R"({"key": "k", "value": {"stored": "null"}})"},
        ArgCase{"update_settings", R"({"key": "k"})", false,
                "invalid args `value` for command `update_settings`: command update_settings missing required key "
                "value",
                nullptr}),
    [](const ::testing::TestParamInfo<ArgCase>& info) {
      return std::string(info.param.command) + "_" + std::to_string(info.index);
    });

TEST(CommandTable, MatchesNamesExactly) {
  for (const char* name : {"GET_CWD", "get_cwd ", " get_cwd", "get-cwd", "Get_cwd", "getcwd", ""}) {
    EXPECT_EQ(find_command(name), nullptr) << "'" << name << "'";
  }
  EXPECT_NE(find_command("get_cwd"), nullptr);
}

TEST(CommandTable, HasEveryCommandOnceWithItsRunMode) {
  std::set<std::string_view> names;
  std::set<std::string_view> inline_run;
  for (const auto& spec : command_table()) {
    EXPECT_TRUE(names.insert(spec.name).second) << "duplicate " << spec.name;
    if (spec.run == RunMode::Dispatch) inline_run.insert(spec.name);
  }
  const std::set<std::string_view> expected_inline{"get_cwd",    "get_cwds",          "get_pane_foreground", "detect_shells", "list_files",
                                                   "git_status", "git_diff",          "git_diff_stat", "git_changed_files",
                                                   "scan_project", "detect_package_manager"};
  EXPECT_EQ(inline_run, expected_inline);
  for (const char* name : {"read_clipboard_text", "create_task", "update_settings", "spawn_shell", "open_workspace",
                           "install_anthropic_skill", "corvane_start_web_login", "verify_cloud_sync_api_key"}) {
    EXPECT_TRUE(names.count(name)) << name;
  }
}

// A shared state for in-process dispatch; the platform writes its events into a scratch file.
struct InProcess {
  std::FILE* sink = std::tmpfile();
  HeadlessShell shell{stdin, sink};
  Runtime runtime;
  TerminalManager manager;
  Db db;
  CommandContext ctx{shell, manager, db, runtime};
  ~InProcess() { std::fclose(sink); }
};

std::latch* g_release = nullptr;  // the slow handler below waits on it
CommandResult slow_handler(const CommandContext&, const Json&) {
  g_release->wait();
  return OrderedJson("slow");
}
CommandResult fast_handler(const CommandContext&, const Json& args) { return OrderedJson(args.at("n")); }
CommandResult throwing_handler(const CommandContext&, const Json&) { throw std::runtime_error("boom"); }

TEST(Dispatch, TasksAnswerInTheOrderTheyFinish) {
  InProcess p;
  std::latch release(1);
  g_release = &release;
  static constexpr std::array<ArgSpec, 0> none{};
  static constexpr std::array n{ArgSpec{"n", ArgKind::U16}};
  const CommandSpec slow{"slow", none, RunMode::Task, slow_handler};
  const CommandSpec fast{"fast", n, RunMode::Task, fast_handler};

  std::mutex m;
  std::vector<std::string> order;
  std::latch done(2);
  auto record = [&](std::string tag) {
    return [&, tag](CommandResult r) {
      {
        std::lock_guard lock(m);
        order.push_back(tag + ":" + (r ? r->dump() : r.error()));
      }
      if (tag == "fast") release.count_down();
      done.count_down();
    };
  };
  dispatch_spec(p.ctx, slow, Json::object(), false, record("slow"));
  dispatch_spec(p.ctx, fast, Json{{"n", 3}}, false, record("fast"));
  done.wait();
  EXPECT_EQ(order, (std::vector<std::string>{"fast:3", "slow:\"slow\""}));
}

// Commands of the dispatch kind may wait on the disk or a program; they must not hold the thread
// that delivers requests, nor let a later request wait behind them, yet keep their own order.
TEST(Dispatch, DispatchCommandsRunOffTheCallerInTheirOwnOrder) {
  InProcess p;
  std::latch release(1);
  g_release = &release;
  static constexpr std::array<ArgSpec, 0> none{};
  static constexpr std::array n{ArgSpec{"n", ArgKind::U16}};
  const CommandSpec slow{"slow", none, RunMode::Dispatch, slow_handler};
  const CommandSpec inline_fast{"inline_fast", n, RunMode::Dispatch, fast_handler};
  const CommandSpec task_fast{"task_fast", n, RunMode::Task, fast_handler};

  std::mutex m;
  std::vector<std::string> order;
  std::latch done(4);
  auto record = [&](std::string tag) {
    return [&, tag](CommandResult r) {
      {
        std::lock_guard lock(m);
        order.push_back(tag + ":" + (r ? r->dump() : r.error()));
      }
      // The task answered although the slow command still holds the strand: let it go now.
      if (tag == "task") release.count_down();
      done.count_down();
    };
  };
  // Each call returns while `slow` is still blocked, so the test goes on at all.
  dispatch_spec(p.ctx, slow, Json::object(), false, record("slow"));
  dispatch_spec(p.ctx, inline_fast, Json{{"n", 1}}, false, record("first"));
  dispatch_spec(p.ctx, inline_fast, Json{{"n", 2}}, false, record("second"));
  dispatch_spec(p.ctx, task_fast, Json{{"n", 3}}, false, record("task"));
  done.wait();
  EXPECT_EQ(order, (std::vector<std::string>{"task:3", "slow:\"slow\"", "first:1", "second:2"}));
}

ReplyFn g_kept_reply;  // the deferred handler below answers through it later
std::latch* g_handed = nullptr;
void keeping_handler(const CommandContext&, const Json&, ReplyFn reply) {
  g_kept_reply = std::move(reply);
  g_handed->count_down();
}
void throwing_deferred(const CommandContext&, const Json&, ReplyFn) { throw std::runtime_error("boom"); }

TEST(Dispatch, DeferredCommandsAnswerOnceWhenTheirWorkIsDone) {
  InProcess p;
  static constexpr std::array<ArgSpec, 0> none{};
  const CommandSpec keeping{"keeping", none, RunMode::Deferred, nullptr, nullptr, keeping_handler};
  const CommandSpec thrower{"thrower", none, RunMode::Deferred, nullptr, nullptr, throwing_deferred};

  std::mutex m;
  std::vector<std::string> answers;
  std::latch answered(2);
  auto record = [&](CommandResult r) {
    {
      std::lock_guard lock(m);
      answers.push_back(r ? r->dump() : r.error());
    }
    answered.count_down();
  };
  std::latch handed(1);
  g_handed = &handed;
  dispatch_spec(p.ctx, keeping, Json::object(), false, record);
  handed.wait();
  {
    // The handler has handed its reply on: the command has not answered yet.
    std::lock_guard lock(m);
    EXPECT_TRUE(answers.empty());
  }
  g_kept_reply(OrderedJson("late"));
  dispatch_spec(p.ctx, thrower, Json::object(), false, record);
  answered.wait();
  std::lock_guard lock(m);
  EXPECT_EQ(answers, (std::vector<std::string>{"\"late\"", "background task failed"}));
}

TEST(Dispatch, FaultsBecomeMessagesAndDispatchErrorsAnswerAtOnce) {
  InProcess p;
  static constexpr std::array<ArgSpec, 0> none{};
  static constexpr std::array n{ArgSpec{"n", ArgKind::U16}};
  for (RunMode mode : {RunMode::Dispatch, RunMode::Task}) {
    const CommandSpec thrower{"thrower", none, mode, throwing_handler};
    std::promise<CommandResult> got;
    dispatch_spec(p.ctx, thrower, Json::object(), false, [&](CommandResult r) { got.set_value(std::move(r)); });
    auto result = got.get_future().get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "background task failed");
  }

  std::optional<CommandResult> got;
  dispatch(p.ctx, "no_such_command", Json::object(), false, [&](CommandResult r) { got = std::move(r); });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->error(), "Command no_such_command not found");

  got.reset();
  const CommandSpec needs_n{"needs_n", n, RunMode::Dispatch, fast_handler};
  dispatch_spec(p.ctx, needs_n, Json::object(), false, [&](CommandResult r) { got = std::move(r); });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->error(), "invalid args `n` for command `needs_n`: command needs_n missing required key n");
}

// A task that throws past its own handler (a start-up step, a timer's work) is reported and
// ends alone; the pool goes on serving.
TEST(Runtime, AThrowingTaskEndsAloneAndThePoolGoesOn) {
  Runtime runtime;
  runtime.spawn([] { throw std::runtime_error("boom"); });
  runtime.spawn_serial([] { throw 7; });
  std::promise<int> after;
  runtime.spawn_serial([&] { after.set_value(42); });
  EXPECT_EQ(after.get_future().get(), 42);
}

}  // namespace
}  // namespace tandrel
