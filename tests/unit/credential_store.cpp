// The access token in the Secret Service, against a private gnome-keyring on
// a session bus of the test's own (dbus-run-session).
#include <gtest/gtest.h>

#include "support/private_keyring.hpp"
#include "support/temp_dir.hpp"
#include "unattended/identity_store.hpp"

namespace {

// Runs first, before the private bus exists: without a Secret Service every
// operation fails, and nothing is written anywhere else.
TEST(CredentialStoreUnavailable, FailsInsteadOfFallingBack) {
  tuvra::test::TempDir dir("tuvra-nokeyring");
  // HOME and XDG_DATA_HOME point into the empty temp folder and the session bus at a socket path
  // that does not exist, so no Secret Service is reachable and any stray file would show up in
  // home.
  const std::string home = dir.path().string();
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + home + "/no-bus").c_str(), 1);
  auto at = tuvra::device_token_coordinates();
  auto stored = tuvra::store_device_token(at, "tok");
  ASSERT_FALSE(stored.has_value());
  // The formatted error carries a fixed prefix before the underlying cause.
  EXPECT_TRUE(tuvra::fmt_account_error(stored.error()).starts_with("Schlüsselbund-Zugriff fehlgeschlagen: "))
      << tuvra::fmt_account_error(stored.error());
  EXPECT_FALSE(tuvra::load_device_token(at).has_value());
  EXPECT_FALSE(tuvra::delete_device_token(at).has_value());
  EXPECT_TRUE(std::filesystem::is_empty(home)) << "no file stands in for the keyring";
}

class CredentialStoreTest : public ::testing::Test {
 protected:
  // One private keyring serves every test in the suite; it is created once and deleted after the
  // last test.
  static void SetUpTestSuite() { keyring_ = new tuvra::test::PrivateKeyring(); }
  static void TearDownTestSuite() {
    delete keyring_;
    keyring_ = nullptr;
  }
  // A keyring that failed to start stops each test here and reports its error.
  void SetUp() override { ASSERT_EQ(keyring_->error(), ""); }

  static inline tuvra::test::PrivateKeyring* keyring_ = nullptr;
};

TEST_F(CredentialStoreTest, StoreLoadReplaceDelete) {
  auto at = tuvra::device_token_coordinates();
  EXPECT_EQ(at.service, "tuvra-sharer");
  EXPECT_EQ(at.user, "device-token");

  // value() succeeds with nullopt, meaning the lookup worked and found nothing, unlike the
  // unavailable case above.
  EXPECT_EQ(tuvra::load_device_token(at).value(), std::nullopt);
  EXPECT_EQ(tuvra::require_token(tuvra::load_device_token(at).value()).error(), "Token fehlt im Keyring");
  EXPECT_TRUE(tuvra::delete_device_token(at).has_value()) << "deleting a missing credential succeeds";

  ASSERT_TRUE(tuvra::store_device_token(at, "tok-1 ünïcode").has_value());
  EXPECT_EQ(tuvra::load_device_token(at).value(), std::optional<std::string>("tok-1 ünïcode"));
  ASSERT_TRUE(tuvra::store_device_token(at, "tok-2").has_value());
  EXPECT_EQ(tuvra::load_device_token(at).value(), std::optional<std::string>("tok-2"))
      << "a new token replaces the old";

  // Another user under the same service is another credential.
  tuvra::platform::SecretCoordinates other{at.service, "someone-else"};
  // Credentials are keyed by service and user together.
  EXPECT_EQ(tuvra::load_device_token(other).value(), std::nullopt);

  EXPECT_TRUE(tuvra::delete_device_token(at).has_value());
  EXPECT_EQ(tuvra::load_device_token(at).value(), std::nullopt);
  EXPECT_TRUE(tuvra::delete_device_token(at).has_value());
}

}  // namespace
