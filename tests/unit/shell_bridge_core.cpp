// The shell's bridge and event FIFO without a web view: message checks,
// plug-in routing, the settings file, and the hold-until-listened rule.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "session/app_info.hpp"
#include "shell/bridge.hpp"
#include "shell/event_queue.hpp"
#include "shell/settings_store.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace tuvra;
using shell::PageEvent;

namespace {

// Collects what the queue hands to its two callbacks: each delivered event as "name:payload" in
// delivery order, and how many times the wake callback ran.
struct Delivered {
  std::vector<std::string> items;  // "name:payload"
  int wakes = 0;
};

// The first callback counts wakes, the second records deliveries, and limit caps how many
// undelivered events are held (the bounded test uses 3). Both lambdas keep a reference to out, so
// out must outlive the queue.
std::unique_ptr<shell::EventQueue> make_queue(Delivered& out, std::size_t limit = 256) {
  return std::make_unique<shell::EventQueue>(
      [&out] { ++out.wakes; },
      [&out](const PageEvent& e) { out.items.push_back(e.name + ":" + e.payload_json); }, limit);
}

}  // namespace

TEST(EventQueue, HoldsEventsUntilTheirNameIsListenedThenKeepsOrder) {
  Delivered out;
  auto q = make_queue(out);
  q->push("a", "1");
  q->push("b", "1");
  q->push("a", "2");
  // Three pushes with no drain between them are expected to raise the wake callback only once.
  EXPECT_EQ(out.wakes, 1) << "one wake per batch";
  q->drain();
  EXPECT_TRUE(out.items.empty()) << "nothing before the page listens";
  // Nothing has been delivered, so all three events, of both names, are held.
  EXPECT_EQ(q->held(), 3u);

  q->push("a", "3");  // pushed, not yet drained: still older than the listener
  // Listening flushes every held "a" event at once and in push order, a:3 included; b:1 stays
  // held.
  q->listen("a");
  EXPECT_EQ(out.items, (std::vector<std::string>{"a:1", "a:2", "a:3"}));
  q->push("a", "4");
  q->push("b", "2");
  q->drain();
  // With "a" listened, draining delivers a:4 directly, while b:2 joins b:1 in the hold.
  EXPECT_EQ(out.items.back(), "a:4");
  q->listen("b");
  EXPECT_EQ(out.items, (std::vector<std::string>{"a:1", "a:2", "a:3", "a:4", "b:1", "b:2"}));
  EXPECT_EQ(q->held(), 0u);

  // Given up: neither delivered nor held; listened again: delivered again.
  q->unlisten("b");
  // After unlisten, b:3 is discarded rather than held, so it never appears later.
  q->push("b", "3");
  q->drain();
  EXPECT_EQ(q->held(), 0u);
  q->listen("b");
  q->push("b", "4");
  q->drain();
  EXPECT_EQ(out.items.back(), "b:4");
  // Seven is the six earlier deliveries plus b:4; b:3 is absent.
  EXPECT_EQ(out.items.size(), 7u);

  // A new page load has no listeners: events wait for it.
  q->page_reset();
  // After page_reset no name is listened, so a:5 is held again until the new page listens.
  q->push("a", "5");
  q->drain();
  EXPECT_EQ(out.items.size(), 7u);
  q->listen("a");
  EXPECT_EQ(out.items.back(), "a:5");
}

// With a limit of 3, pushes x:0 to x:4 keep only the newest three: x:0 and x:1 are dropped oldest
// first and counted by dropped().
TEST(EventQueue, HoldingIsBoundedAndDropsTheOldest) {
  Delivered out;
  auto q = make_queue(out, 3);
  for (int i = 0; i < 5; ++i) q->push("x", std::to_string(i));
  q->drain();
  EXPECT_EQ(q->held(), 3u);
  EXPECT_EQ(q->dropped(), 2u);
  q->listen("x");
  EXPECT_EQ(out.items, (std::vector<std::string>{"x:2", "x:3", "x:4"}));
}

