// The autostart entry: written so that the desktop parses it back to exactly
// our executable, removed again, and the commands' fixed texts and log lines
// when the facility fails.
#include "session/autostart.hpp"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "log/debug_log.hpp"
#include "platform/autostart.hpp"
#include "support/debug_log_capture.hpp"
#include "support/patience.hpp"

namespace fs = std::filesystem;
using namespace tuvra;

namespace {

// Each test works in the log capture's folder, with its own configuration folder beneath it and
// the debug gate closed.
class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log capture's folder doubles as the test's root, so probes, the configuration folder and
    // the log all sit in one place that ends with the test.
    root_ = log_.dir();
    fs::create_directories(root_ / "config");
    // With the gate closed, a failure logs nothing until a test opens it, which the first check of
    // FailuresGiveFixedTextsAndLogTheFacilitysError relies on.
    debug_gate.store(0);
  }
  // Builds the facility with a fixed application id and a configuration-folder lookup that always
  // yields config, so every entry lands under the test's root; passing another folder points the
  // lookup somewhere unusable.
  platform::XdgAutostart facility(const fs::path& exe, fs::path config = {}) {
    if (config.empty()) config = root_ / "config";
    return platform::XdgAutostart(exe, "example.test.app",
                                  [config]() -> std::expected<fs::path, std::string> { return config; });
  }
  // An executable that writes the path it was started as, and its argument
  // count, into a file that appears whole (written beside it, then renamed).
  fs::path make_probe(const fs::path& dir) {
    fs::create_directories(dir);
    fs::path exe = dir / "probe";
    std::string started = (root_ / "started").string();
    // The script records "$0|$#", the path it was started as and how many arguments it got, so
    // "path|0" shows that the entry ran exactly that file with no arguments.
    std::ofstream(exe) << "#!/bin/sh\nprintf '%s|%s' \"$0\" \"$#\" > '" << started << ".tmp' && mv '"
                       << started << ".tmp' '" << started << "'\n";
    // owner_all gives the owner read, write and execute and clears all other bits, which is enough
    // for the launcher to run it.
    fs::permissions(exe, fs::perms::owner_all);
    return exe;
  }
  // Parses the entry as the desktop does, launches it with no files, and returns the probe's
  // record or a text naming the step that failed, so a mismatch shows up in the expectation.
  std::string launch_entry(const fs::path& entry) {
    // A record left by an earlier launch would otherwise pass for this one.
    fs::remove(root_ / "started");
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    if (!info) return "entry not parsed";
    GError* error = nullptr;
    gboolean ok = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
    g_object_unref(info);
    if (!ok) {
      std::string text = error ? error->message : "?";
      g_clear_error(&error);
      return "launch failed: " + text;
    }
    // The script renames its file into place, so one that exists is whole.
    if (!test::eventually([&] { return fs::exists(root_ / "started"); })) return "the program never started";
    std::ifstream in(root_ / "started");
    std::string out;
    std::getline(in, out);
    return out;
  }
  std::vector<std::string> log_lines() const { return log_.lines(); }
  test::DebugLogCapture log_;
  fs::path root_;
};

// Every call fails with its own fixed text, so the log lines below show which operation's error
// was passed through.
class FailingFacility final : public platform::Autostart {
 public:
  std::expected<void, std::string> enable() override { return std::unexpected(std::string("no way in")); }
  std::expected<void, std::string> disable() override { return std::unexpected(std::string("no way out")); }
  std::expected<bool, std::string> is_enabled() override { return std::unexpected(std::string("no idea")); }
};

}  // namespace

TEST_F(AutostartTest, EntryStartsExactlyOurExecutableWithoutArguments) {
  // Directory names with spaces, shell and field-code characters ($, backquote, quotes, backslash,
  // %f) and non-ASCII letters, each of which the Exec line must quote or escape to survive
  // parsing.
  for (std::string dir : {"plain", "with space", "dollar $HOME", "quote \"q\"", "percent 100% %f",
                          "back\\slash", "tick `id`", "ümlaut ğ"}) {
    SCOPED_TRACE(dir);
    fs::path exe = make_probe(root_ / "bin" / dir);
    auto f = facility(exe);
    EXPECT_EQ(f.is_enabled(), false);
    ASSERT_TRUE(f.enable()) << "enable failed";
    EXPECT_EQ(f.is_enabled(), true);
    // "|0" also shows that a literal %f in the path was not expanded as a field code into an
    // argument.
    EXPECT_EQ(launch_entry(*f.entry_path()), exe.string() + "|0");
    ASSERT_TRUE(f.enable()) << "enabling twice is fine";
    ASSERT_TRUE(f.disable());
    EXPECT_FALSE(fs::exists(*f.entry_path()));
    EXPECT_EQ(f.is_enabled(), false);
    EXPECT_TRUE(f.disable()) << "disabling twice is fine";
  }
  // The entry path is <config>/autostart/<application id>.desktop, and computing it needs no
  // executable on disk.
  EXPECT_EQ(facility("/opt/x").entry_path(), root_ / "config" / "autostart" / "example.test.app.desktop");
}

