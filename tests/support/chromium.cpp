/*
 * Starts a headless Chromium child process and talks the DevTools protocol with it over two pipes,
 * which the browser sees as descriptors 3 and 4. A reader thread splits the browser's
 * NUL-terminated JSON messages into replies keyed by id, console lines and other events, all under
 * one mutex with a condition variable. call picks an id, writes the request and sleeps until its
 * reply comes or the pipe closes, and open_page and evaluate are built on call. The destructor
 * asks the browser to close, kills it after a grace period, and joins the reader before closing
 * the read end.
 */
#include "support/chromium.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

// Passed to posix_spawnp so the browser inherits this process's environment.
extern char** environ;

namespace tuvra::test {

std::vector<std::string> Chromium::default_flags() {
  // --remote-debugging-pipe makes the browser speak the protocol on descriptors 3 and 4, which
  // launch wires to its pipes.
  return {"--headless=new",
          "--no-sandbox",
          "--disable-gpu",
          "--disable-background-networking",
          "--disable-component-update",
          "--disable-sync",
          "--no-first-run",
          "--disable-features=WebRtcHideLocalIpsWithMdns",
          "--disable-dev-shm-usage",
          "--autoplay-policy=no-user-gesture-required",
          "--remote-debugging-pipe"};
}

std::expected<std::unique_ptr<Chromium>, std::string> Chromium::launch(
    const std::vector<std::string>& extra_flags) {
  // The constructor is private, so make_unique cannot reach it; on every failure return below, c's
  // destruction removes the profile folder.
  std::unique_ptr<Chromium> c(new Chromium());
  auto made = TempDir::make("tuvra-chromium");
  if (!made) return std::unexpected(made.error());
  c->profile_.emplace(std::move(*made));

  int to_child[2], from_child[2];
  // O_CLOEXEC keeps these ends out of other children; the dup2 actions give the browser copies at
  // 3 and 4 without the flag.
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
    return std::unexpected(std::string("pipe failed: ") + std::strerror(errno));
  }
  std::vector<std::string> args{"chromium"};
  for (auto& f : default_flags()) args.push_back(f);
  for (auto& f : extra_flags) args.push_back(f);
  args.push_back("--user-data-dir=" + c->profile_->path().string());
  args.push_back("about:blank");
  std::vector<char*> argv;
  // argv points into the strings of args, so args must outlive the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The protocol pipe is fds 3 (commands in) and 4 (replies out) in the browser.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 3);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 4);
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&actions, null_fd, 1);
  if (!std::getenv("TUVRA_TEST_CHROMIUM_STDERR")) posix_spawn_file_actions_adddup2(&actions, null_fd, 2);
  // posix_spawnp looks "chromium" up on PATH and returns an error number rather than setting
  // errno, hence strerror(rc).
  int rc = posix_spawnp(&c->pid_, "chromium", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(null_fd);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (rc != 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    // With pid_ at -1 and both descriptors still -1, the destructor neither sends Browser.close
    // nor waits, and no reader thread exists to join.
    c->pid_ = -1;
    return std::unexpected(std::string("cannot start chromium: ") + std::strerror(rc));
  }
  c->to_browser_ = to_child[1];
  c->from_browser_ = from_child[0];
  // The thread holds a raw pointer; the destructor joins it before any member it uses goes away.
  c->reader_ = std::thread([raw = c.get()] { raw->read_loop(); });
  // A handshake: launch succeeds only once the browser answers a call; on failure c's destructor
  // closes or kills the browser.
  auto version = c->call("Browser.getVersion");
  if (!version) return std::unexpected("chromium does not answer: " + version.error());
  return c;
}