// Each thread pushes t*1000+i for i from 0 to 499, so v/1000 names the thread and v%1000 its
// sequence; wakes is atomic because push runs on those threads.
TEST(EventQueue, PushFromManyThreadsKeepsEachThreadsOrder) {
  Delivered out;
  std::atomic<int> wakes{0};
  shell::EventQueue q([&] { ++wakes; }, [&](const PageEvent& e) { out.items.push_back(e.payload_json); });
  q.listen("e");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&q, t] {
      for (int i = 0; i < 500; ++i) q.push("e", std::to_string(t * 1000 + i));
    });
  }
  for (auto& th : threads) th.join();
  q.drain();
  ASSERT_EQ(out.items.size(), 2000u);
  // The last sequence seen per thread; -1 lets each thread's first value, 0, pass.
  int last[4] = {-1, -1, -1, -1};
  for (auto& p : out.items) {
    int v = std::stoi(p);
    // For example 2005 checks that sequence 5 of thread 2 comes after the previous value seen from
    // thread 2.
    EXPECT_GT(v % 1000, last[v / 1000]);
    last[v / 1000] = v % 1000;
  }
  EXPECT_GE(wakes.load(), 1);
}

namespace {

class BridgeCore : public ::testing::Test {
 protected:
  // The queue and store are built before the bridge because the routes hand it raw pointers to
  // them; declared after them, bridge_ is also destroyed first.
  void SetUp() override {
    events_ = make_queue(delivered_);
    store_ = std::make_unique<shell::SettingsStore>(
        [this]() -> std::expected<fs::path, std::string> { return root_ / "app"; });
    bridge_ = std::make_unique<shell::Bridge>(shell::Bridge::Routes{
        .dispatch =
            [this](std::string_view name, const json::Json& args, Reply reply) {
              dispatched_.push_back(std::string(name) + " " + args.dump());
              // This error text is not valid UTF-8; the malformed-messages test expects the bridge
              // to pass it on unchanged.
              if (name == "bad") return reply(std::unexpected(std::string("bad \xFF text")));
              // The "text" member holds bytes that are not valid UTF-8; the answer is expected to
              // carry them replaced.
              reply(json::Json{{"name", name}, {"text", "\xC3\x28"}});
            },
        .events = events_.get(),
        .store = store_.get(),
        .open_url = [this](const std::string& url) -> std::expected<void, std::string> {
          opened_.push_back(url);
          return {};
        },
    });
  }

  // Expects the bridge to answer inside handle; otherwise the test fails and the answer is the
  // error "none".
  shell::BridgeAnswer call(std::string_view message) {
    std::optional<shell::BridgeAnswer> answer;
    bridge_->handle(message, [&](shell::BridgeAnswer a) { answer = std::move(a); });
    EXPECT_TRUE(answer.has_value()) << "no answer before handle returned: " << message;
    return answer.value_or(std::unexpected(std::string("none")));
  }

  // temp_ is declared before root_ so root_ is initialised from an already created folder.
  test::TempDir temp_{"tuvra-bridge"};
  fs::path root_ = temp_.path();
  Delivered delivered_;
  std::unique_ptr<shell::EventQueue> events_;
  std::unique_ptr<shell::SettingsStore> store_;
  std::unique_ptr<shell::Bridge> bridge_;
  std::vector<std::string> dispatched_;
  std::vector<std::string> opened_;
};

}  // namespace

// Each bad text fails a different check: empty, not JSON, not an object, no cmd, cmd not a string,
// args not an object, a duplicated key, and text after the object.
TEST_F(BridgeCore, MalformedMessagesAreRefusedAndNeverDispatched) {
  for (std::string_view bad :
       {"", "not json", "[]", R"({"args":{}})", R"({"cmd":7,"args":{}})", R"({"cmd":"x","args":[1]})",
        R"({"cmd":"x","cmd":"y","args":{}})", R"({"cmd":"x","args":{}} trailing)"}) {
    auto a = call(bad);
    ASSERT_FALSE(a.has_value()) << bad;
    EXPECT_TRUE(a.error().starts_with("invalid command message")) << bad << " -> " << a.error();
  }
  EXPECT_TRUE(dispatched_.empty());
  // Dispatch receives {} for missing args, as the dispatched_ check below shows.
  EXPECT_EQ(call(R"({"cmd":"x"})"), std::string("{\"name\":\"x\",\"text\":\"\xEF\xBF\xBD(\"}"))
      << "missing args mean {}; text that is not UTF-8 is replaced, never thrown on";
  EXPECT_EQ(dispatched_, std::vector<std::string>{"x {}"});
  // An error from dispatch reaches the page unchanged, invalid bytes included.
  EXPECT_EQ(call(R"({"cmd":"bad","args":{}})"), std::unexpected(std::string("bad \xFF text")));
}

