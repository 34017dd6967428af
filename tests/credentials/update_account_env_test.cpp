// Changing a provider account's stored environment by names: values the page never held stay
// stored, typed values replace theirs, unnamed variables go.
#include <gtest/gtest.h>

#include "keyring_session.h"
#include "support/host_client.h"
#include "support/temp_dir.h"

namespace tandrel::test {
namespace {

// Each test gets its own data folder, and the host is started with XDG_DATA_HOME pointing into it,
// so stored environments never carry over between tests.
class UpdateAccountEnvTest : public ::testing::Test {
 protected:
  TempDir data;
  HostClient host{{{"XDG_DATA_HOME", data.path().string()}}};

  // Sends the typed values and the names to keep as separate arguments; the host combines them
  // with what is already stored for the account.
  HostReply update(const std::string& account, const Json& set, const Json& keep) {
    return host.call("update_provider_account_env", {{"accountId", account}, {"set", set}, {"keep", keep}});
  }
  // A failed read is recorded as a test failure, but whatever value the reply holds is still
  // returned.
  Json read(const std::string& account) {
    auto reply = host.call("read_provider_account_env", {{"accountId", account}});
    EXPECT_TRUE(reply.ok) << reply.error;
    return reply.value;
  }
};

TEST_F(UpdateAccountEnvTest, KeepsNamedValuesReplacesTypedOnesAndDropsTheRest) {
  ASSERT_TRUE(host.call("store_provider_account_env",
                        {{"accountId", "acct"}, {"env", {{"A", "stored-a"}, {"B", "stored-b"}, {"C", "stored-c"}}}})
                  .ok);
  struct Case {
    const char* what;
    Json set;
    Json keep;
    Json after;
  };
  // The cases run in order against one account, each starting from what the previous one left.
  // After the first, B is typed-b, so the second keeps A and B and drops C. The third drops B,
  // ignores GONE because it was never stored, and adds D.
  const Case cases[] = {
      {"a typed value replaces the stored one, kept names stay", {{"B", "typed-b"}}, {"A", "C"},
       {{"A", "stored-a"}, {"B", "typed-b"}, {"C", "stored-c"}}},
      {"a name neither kept nor typed goes", Json::object(), {"A", "B"}, {{"A", "stored-a"}, {"B", "typed-b"}}},
      {"a kept name that is not stored adds nothing", {{"D", "new"}}, {"A", "GONE"}, {{"A", "stored-a"}, {"D", "new"}}},
      {"nothing kept or typed removes the entry", Json::object(), Json::array(), Json::object()},
      {"typed values alone start a new entry", {{"E", "e"}}, Json::array(), {{"E", "e"}}},
  };
  for (const auto& c : cases) {
    auto reply = update("acct", c.set, c.keep);
    ASSERT_TRUE(reply.ok) << c.what << ": " << reply.error;
    EXPECT_EQ(read("acct"), c.after) << c.what;
  }
}

TEST_F(UpdateAccountEnvTest, RefusesBadArgumentsAndKeptNamesWithNothingStored) {
  ASSERT_TRUE(host.call_until_ready("get_settings").ok);
  struct Case {
    Json set;
    Json keep;
    const char* error;
  };
  // Account "other" has nothing stored, so each refusal comes from checking the arguments' shapes:
  // a number as a value, a string instead of an object, and a string or a number where a list of
  // names is needed.
  const Case cases[] = {
      {{{"K", 5}}, Json::array(), "The provider account environment value of K must be text"},
      {"K=v", Json::array(), "The provider account environment must be an object of text values"},
      {Json::object(), "K", "The kept provider account variables must be a list of names"},
      {Json::object(), {1}, "The kept provider account variables must be a list of names"},
  };
  for (const auto& c : cases) {
    auto reply = update("other", c.set, c.keep);
    EXPECT_FALSE(reply.ok) << c.error;
    EXPECT_EQ(reply.error, c.error);
  }
  // Keeping a value that cannot be read must not write the typed ones alone over it.
  auto reply = update("nothing-stored", {{"NEW", "typed"}}, {"KEPT"});
  // A kept name with nothing stored makes the whole update fail instead of writing NEW alone.
  EXPECT_FALSE(reply.ok);
  EXPECT_NE(reply.error.find("could not be read"), std::string::npos) << reply.error;
  // The read afterwards shows that the failed update stored nothing for the account.
  EXPECT_EQ(read("nothing-stored"), Json::object());
}

}  // namespace
}  // namespace tandrel::test