// Request id 0 is never handed out by call, whose ids start at 1, so no waiter takes its reply.
Chromium::~Chromium() {
  if (pid_ > 0) {
    (void)send(json::Json{{"id", 0}, {"method", "Browser.close"}});
    // A browser that does not close by itself within its grace is killed.
    bool gone = eventually([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(2),
                           std::chrono::milliseconds(20));
    if (!gone) {
      ::kill(pid_, SIGKILL);
      // Reaps the killed process so no zombie is left.
      waitpid(pid_, nullptr, 0);
    }
  }
  if (to_browser_ >= 0) ::close(to_browser_);
  // The reader ends at end-of-file, once the browser's write end has gone with its process;
  // from_browser_ is closed only after the join, so the reader never reads a closed descriptor.
  if (reader_.joinable()) reader_.join();
  if (from_browser_ >= 0) ::close(from_browser_);
}

std::expected<void, std::string> Chromium::send(const json::Json& message) {
  std::string text = message.dump();
  // The pipe protocol frames each message with a trailing NUL byte.
  text.push_back('\0');
  std::size_t done = 0;
  // Loops over partial writes, retrying when a signal interrupts.
  while (done < text.size()) {
    ssize_t n = ::write(to_browser_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(std::string("write to chromium failed: ") + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

void Chromium::read_loop() {
  // The buffer persists across reads because one chunk may hold part of a message or several
  // messages.
  std::string buffer;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(from_browser_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = buffer.find('\0')) != std::string::npos) {
      auto message = json::Json::parse(buffer.substr(0, end), nullptr, false);
      buffer.erase(0, end + 1);
      // Unparseable messages are dropped without notice.
      if (message.is_discarded()) continue;
      std::lock_guard lock(mutex_);
      if (message.contains("id") && message["id"].is_number_integer()) {
        int id = message["id"].get<int>();
        replies_[id] = std::move(message);
      } else if (message.value("method", "") == "Runtime.consoleAPICalled") {
        std::string line;
        // For console.log("a", 3) the line is "a 3": strings go in unquoted, other values as JSON,
        // arguments without a value as their description or "?".
        for (auto& arg : message["params"]["args"]) {
          if (!line.empty()) line += ' ';
          line += arg.contains("value")
                      ? (arg["value"].is_string() ? arg["value"].get<std::string>() : arg["value"].dump())
                      : arg.value("description", "?");
        }
        console_.push_back(std::move(line));
      } else {
        events_.push_back(std::move(message));
      }
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  // Marks the pipe closed so waiting calls fail at once instead of waiting out their limit.
  closed_ = true;
  cv_.notify_all();
}

std::expected<json::Json, std::string> Chromium::call(const std::string& method, json::Json params,
                                                      const std::string& session,
                                                      std::chrono::milliseconds limit) {
  int id;
  {
    std::lock_guard lock(mutex_);
    // Taken under the lock so concurrent calls get distinct ids; the write itself happens outside
    // it.
    id = next_id_++;
  }
  json::Json message{{"id", id}, {"method", method}, {"params", std::move(params)}};
  // In flattened mode the sessionId routes the call to an attached page over the same pipe.
  if (!session.empty()) message["sessionId"] = session;
  if (auto sent = send(message); !sent) return std::unexpected(sent.error());
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, limit, [&] { return replies_.contains(id) || closed_; })) {
    return std::unexpected(method + ": no answer from chromium");
  }
  if (!replies_.contains(id)) return std::unexpected(method + ": chromium went away");
  json::Json reply = std::move(replies_[id]);
  // Erased so replies_ does not grow with each call.
  replies_.erase(id);
  if (reply.contains("error")) return std::unexpected(method + ": " + reply["error"].dump());
  // A reply without "result" gives an empty object.
  return reply.value("result", json::Json::object());
}

std::expected<std::string, std::string> Chromium::open_page(const std::string& url) {
  // A blank target is made and attached first, and Runtime and Page are enabled before navigating,
  // so the page's console calls during load are reported.
  auto target = call("Target.createTarget", {{"url", "about:blank"}});
  if (!target) return std::unexpected(target.error());
  auto attached = call("Target.attachToTarget", {{"targetId", (*target)["targetId"]}, {"flatten", true}});
  if (!attached) return std::unexpected(attached.error());
  std::string session = (*attached)["sessionId"];
  for (auto method : {"Runtime.enable", "Page.enable"}) {
    if (auto r = call(method, json::Json::object(), session); !r) return std::unexpected(r.error());
  }
  if (auto r = call("Page.navigate", {{"url", url}}, session); !r) return std::unexpected(r.error());
  // Loaded once the document says so.
  bool loaded = eventually(
      [&] {
        auto state =
            evaluate(session, "document.readyState === 'complete' && location.href !== 'about:blank'");
        return state && *state == true;
      },
      kPatience, std::chrono::milliseconds(20));
  if (loaded) return session;
  return std::unexpected("page did not load: " + url);
}

std::expected<json::Json, std::string> Chromium::evaluate(const std::string& session,
                                                          const std::string& expression,
                                                          std::chrono::milliseconds limit) {
  // awaitPromise yields a promise's settled value and returnByValue returns it as JSON.
  auto r =
      call("Runtime.evaluate", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}},
           session, limit);
  if (!r) return std::unexpected(r.error());
  if (r->contains("exceptionDetails")) {
    auto& details = (*r)["exceptionDetails"];
    std::string text = details.value("text", "exception");
    if (details.contains("exception")) text += " " + details["exception"].value("description", "");
    return std::unexpected(text);
  }
  // An expression giving undefined has no "value", so the answer is a null Json.
  return (*r)["result"].value("value", json::Json());
}

std::vector<std::string> Chromium::console_lines() const {
  std::lock_guard lock(mutex_);
  return console_;
}

std::string viewer_page_url() {
  // CTest sets the source folder; a benchmark runs from it.
  const char* root = std::getenv("TUVRA_SOURCE_DIR");
  std::filesystem::path base = root ? std::filesystem::path(root) : std::filesystem::current_path();
  return "file://" + (base / "tests/support/viewer.html").string();
}

std::expected<ViewerBrowser, std::string> launch_viewer(const std::vector<std::string>& extra_flags) {
  // The loopback flag comes first, then the caller's extra flags.
  std::vector<std::string> flags{"--allow-loopback-in-peer-connection"};
  flags.insert(flags.end(), extra_flags.begin(), extra_flags.end());
  auto launched = Chromium::launch(flags);
  if (!launched) return std::unexpected(launched.error());
  ViewerBrowser viewer{std::move(*launched), {}};
  auto opened = viewer.browser->open_page(viewer_page_url());
  // Returning here destroys the launched browser, closing it and removing its profile.
  if (!opened) return std::unexpected(opened.error());
  viewer.page = *opened;
  return viewer;
}

}  // namespace tuvra::test