// Newlines, other control bytes and invalid UTF-8 cannot be carried in an Exec value, so these
// give no argument at all.
TEST_F(AutostartTest, PathsAnExecLineCannotCarryAreRefused) {
  EXPECT_FALSE(platform::desktop_exec_argument("/a/b\nc"));
  EXPECT_FALSE(platform::desktop_exec_argument("/a/\x01"));
  EXPECT_FALSE(platform::desktop_exec_argument("/a/\xFF"));
  EXPECT_EQ(platform::desktop_exec_argument("/a b/c"), "\"/a b/c\"");
  // Worked case: the input /$`"\% comes out wrapped in double quotes. Each of $, backquote and
  // double quote is preceded by two backslashes, the backslash becomes four, and % becomes %%.
  EXPECT_EQ(platform::desktop_exec_argument("/$`\"\\%"), R"("/\\$\\`\\"\\\\%%")");
}

// The wrappers replace any facility error with a fixed user-facing text and, only while the gate
// is open, log "[autostart] <operation> failed: <error>".
TEST_F(AutostartTest, FailuresGiveFixedTextsAndLogTheFacilitysError) {
  FailingFacility failing;
  EXPECT_EQ(enable_autostart(failing), std::unexpected(std::string("Otomatik başlatma açılamadı.")));
  EXPECT_TRUE(log_lines().empty()) << "a closed gate writes nothing";

  debug_gate.store(1);
  EXPECT_EQ(enable_autostart(failing), std::unexpected(std::string("Otomatik başlatma açılamadı.")));
  EXPECT_EQ(disable_autostart(failing), std::unexpected(std::string("Otomatik başlatma kapatılamadı.")));
  EXPECT_EQ(is_autostart_enabled(failing),
            std::unexpected(std::string("Otomatik başlatma durumu okunamadı.")));
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"[autostart] enable failed: no way in",
                                                   "[autostart] disable failed: no way out",
                                                   "[autostart] is_enabled failed: no idea"}));

  // A real failure: the configuration folder is a file.
  std::ofstream(root_ / "not-a-dir") << "x";
  // A file where the configuration folder should be makes enable fail for real, so this logged
  // error comes from the facility itself.
  auto blocked = facility(make_probe(root_ / "bin2"), root_ / "not-a-dir");
  EXPECT_EQ(enable_autostart(blocked), std::unexpected(std::string("Otomatik başlatma açılamadı.")));
  EXPECT_TRUE(log_lines().back().starts_with("[autostart] enable failed: ")) << log_lines().back();

  auto working = facility(make_probe(root_ / "bin3"));
  EXPECT_TRUE(enable_autostart(working));
  EXPECT_EQ(is_autostart_enabled(working), true);
  EXPECT_TRUE(disable_autostart(working));
  EXPECT_EQ(is_autostart_enabled(working), false);
}

// is_enabled reads the entry back: Hidden=true or an autostart-enabled key that is not true turns
// it off, while keys in other groups do not count.
TEST_F(AutostartTest, TheSwitchShowsWhatTheSessionWillStart) {
  struct Case {
    const char* more;  // lines after our own entry's
    bool enabled;
  };
  const std::string ours = "[Desktop Entry]\nType=Application\nName=Morvik Vodar\nExec=\"/opt/x\"\n";
  const Case cases[] = {
      {"", true},
      {"Hidden=true\n", false},
      {"Hidden=false\n", true},
      {"X-GNOME-Autostart-enabled=false\n", false},
      {"X-GNOME-Autostart-enabled=true\n", true},
      {"X-GNOME-Autostart-enabled=true\nHidden=true\n", false},
      {"X-GNOME-Autostart-enabled=maybe\n", false},  // GLib reads a non-boolean as false
      {"[Desktop Action other]\nHidden=true\n", true},
  };
  // The entry path depends only on the application id and the configuration folder, so f can write
  // entries by hand at the place enable uses.
  auto f = facility("/opt/x");
  fs::create_directories(f.entry_path()->parent_path());
  for (const auto& c : cases) {
    std::string text = ours + c.more;
    SCOPED_TRACE(text);
    std::ofstream(*f.entry_path(), std::ios::trunc) << text;
    EXPECT_EQ(f.is_enabled(), c.enabled);
  }
  // A file without a [Desktop Entry] group, plain text and invalid UTF-8 all read as disabled
  // instead of failing.
  for (const char* not_an_entry : {"[Other]\nExec=/opt/x\n", "just some text\n", "\xFF\xFE"}) {
    std::ofstream(*f.entry_path(), std::ios::trunc) << not_an_entry;
    EXPECT_EQ(f.is_enabled(), false) << not_an_entry;
  }

  // What the desktop's start-up settings leave behind is switched back on.
  std::ofstream(*f.entry_path(), std::ios::trunc) << ours << "X-GNOME-Autostart-enabled=false\nHidden=true\n";
  fs::path exe = make_probe(root_ / "bin");
  // g shares f's entry path, so enable must overwrite the hand-written disabling keys rather than
  // accept the file that is already there.
  auto g = facility(exe);
  ASSERT_TRUE(g.enable());
  EXPECT_EQ(g.is_enabled(), true);
  EXPECT_EQ(launch_entry(*g.entry_path()), exe.string() + "|0");

  fs::remove(*f.entry_path());
  // A directory at the entry path cannot be parsed as an entry.
  fs::create_directories(*f.entry_path());
  EXPECT_EQ(f.is_enabled(), false) << "a folder in the entry's place starts nothing";
}

namespace {

// A running copy of a program, whose /proc/PID/exe the tests read.
class RunningCopy {
 public:
  // Copies /bin/sleep to path and runs it for 60 seconds in a child, so /proc/<pid>/exe names a
  // program the test can then remove or replace.
  explicit RunningCopy(const fs::path& path) : path_(path) {
    fs::create_directories(path.parent_path());
    fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(path.c_str(), path.c_str(), "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Until exec is done the link still names this test program.
    EXPECT_TRUE(test::eventually([&] { return link_text() == path; })) << "the copy never ran " << path;
  }
  // Kills and reaps the child so that no sleeping copy outlives the test.
  ~RunningCopy() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  fs::path link() const { return "/proc/" + std::to_string(pid_) + "/exe"; }
  fs::path link_text() const {
    std::error_code ec;
    // With an error code, a failed read yields an empty path instead of throwing.
    return fs::read_symlink(link(), ec);
  }

 private:
  fs::path path_;
  pid_t pid_ = -1;
};

}  // namespace

TEST_F(AutostartTest, AnExecutableReplacedOrRemovedSinceStartIsNeverWrittenAsDeleted) {
  fs::path exe = root_ / "bin" / "program";
  RunningCopy running(exe);
  ASSERT_EQ(running.link_text(), exe);
  // executable_behind resolves the /proc exe link to the path the program was started from.
  EXPECT_EQ(platform::executable_behind(running.link()), exe);

  fs::remove(exe);
  // The kernel appends " (deleted)" to the link text once the file is gone.
  ASSERT_EQ(running.link_text(), exe.string() + " (deleted)") << "what the system reports for a removed file";
  auto removed = platform::executable_behind(running.link());
  EXPECT_FALSE(removed) << "no path while nothing is at the program's place: " << removed.value_or("");
  // Enabling with that marked text is refused and writes no entry.
  auto stale = facility(running.link_text());
  EXPECT_FALSE(stale.enable());
  EXPECT_FALSE(fs::exists(*stale.entry_path())) << "no entry for a removed file";

  // Rebuilt under itself: the new file at the program's path is the one to start.
  fs::copy_file("/bin/sleep", exe);
  // Once a file is back at the path, the marked link resolves to that path again.
  EXPECT_EQ(platform::executable_behind(running.link()), exe);

  // A name that merely looks like the system's mark is a name like any other.
  fs::path odd = root_ / "bin" / "odd (deleted)";
  RunningCopy odd_running(odd);
  EXPECT_EQ(platform::executable_behind(odd_running.link()), odd);
  auto f = facility(odd);
  EXPECT_TRUE(f.enable());
  EXPECT_EQ(f.is_enabled(), true);
}
