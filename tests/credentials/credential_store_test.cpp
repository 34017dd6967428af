// The credential store against a real gnome-keyring over a private session bus.
#include <gtest/gtest.h>

#include "keyring_session.h"
#include "platform/credentials.h"

namespace tandrel::test {
namespace {

constexpr const char* kService = "dev.tandrel.app.test";

std::string secret_tool_lookup(const std::string& service, const std::string& account) {
  std::string out;
  run_program({"secret-tool", "lookup", "service", service, "account", account}, "", &out);
  return out;
}

TEST(CredentialStore, StoresReplacesReadsAndDeletesAnEntry) {
  auto& store = system_credential_store();
  EXPECT_EQ(store.read_secret(kService, "alice"), std::nullopt);

  ASSERT_TRUE(store.store_secret(kService, "alice", "first").has_value());
  EXPECT_EQ(store.read_secret(kService, "alice"), "first");
  // Another tool finds it by the same two attributes.
  EXPECT_EQ(secret_tool_lookup(kService, "alice"), "first");

  ASSERT_TRUE(store.store_secret(kService, "alice", "second ✓ with blanks").has_value());
  EXPECT_EQ(store.read_secret(kService, "alice"), "second ✓ with blanks");

  // Entries are told apart by service and by account.
  ASSERT_TRUE(store.store_secret(kService, "bob", "bob's").has_value());
  ASSERT_TRUE(store.store_secret("other.service", "alice", "elsewhere").has_value());
  EXPECT_EQ(store.read_secret(kService, "alice"), "second ✓ with blanks");
  EXPECT_EQ(store.read_secret(kService, "bob"), "bob's");

  ASSERT_TRUE(store.delete_secret(kService, "alice").has_value());
  EXPECT_EQ(store.read_secret(kService, "alice"), std::nullopt);
  EXPECT_EQ(store.read_secret("other.service", "alice"), "elsewhere");
  // Deleting what is not there is a deletion all the same.
  EXPECT_TRUE(store.delete_secret(kService, "alice").has_value());
  EXPECT_TRUE(store.delete_secret(kService, "nobody").has_value());
}

TEST(CredentialStore, ASecretWithANulCharacterIsRefusedRatherThanShortened) {
  auto& store = system_credential_store();
  auto refused = store.store_secret(kService, "nul", std::string("abc\0def", 7));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "The secret contains a NUL character");
  EXPECT_EQ(store.read_secret(kService, "nul"), std::nullopt);
}

}  // namespace
}  // namespace tandrel::test
