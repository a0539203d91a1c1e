// ctest-timeout: 300
// Argon2id with the fixed parameters needs 64 MiB and a fraction of a second
// per hash (many seconds on a busy machine, hence the longer time-out), so the
// cases share files where they can.
#include "unattended/device_password.hpp"

#include <gtest/gtest.h>

#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"
#include "support/whole_file.hpp"

namespace {

namespace fs = std::filesystem;
using tuvra::DevicePasswordError;
using tuvra::set_device_password;
using tuvra::verify_device_password;

using tuvra::test::read_file;
using tuvra::test::write_file;

// Each test gets its own temporary folder. dir_ is declared after temp_, so temp_ is already
// constructed when dir_ is bound to its path.
class DevicePasswordTest : public ::testing::Test {
 protected:
  tuvra::test::TempDir temp_;
  const fs::path& dir_ = temp_.path();
};

// The minimum of 8 is counted in characters: a text of 8 bytes but only 4 two-byte characters is
// refused, while 8 mostly two-byte characters are accepted.
TEST_F(DevicePasswordTest, MinimumLengthCountsCharactersNotBytes) {
  fs::path path = dir_ / "device_password.phc";
  // "1234567" is seven characters, one short of the minimum, so the call fails with TooShort and
  // its fixed text.
  auto too_short = set_device_password("1234567", path);
  ASSERT_FALSE(too_short.has_value());
  EXPECT_EQ(too_short.error().kind, DevicePasswordError::Kind::TooShort);
  EXPECT_EQ(too_short.error().display(), "password is shorter than 8 characters");
  // Four two-byte characters: eight bytes, four characters.
  EXPECT_FALSE(set_device_password("ääää", path).has_value());
  // Neither refused call created the file, so a refusal leaves the path absent.
  EXPECT_FALSE(fs::exists(path)) << "a refused password writes nothing";
  ASSERT_TRUE(set_device_password("ğüşıöçĞÜ", path).has_value());
  // verify_device_password returns an expected value, so comparing it with true checks both that
  // reading worked and that the password matched.
  EXPECT_EQ(verify_device_password("ğüşıöçĞÜ", path), true);
}

TEST_F(DevicePasswordTest, StoresArgon2idPhcWithFreshSaltAndVerifies) {
  // Both folders above the file are missing at first, so set_device_password has to create them.
  fs::path path = dir_ / "nested" / "folder" / "device_password.phc";
  ASSERT_TRUE(set_device_password("correct horse", path).has_value()) << "the parent folders are created";
  std::string first = read_file(path);
  // The stored text is one PHC line with the fixed Argon2id parameters (version 19, 65536 KiB, 3
  // passes, 1 lane) and no line break.
  EXPECT_TRUE(first.starts_with("$argon2id$v=19$m=65536,t=3,p=1$")) << first;
  EXPECT_EQ(first.find('\n'), std::string::npos);
  // 22 characters of salt, 43 of hash.
  auto salt_at = first.rfind('$', first.rfind('$') - 1) + 1;
  EXPECT_EQ(first.rfind('$') - salt_at, 22u);
  // In unpadded base64, 22 characters hold a 16-byte salt and 43 characters hold a 32-byte hash.
  EXPECT_EQ(first.size() - first.rfind('$') - 1, 43u);
  EXPECT_EQ(first.find("correct horse"), std::string::npos);
  // The write goes through path + ".tmp", and after a successful write no temporary file is left.
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));

  ASSERT_TRUE(set_device_password("correct horse", path).has_value());
  std::string second = read_file(path);
  EXPECT_NE(first, second) << "every setting draws a new salt";
  EXPECT_EQ(verify_device_password("correct horse", path), true);
  EXPECT_EQ(verify_device_password("correct horsf", path), false);
  // Writing back the first string still verifies, because salt and parameters travel inside the
  // string rather than in the code.
  write_file(path, first);
  EXPECT_EQ(verify_device_password("correct horse", path), true);
  // Blank lines and spaces around the string are trimmed.
  write_file(path, "\n\n  " + first + " \r\n");
  EXPECT_EQ(verify_device_password("correct horse", path), true);
}

