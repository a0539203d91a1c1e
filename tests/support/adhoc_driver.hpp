// Drives whole ad-hoc sessions of the program with a real browser as the
// viewer, for end-to-end tests and benchmarks. It plays two parts:
//  - the page: it calls the program's commands through the dispatcher in the
//    page's order and answers the program's events, holding the viewer's
//    offer and candidates back until start_streaming has succeeded;
//  - the viewer's signalling: it carries relay payloads between the loopback
//    test backend and the viewer page in headless Chromium, holding the
//    program's candidates until its answer has arrived.
// It owns the backend (the program's environment points at it for the
// driver's life), the recording application handle, the managed states and
// the browser. Call it from a plain thread, never from the runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session/dispatcher.hpp"
#include "support/chromium.hpp"
#include "support/fake_app.hpp"
#include "support/test_backend.hpp"

namespace tuvra::test {

// A command dispatched now whose answer is awaited later, as the page does
// with a command it does not await.
class PendingCall {
 public:
  PendingCall() = default;
  explicit PendingCall(std::shared_future<CommandResult> answer) : answer_(std::move(answer)) {}
  bool valid() const { return answer_.valid(); }
  // The answer, or nothing when it has not come within `limit`; ask again later.
  std::optional<CommandResult> wait(std::chrono::milliseconds limit) const;

 private:
  std::shared_future<CommandResult> answer_;
};

class AdhocDriver {
 public:
  static constexpr std::string_view kCode = "482913";

  static std::expected<std::unique_ptr<AdhocDriver>, std::string> create();
  AdhocDriver(const AdhocDriver&) = delete;
  AdhocDriver& operator=(const AdhocDriver&) = delete;

  TestBackend& backend() { return *backend_; }
  FakeApp& app() { return *app_; }
  const CommandContext& ctx() const { return ctx_; }
  // The current signalling connection, once open_session has run.
  WsPeer& signalling() { return *ws_; }

  // A page command through the dispatcher; its answer, or "no answer" after `limit`.
  CommandResult call(std::string_view name, const json::Json& args = json::Json::object(),
                     std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The same, telling a command that did not answer from one that failed.
  std::optional<CommandResult> try_call(std::string_view name, const json::Json& args,
                                        std::chrono::milliseconds limit);
  // Dispatches now, in the order of the calls (the dispatcher admits starts
  // and teardowns as it is called), without waiting for the answer.
  PendingCall begin_call(std::string_view name, const json::Json& args);
  // eval for a test: a failure fails the test and answers null.
  json::Json eval_or_fail(const std::string& js);
  // A test's end: the viewer stops, the page's stream ends without a bye, and
  // the streaming loop gets its last pass before the test's display goes.
  void finish();
  // The viewer's browser process.
  pid_t viewer_pid() const { return viewer_.browser->pid(); }
  // Evaluates JavaScript in the viewer page.
  std::expected<json::Json, std::string> eval(const std::string& js);

  // open_signaling, then viewer_joins.
  std::expected<void, std::string> open_session(std::chrono::milliseconds deciding = {});
  // disconnect_streaming, start_signaling, the code.
  std::expected<void, std::string> open_signaling();
  // A viewer joins the open signalling session, then confirm_peer once the
  // person has taken `deciding` to accept.
  std::expected<void, std::string> viewer_joins(std::chrono::milliseconds deciding = {});
  // Only confirm_peer, for a viewer whose join the backend already relayed.
  std::expected<void, std::string> confirm_viewer();
  // The viewer makes its offer (viewer.start(options)) and sends it with its
  // first candidates; the page has them before the stream exists.
  std::expected<void, std::string> viewer_offers(const std::string& options);
  std::expected<void, std::string> start_streaming(std::uint32_t monitor);
  // start_streaming's own answer, or nothing after `limit`. On success the
  // page passes the viewer's offer and candidates on.
  std::optional<CommandResult> try_start_streaming(std::uint32_t monitor, std::chrono::milliseconds limit);
  // The same in two steps: dispatched now, its answer awaited by await_start.
  PendingCall begin_start_streaming(std::uint32_t monitor);
  std::optional<CommandResult> await_start(const PendingCall& start, std::chrono::milliseconds limit);
  // disconnect_streaming with these page arguments; ends the page's stream.
  std::expected<void, std::string> disconnect(const json::Json& args = json::Json::object());
  // The same: its own answer, or nothing after `limit`.
  std::optional<CommandResult> try_disconnect(const json::Json& args, std::chrono::milliseconds limit);
  // The same, not awaited: the page's stream has ended once it is dispatched.
  PendingCall begin_disconnect(const json::Json& args);
  // The viewer's goodbye, relayed to the page.
  void viewer_says_bye();
  // Between two sessions: forgets what the page and the backend recorded of
  // the ended ones (events, frames of ended connections, requests), so a run
  // of many sessions does not grow the heap by the driver's own records.
  void forget_ended_sessions();

  // One round of forwarding both ways. Failed commands are recorded in errors().
  void forward();
  // Forwards until pred holds; false after `limit` or once an error is recorded.
  bool pump(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(30));
  const std::vector<std::string>& errors() const { return errors_; }

  int answers() const { return answers_; }
  // The SDP of the program's latest answer in this session.
  const std::string& last_answer() const { return last_answer_; }
  int byes_from_sharer() const { return byes_from_sharer_; }
  bool bye_from_viewer() const { return bye_from_viewer_; }
  // When the page called receive_offer in the current session (wall clock).
  std::optional<std::chrono::system_clock::time_point> offer_called_at() const { return offer_called_at_; }

 private:
  AdhocDriver() = default;
  void page_forward();
  void viewer_forward();
  void viewer_candidates_to_backend();
  void record(std::string error) { errors_.push_back(std::move(error)); }

  std::unique_ptr<TestBackend> backend_;
  std::unique_ptr<BackendEnvironment> environment_;
  std::shared_ptr<FakeApp> app_ = std::make_shared<FakeApp>();
  CommandContext ctx_;
  ViewerBrowser viewer_;
  std::shared_ptr<WsPeer> ws_;

  std::size_t sessions_ = 0;
  bool streaming_ = false;
  bool bye_from_viewer_ = false;
  std::size_t page_relays_seen_ = 0;
  std::size_t viewer_frames_seen_ = 0;
  int answers_ = 0;
  std::string last_answer_;
  int byes_from_sharer_ = 0;
  std::vector<json::Json> early_candidates_;
  std::optional<std::chrono::system_clock::time_point> offer_called_at_;
  std::vector<std::string> errors_;
};

}  // namespace tuvra::test
