// The device identifier file, the mode file and the synchronous queries of
// the page, on a temporary application data folder.
#include <gtest/gtest.h>

#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"
#include "support/whole_file.hpp"
#include "unattended/identity_store.hpp"
#include "unattended/state.hpp"

namespace {

namespace fs = std::filesystem;

using tuvra::test::read_file;
using tuvra::test::write_file;

// Each test gets its own temporary folder, and app_ is a FakeApp pointed at dir_, so the app-level
// queries and the direct file functions see the same files.
class UnattendedFilesTest : public ::testing::Test {
 protected:
  tuvra::test::TempDir temp_;
  fs::path dir_ = temp_.path() / "data" / "example.app";  // not created: commands that write must create it
  std::shared_ptr<tuvra::test::FakeApp> app_ = std::make_shared<tuvra::test::FakeApp>(dir_);
};

TEST_F(UnattendedFilesTest, DeviceIdFileReadsTrimmedAndWritesExactly) {
  // A missing file is a successful read that holds no identifier, not an error.
  EXPECT_EQ(tuvra::read_device_id(dir_).value(), std::nullopt) << "no file means no identifier";
  // The write goes through a sibling file ending in ".tmp", which must be gone once the write has
  // succeeded.
  ASSERT_TRUE(tuvra::write_device_id(dir_, "abc123").has_value()) << "the folder is created";
  EXPECT_EQ(read_file(dir_ / "device_id.txt"), "abc123");
  EXPECT_FALSE(fs::exists(dir_ / "device_id.txt.tmp"));

  // Reading trims white space at both ends, including the escaped multi-byte runs around "id", but
  // keeps inner spaces. A file holding only a newline gives an empty identifier, which is still
  // present.
  const std::pair<std::string, std::string> cases[] = {
      {"  abc123\r\n", "abc123"},
      {"\n", ""},
      {"\xC2\xA0id\xE3\x80\x80", "id"},
      {"a b", "a b"},
  };
  for (const auto& [content, expected] : cases) {
    write_file(dir_ / "device_id.txt", content);
    EXPECT_EQ(tuvra::read_device_id(dir_).value(), expected);
  }
  // Bytes that cannot be decoded as text make the read fail with the config-file IO kind, whose
  // message carries the illegal_byte_sequence error text.
  write_file(dir_ / "device_id.txt", "\xff");
  auto broken = tuvra::read_device_id(dir_);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(
      tuvra::fmt_account_error(broken.error()),
      "Konfig-Datei-IO fehlgeschlagen: " + std::make_error_code(std::errc::illegal_byte_sequence).message());

  // A stale temporary file from an earlier failed write does not block a new write.
  write_file(dir_ / "device_id.txt.tmp", "left over from a failed write");
  ASSERT_TRUE(tuvra::write_device_id(dir_, "new-id").has_value());
  EXPECT_EQ(read_file(dir_ / "device_id.txt"), "new-id");
  EXPECT_TRUE(tuvra::remove_device_id(dir_).has_value());
  EXPECT_TRUE(tuvra::remove_device_id(dir_).has_value()) << "removing a missing file succeeds";
  // Both removals succeeded, and the file is gone after them.
  EXPECT_FALSE(fs::exists(dir_ / "device_id.txt"));
}

TEST_F(UnattendedFilesTest, AccountErrorTexts) {
  using K = tuvra::AccountError::Kind;
  // Each kind gets its own German prefix before the detail. Only BackendStatus uses the third
  // field, so status 503 with "busy" becomes "Backend-Fehler (503): busy".
  EXPECT_EQ(tuvra::fmt_account_error({K::InvalidCode, "x", 0}), "ungültiger Pairing-Code: x");
  EXPECT_EQ(tuvra::fmt_account_error({K::BackendUnreachable, "x", 0}), "Backend nicht erreichbar: x");
  EXPECT_EQ(tuvra::fmt_account_error({K::BackendStatus, "busy", 503}), "Backend-Fehler (503): busy");
  EXPECT_EQ(tuvra::fmt_account_error({K::CredentialStore, "x", 0}),
            "Schlüsselbund-Zugriff fehlgeschlagen: x");
  EXPECT_EQ(tuvra::fmt_account_error({K::UnexpectedResponse, "x", 0}), "unerwartete Backend-Antwort: x");
  // These helpers turn an absent value into a fixed error text and pass a present value through
  // unchanged.
  EXPECT_EQ(tuvra::require_device_id(std::nullopt).error(), "Gerät nicht gepaart");
  EXPECT_EQ(tuvra::require_token(std::nullopt).error(), "Token fehlt im Keyring");
  EXPECT_EQ(tuvra::require_device_id(std::string()).value(), "") << "presence counts, not content";
}

TEST_F(UnattendedFilesTest, ModeFileRoundTrip) {
  // With no mode file, the mode reads as "adhoc".
  EXPECT_EQ(tuvra::unattended_get_mode(*app_).value(), "adhoc");
  EXPECT_FALSE(fs::exists(dir_)) << "reading the mode creates nothing";

  // The write stores "unattended" only for that exact lowercase word. Any other input, including
  // other letter cases, an empty string or a leading space, is stored as "adhoc".
  const std::pair<std::string, std::string> writes[] = {
      {"unattended", "unattended"}, {"UNATTENDED", "adhoc"},  {"", "adhoc"},
      {"anything", "adhoc"},        {" unattended", "adhoc"}, {"adhoc", "adhoc"},
  };
  for (const auto& [mode, stored] : writes) {
    ASSERT_TRUE(tuvra::unattended_set_mode(*app_, mode).has_value()) << mode;
    EXPECT_EQ(read_file(dir_ / "mode.txt"), stored) << mode;
  }
  // Reading trims surrounding spaces, tabs, CR and LF but compares case-sensitively, and trailing
  // words make the mode "adhoc".
  const std::pair<std::string, std::string> reads[] = {
      {"unattended\n", "unattended"}, {"\t unattended \r\n", "unattended"},
      {"Unattended", "adhoc"},        {"", "adhoc"},
      {"unattended x", "adhoc"},
  };
  for (const auto& [content, mode] : reads) {
    write_file(dir_ / "mode.txt", content);
    EXPECT_EQ(tuvra::unattended_get_mode(*app_).value(), mode) << content;
  }
  // A byte that cannot be decoded makes the read fail with the "mode file IO: " prefix instead of
  // falling back to "adhoc".
  write_file(dir_ / "mode.txt", "\xc3");
  EXPECT_TRUE(tuvra::unattended_get_mode(*app_).error().starts_with("mode file IO: "));
  fs::remove(dir_ / "mode.txt");
  // A directory at the file's path makes the write fail, which exercises the "write mode: " error
  // path.
  fs::create_directory(dir_ / "mode.txt");
  EXPECT_TRUE(tuvra::unattended_set_mode(*app_, "adhoc").error().starts_with("write mode: "));

  // A default-constructed FakeApp has no data folder. Both calls report its reason behind "app
  // data dir unavailable: " and touch no files.
  tuvra::test::FakeApp no_dir;
  EXPECT_EQ(tuvra::unattended_get_mode(no_dir).error(),
            "app data dir unavailable: no data folder in this test");
  EXPECT_EQ(tuvra::unattended_set_mode(no_dir, "adhoc").error(),
            "app data dir unavailable: no data folder in this test");
}

TEST_F(UnattendedFilesTest, PairedAndPasswordQueries) {
  // With nothing on disk, the device is unpaired and no password is set, and neither query is an
  // error.
  EXPECT_EQ(tuvra::unattended_is_paired(*app_).value(), std::nullopt);
  EXPECT_EQ(tuvra::unattended_is_password_set(*app_).value(), false);
  // No write command has run yet in this test, so the folder is created here before write_file
  // uses it.
  fs::create_directories(dir_);
  write_file(dir_ / "device_id.txt", "   ");
  EXPECT_EQ(tuvra::unattended_is_paired(*app_).value(), std::optional<std::string>(""))
      << "white space only is an empty id";
  write_file(dir_ / "device_id.txt", "dev-7\n");
  EXPECT_EQ(tuvra::unattended_is_paired(*app_).value(), std::optional<std::string>("dev-7"));
  // Only a file at this path counts as a set password. A directory with the same name does not.
  fs::create_directory(dir_ / "device_password.phc");
  EXPECT_EQ(tuvra::unattended_is_password_set(*app_).value(), false);
  fs::remove(dir_ / "device_password.phc");
  write_file(dir_ / "device_password.phc", "$argon2id$...");
  EXPECT_EQ(tuvra::unattended_is_password_set(*app_).value(), true);
}

}  // namespace
