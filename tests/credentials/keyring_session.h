// A private Secret Service for the credential tests: a session D-Bus and a gnome-keyring
// daemon unlocked with a throw-away password, with HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR
// pointing into a temporary folder. It is set up once per test program, before anything in
// the process talks to D-Bus, and the hosts the tests start inherit it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/processes.h"
#include "support/temp_dir.h"

namespace tandrel::test {

class KeyringSession : public ::testing::Environment {
 public:
  void SetUp() override {
    use_private_home(tmp_.path());
    auto bus = start_session_bus();
    ASSERT_TRUE(bus) << bus.error();
    bus_ = std::move(bus->daemon);

    // An empty password would leave no usable collection.
    const int unlocked = run_program({"gnome-keyring-daemon", "--unlock", "--components=secrets"}, "test-password");
    ASSERT_EQ(unlocked, 0) << "gnome-keyring-daemon could not start; install the gnome-keyring package";
  }

  void TearDown() override {
    // The keyring daemon leaves when its bus goes.
    bus_.stop();
  }

 private:
  TempDir tmp_;
  Child bus_;
};

}  // namespace tandrel::test

namespace tandrel::test {
// One session per test program, whichever test files include this header.
inline ::testing::Environment* const kKeyringSession = ::testing::AddGlobalTestEnvironment(new KeyringSession);
}  // namespace tandrel::test
