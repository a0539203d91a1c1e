/*
 * Checks the rules for naming received files. It covers how an offered name becomes one plain
 * entry of the download folder, how a taken name gets a counter, and which media type a name maps
 * to. It also covers how invalid UTF-8 is replaced and where the download folder is found from the
 * environment. Most tests are tables of input and expected output. One instead feeds thousands of
 * random names built from troublesome pieces and checks invariants rather than exact results.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "files/naming.hpp"
#include "json/utf8.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

using namespace tuvra;

namespace {

// Per the table: slashes, backslashes and ":|\"*<>?" become one underscore each, and so do
// controls, NUL and the listed bidirectional controls. Leading dots and ".." segments are dropped,
// trailing dots and blanks are cut, and an empty result becomes untitled. Device names such as
// nul, con and Lpt3 get a leading underscore regardless of case or extension. COM10, com0 and
// console stay unchanged.
TEST(FilesNaming, SafeNamesFromOfferedNames) {
  struct Case {
    std::string offered;
    std::string safe;
  };
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"docs/2024/report.pdf", "docs_2024_report.pdf"},
      {"C:\\Users\\x\\a.txt", "C__Users_x_a.txt"},
      {"a:b|c.png", "a_b_c.png"},
      {"q\"*<>?.txt", "q_____.txt"},
      {"...", "untitled"},
      {"/", "untitled"},
      {"", "untitled"},
      {"  .txt. ", "  .txt"},  // leading blanks stay
      {"nul", "_nul"},
      {"con.txt", "_con.txt"},
      {"Lpt3.tar.gz", "_Lpt3.tar.gz"},
      {"COM10.txt", "COM10.txt"},
      {"console.log", "console.log"},
      {"com0", "com0"},
      {"\xc3\xb6zet \xe2\x80\x94 rapor.pdf", "\xc3\xb6zet \xe2\x80\x94 rapor.pdf"},
      // Names meant to leave the folder.
      {"../../x.txt", "x.txt"},
      {"../../../etc/passwd", "etc_passwd"},
      {"/etc/cron.d/job", "etc_cron.d_job"},
      {"..\\..\\Windows\\win.ini", "Windows_win.ini"},
      {"..", "untitled"},
      {".", "untitled"},
      {"./.", "untitled"},
      {".bashrc", "bashrc"},
      {"a/../../b", "a_b"},
      {"dir/..hidden", "dir_..hidden"},
      {std::string("a\0b", 3), "a_b"},
      {"\x1b[31mred\x7f\n.txt", "_[31mred__.txt"},
      // Bidirectional controls, each one character, in place of a disguise.
      {"report\u202Efdp.exe", "report_fdp.exe"},
      {"\u200E\u200Fa\u202A\u202B\u202C\u202D.txt", "__a____.txt"},
      {"\u2066x\u2067y\u2068z\u2069.pdf", "_x_y_z_.pdf"},
      {"\u202Econ.txt", "_con.txt"},
      // Their neighbours in the same blocks stay.
      {"a\u200Db\u2029c\u2065d\u206A\u202F.txt", "a\u200Db\u2029c\u2065d\u206A\u202F.txt"},
  };
  // Each failing row prints its offered name, so it can be told apart from the others.
  for (const auto& c : cases) EXPECT_EQ(safe_file_name(c.offered), c.safe) << "offered: " << c.offered;
}

// The cap is 255 bytes. 254 'a's plus a two-byte character would make 256, so the whole character
// goes, leaving 254 bytes. 251 + 4 = 255 fits exactly, and only "tail" is cut.
TEST(FilesNaming, LongNamesAreCutOnACharacterBoundary) {
  EXPECT_EQ(safe_file_name(std::string(300, 'a')), std::string(255, 'a'));
  // Byte 256 lies inside the two-byte "ö" that starts at byte 255.
  std::string name = std::string(254, 'a') + "\xc3\xb6" + ".txt";
  EXPECT_EQ(safe_file_name(name), std::string(254, 'a'));
  // A four-byte character that fits exactly is kept.
  std::string fits = std::string(251, 'b') + "\xf0\x9f\x98\x80" + "tail";
  EXPECT_EQ(safe_file_name(fits), std::string(251, 'b') + "\xf0\x9f\x98\x80");
}

// Whatever a peer sends, the result names one entry of the folder itself.
TEST(FilesNaming, NoOfferedNameLeavesTheFolder) {
  // Each piece touches a rule: separators, dot segments, blanks, NUL and other controls, a colon,
  // multibyte characters, a device name, a tilde, $HOME, a tab and two bidirectional controls.
  const std::string alphabet[] = {
      "/",      "\\",    ".",        "..",           " ",   "a", "Z",     std::string(1, '\0'),
      "\x01",   ":",     "\xc3\xa7", "\xe2\x80\x94", "con", "~", "$HOME", "\t",
      "\u202E", "\u2066"};
  // A fixed seed makes the 5000 names the same on every run, so a failure reproduces.
  std::mt19937 random(20240611);
  for (int round = 0; round < 5000; ++round) {
    std::string offered;
    int parts = 1 + static_cast<int>(random() % 40);
    for (int i = 0; i < parts; ++i) offered += alphabet[random() % std::size(alphabet)];
    std::string safe = safe_file_name(offered);
    // ASSERT stops at the first bad name. The following checks pin each invariant: a plain name,
    // no leading dot, no backslash, within the byte cap, valid UTF-8, no byte below 0x20 and no
    // bidirectional control.
    ASSERT_TRUE(is_plain_file_name(safe)) << "offered " << offered << " gave " << safe;
    ASSERT_NE(safe.front(), '.') << offered;
    ASSERT_EQ(safe.find('\\'), std::string::npos) << offered;
    ASSERT_LE(safe.size(), kMaxFileNameBytes);
    ASSERT_TRUE(json::valid_utf8(safe)) << offered;
    // Comparing as unsigned char lets the bytes of multibyte characters (0x80 and up) pass while
    // controls below a space fail.
    for (unsigned char c : safe) ASSERT_GE(c, 0x20) << offered;
    ASSERT_EQ(safe.find("\u202E"), std::string::npos) << offered;
    ASSERT_EQ(safe.find("\u2066"), std::string::npos) << offered;
  }
}

// The counter goes before the last dot only, so archive.tar.gz becomes "archive.tar (2).gz". A
// name without a dot gets the counter at the end.
TEST(FilesNaming, NumberedNamesPutTheCounterBeforeTheLastDot) {
  EXPECT_EQ(numbered_file_name("report.pdf", 1), "report (1).pdf");
  EXPECT_EQ(numbered_file_name("archive.tar.gz", 2), "archive.tar (2).gz");
  EXPECT_EQ(numbered_file_name("README", 9999), "README (9999)");
  EXPECT_EQ(numbered_file_name("_env", 3), "_env (3)");
}

// Only the last extension counts, in any letter case. ".png" alone counts as an extension. A
// double extension, none, a trailing dot, an unknown one and a bare "pdf" fall back to
// application/octet-stream.
TEST(FilesNaming, MediaTypeFromTheLastExtension) {
  EXPECT_EQ(mime_for_name("PHOTO.JPG"), "image/jpeg");
  EXPECT_EQ(mime_for_name("Photo.JPG"), "image/jpeg");
  EXPECT_EQ(mime_for_name("x.jpeg"), "image/jpeg");
  EXPECT_EQ(mime_for_name("a.pdf"), "application/pdf");
  EXPECT_EQ(mime_for_name("a.Png"), "image/png");
  EXPECT_EQ(mime_for_name(".png"), "image/png");
  EXPECT_EQ(mime_for_name("a.gif"), "image/gif");
  EXPECT_EQ(mime_for_name("a.txt"), "text/plain");
  EXPECT_EQ(mime_for_name("a.zip"), "application/zip");
  EXPECT_EQ(mime_for_name("a.mp4"), "video/mp4");
  for (auto other : {"archive.tar.gz", "notes", "notes.", "data.bin", "pdf"}) {
    EXPECT_EQ(mime_for_name(other), "application/octet-stream") << other;
  }
}

// Valid text is returned unchanged. Each byte that starts no valid sequence becomes the three-byte
// replacement sequence, so the three bytes of an encoded surrogate give three replacements.
TEST(FilesNaming, LossyTextReplacesEachBadByte) {
  EXPECT_EQ(utf8_lossy("plain \xc3\xa7"), "plain \xc3\xa7");
  EXPECT_EQ(utf8_lossy("a\xff"
                       "b"),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(utf8_lossy("\xc3"), "\xef\xbf\xbd");
  EXPECT_EQ(utf8_lossy("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // a surrogate
}

// HOME and XDG_CONFIG_HOME point into a temporary directory, so download_dir reads only the
// user-dirs.dirs written here. The env members use dir_.path(), and that works because members are
// initialised in declaration order.
class DownloadDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "home");
    std::filesystem::create_directories(dir_.path() / "config");
  }
  // Overwrites the file on each call, so each step of a test sees only its latest content.
  void user_dirs(const std::string& content) {
    std::ofstream(dir_.path() / "config" / "user-dirs.dirs") << content;
  }
  std::filesystem::path home() const { return dir_.path() / "home"; }

  test::TempDir dir_;
  test::ScopedEnv home_env_{"HOME", (dir_.path() / "home").string()};
  test::ScopedEnv config_env_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};
};

// With no user-dirs.dirs, the folder falls back to HOME/Downloads. $HOME in an entry is expanded,
// escaped quotes are unescaped, and a relative entry falls back. Every result ends in the same
// fixed subfolder.
TEST_F(DownloadDir, FollowsTheUserDirsEntryElseHomeDownloads) {
  EXPECT_EQ(download_dir(), home() / "Downloads" / "Morvik") << "no user-dirs.dirs";

  user_dirs(
      "# written by the desktop\nXDG_DESKTOP_DIR=\"$HOME/Masa\xc3\xbcst\xc3\xbc\"\n"
      "XDG_DOWNLOAD_DIR=\"$HOME/\xc4\xb0ndirilenler\"\n");
  EXPECT_EQ(download_dir(), home() / "\xc4\xb0ndirilenler" / "Morvik");

  user_dirs("XDG_DOWNLOAD_DIR=\"/srv/inbox \\\"x\\\"\"\n");
  EXPECT_EQ(download_dir(), std::filesystem::path("/srv/inbox \"x\"") / "Morvik");

  user_dirs("XDG_DOWNLOAD_DIR=\"relative/dir\"\n");
  EXPECT_EQ(download_dir(), home() / "Downloads" / "Morvik") << "a relative entry is not used";
}

}  // namespace