// A missing file is an Io error. Content that is empty, not PHC, another Argon2 variant or other
// parameters is Corrupt. An argon2id prefix with the right parameters but no salt or no hash reads
// as a plain mismatch (false).
TEST_F(DevicePasswordTest, UnusableFilesAreIoOrCorrupt) {
  fs::path path = dir_ / "device_password.phc";
  auto missing = verify_device_password("whatever1", path);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, DevicePasswordError::Kind::Io);
  EXPECT_TRUE(missing.error().display().starts_with("device-password file IO failed: "))
      << missing.error().display();

  struct Case {
    std::string content;
    std::optional<bool> result;  // nullopt: corrupt
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"not a phc string", std::nullopt},
      {"$argon2i$v=19$m=65536,t=3,p=1$c29tZXNhbHRzb21lc2FsdA$iE2pCQn1zZVD0Pv3JXybmYDWm8xVEPyZWYbQpxc2kqc",
       std::nullopt},
      {"$argon2id$v=19$m=65536,t=3,p=1$c29tZXNhbHRzb21lc2FsdA", false},
      {"$argon2id$v=19$m=65536,t=3,p=1", false},
      {"$argon2id$v=19$m=1,t=3,p=1$c29tZXNhbHRzb21lc2FsdA$iE2pCQn1zZVD0Pv3JXybmYDWm8xVEPyZWYbQpxc2kqc",
       std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(path, c.content);
    auto outcome = verify_device_password("whatever1", path);
    // Cases with a result expect a successful answer equal to it. The rest expect the Corrupt kind
    // with one fixed text for all of them.
    if (c.result) {
      EXPECT_EQ(outcome, *c.result) << c.content;
    } else {
      ASSERT_FALSE(outcome.has_value()) << c.content;
      EXPECT_EQ(outcome.error().kind, DevicePasswordError::Kind::Corrupt) << c.content;
      EXPECT_EQ(outcome.error().display(), "device-password file is corrupt or not an argon2id hash");
    }
  }
  // Two bytes that are not valid UTF-8 are reported as Io rather than Corrupt.
  write_file(path, "\xff\xfe");
  auto not_utf8 = verify_device_password("whatever1", path);
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error().kind, DevicePasswordError::Kind::Io);
}

// The new password goes to path + ".tmp" first. If that write fails, the stored file keeps its
// earlier content byte for byte.
TEST_F(DevicePasswordTest, FailedWriteKeepsThePreviousFile) {
  fs::path path = dir_ / "device_password.phc";
  ASSERT_TRUE(set_device_password("first password", path).has_value());
  std::string before = read_file(path);
  // A folder where the temporary file must go makes the write fail.
  fs::create_directory(path.string() + ".tmp");
  auto failed = set_device_password("second password", path);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, DevicePasswordError::Kind::Io);
  EXPECT_EQ(read_file(path), before);
  // The folder is removed so that the next write can create its temporary file again.
  fs::remove(path.string() + ".tmp");
  // A temporary file left from an earlier failure is overwritten.
  write_file(path.string() + ".tmp", "leftover");
  ASSERT_TRUE(set_device_password("second password", path).has_value());
  EXPECT_EQ(verify_device_password("second password", path), true);
}

// The path is the app data folder plus device_password.phc. Presence means only that a regular
// file exists there.
TEST_F(DevicePasswordTest, PathAndPresence) {
  auto app = std::make_shared<tuvra::test::FakeApp>(dir_);
  auto path = tuvra::device_password_path(*app);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, dir_ / "device_password.phc");
  EXPECT_FALSE(tuvra::device_password_is_set(*path));
  fs::create_directory(*path);
  EXPECT_FALSE(tuvra::device_password_is_set(*path)) << "a folder is no password file";
  fs::remove(*path);
  write_file(*path, "anything");
  EXPECT_TRUE(tuvra::device_password_is_set(*path)) << "the content is not inspected";

  // A FakeApp built without a folder makes the path lookup fail, and the lookup's text is passed
  // on unchanged.
  tuvra::test::FakeApp no_dir;
  EXPECT_EQ(tuvra::device_password_path(no_dir).error(),
            "app data dir unavailable: no data folder in this test");
}

}  // namespace