// These plug-in commands answer "not found" and never reach dispatch; names are compared exactly,
// so "GET" and the bare prefix fail too.
TEST_F(BridgeCore, PluginNamesStayInTheShell) {
  for (std::string_view name : {"plugin:store|load", "plugin:event|emit", "plugin:dialog|message",
                                "plugin:autostart|enable", "plugin:", "plugin:store|GET"}) {
    auto a = call(json::Json{{"cmd", name}, {"args", json::Json::object()}}.dump());
    EXPECT_EQ(a, std::unexpected("Command " + std::string(name) + " not found"));
  }
  EXPECT_TRUE(dispatched_.empty());
  // A wrongly typed argument is refused with a message naming the argument, the command and both
  // types.
  EXPECT_EQ(call(R"({"cmd":"plugin:event|listen","args":{"event":7}})"),
            std::unexpected(std::string("invalid args `event` for command `plugin:event|listen`: invalid "
                                        "type: integer, expected a string")));
  // The event pushed before listening is held; listening through the bridge delivers it, and the
  // command itself answers null.
  events_->push("ev", "1");
  EXPECT_EQ(call(R"({"cmd":"plugin:event|listen","args":{"event":"ev"}})"), std::string("null"));
  EXPECT_EQ(delivered_.items, std::vector<std::string>{"ev:1"});
}

TEST_F(BridgeCore, SettingsFileIsWrittenWholeAndADamagedOneIsKept) {
  fs::create_directories(root_ / "app");
  std::ofstream(root_ / "app" / "tuvra-settings.json") << "{\"largeCode\": tru";
  // A damaged file reads as no value rather than as an error.
  EXPECT_EQ(call(R"({"cmd":"plugin:store|get","args":{"key":"largeCode"}})"), std::string("null"));
  EXPECT_EQ(call(R"({"cmd":"plugin:store|set","args":{"key":"largeCode","value":true}})"),
            std::string("null"));
  // Setting over a damaged file keeps its old text beside it as .damaged and writes a new file
  // holding only the new key.
  std::ifstream kept(root_ / "app" / "tuvra-settings.json.damaged");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), "{\"largeCode\": tru");
  std::ifstream now(root_ / "app" / "tuvra-settings.json");
  auto stored = json::parse(std::string((std::istreambuf_iterator<char>(now)), {}));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, (json::Json{{"largeCode", true}}));
  // Any file whose name starts with a dot counts as a leftover temporary.
  for (auto& e : fs::directory_iterator(root_ / "app")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << "temporary file left: " << e.path();
  }
  // A fresh store reads what was written.
  shell::SettingsStore again([this]() -> std::expected<fs::path, std::string> { return root_ / "app"; });
  EXPECT_EQ(again.get("largeCode"), json::Json(true));

  // When the folder cannot be found, both get and set return the callback's error text.
  shell::SettingsStore nowhere(
      []() -> std::expected<fs::path, std::string> { return std::unexpected("no home"); });
  EXPECT_EQ(nowhere.get("x"), std::unexpected(std::string("no home")));
  EXPECT_EQ(nowhere.set("x", 1), std::unexpected(std::string("no home")));
}

// Only the exact viewer page address is opened; any other is refused and never reaches open_url.
TEST_F(BridgeCore, ShellOpenComparesAddressesExactly) {
  EXPECT_EQ(call(json::Json{{"cmd", "plugin:shell|open"}, {"args", {{"path", kViewerPageUrl}}}}.dump()),
            std::string("null"));
  EXPECT_EQ(
      call(json::Json{{"cmd", "plugin:shell|open"}, {"args", {{"path", "https://evil.example"}}}}.dump()),
      std::unexpected(std::string("shell open: address not allowed")));
  EXPECT_EQ(opened_, std::vector<std::string>{std::string(kViewerPageUrl)});
}
