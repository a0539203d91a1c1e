/*
 * Runs a sharing session by hand for tests, with a test backend, the app's commands and a browser
 * viewer page. `create` builds the backend, its environment, the command context and the viewer.
 * `open_session` chains `open_signaling`, `viewer_joins` and `confirm_viewer`. Commands go out
 * through `dispatch`, and a promise-backed `PendingCall` lets a caller wait with a time limit.
 * `forward` and `pump` then move relay traffic both ways: from the app's "relay" events to
 * commands, and from backend websocket texts to the page. Each direction keeps a count of items
 * already seen as its cursor, and any error recorded on the way ends `pump`.
 */
#include "support/adhoc_driver.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "log/debug_log.hpp"

namespace tuvra::test {
namespace {

using json::Json;
using namespace std::chrono_literals;

// The frame shape that `viewer_forward` accepts: anything whose "type" is not "relay" is skipped
// there.
Json relay_frame(Json payload) {
  Json frame = Json::object();
  frame["type"] = "relay";
  frame["payload"] = std::move(payload);
  return frame;
}

// Success only when the command succeeded and answered JSON null. A failure, or any other answer,
// becomes an error message that starts with `what`.
std::expected<void, std::string> expect_null(const CommandResult& result, std::string_view what) {
  if (!result) return std::unexpected(fmt::format("{} failed: {}", what, result.error()));
  if (!result->is_null()) return std::unexpected(fmt::format("{} answered {}", what, result->dump()));
  return {};
}

// Whether every streaming loop the diagnostic log saw start has written its
// last line: "…; exiting", or the capture failure that ends it.
bool streaming_loops_ended() {
  // If the log cannot be opened, no lines are read and both counts stay 0, so this returns true.
  std::ifstream in(debug_log_path());
  int started = 0, ended = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.ends_with("[start_streaming] success — streaming loop spawned")) ++started;
    // Start lines are counted before this filter. Only lines tagged streaming_loop can count as an
    // end.
    if (line.find("] [streaming_loop] ") == std::string::npos) continue;
    if (line.ends_with("; exiting") ||
        line.find("] [streaming_loop] next_frame Err after ") != std::string::npos)
      ++ended;
  }
  // Example: two "spawned" lines but only one "; exiting" line gives 1 >= 2, false, so
  // `eventually` keeps polling.
  return ended >= started;
}

}  // namespace

// The backend is made first because the environment is given a reference to it. If the viewer
// cannot be launched, the half-built driver is destroyed and the error is returned.
std::expected<std::unique_ptr<AdhocDriver>, std::string> AdhocDriver::create() {
  std::unique_ptr<AdhocDriver> d(new AdhocDriver());
  d->backend_ = std::make_unique<TestBackend>();
  d->backend_->on_text(assign_code_on_register(std::string(kCode), 600));
  d->environment_ = std::make_unique<BackendEnvironment>(*d->backend_);
  d->ctx_ = CommandContext{d->app_, make_managed_states(), nullptr};
  auto viewer = launch_viewer();
  if (!viewer) return std::unexpected(viewer.error());
  d->viewer_ = std::move(*viewer);
  return d;
}

// Turns a timeout into an error naming the command, e.g. "start_signaling did not answer within
// 5000 ms".
CommandResult AdhocDriver::call(std::string_view name, const Json& args, std::chrono::milliseconds limit) {
  auto answer = try_call(name, args, limit);
  if (!answer) return std::unexpected(fmt::format("{} did not answer within {} ms", name, limit.count()));
  return std::move(*answer);
}

// A default `PendingCall` (no future) and a timeout both give nullopt. A shared future's `get` can
// be repeated, so the same call can be waited on again.
std::optional<CommandResult> PendingCall::wait(std::chrono::milliseconds limit) const {
  if (!answer_.valid() || answer_.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return answer_.get();
}

std::optional<CommandResult> AdhocDriver::try_call(std::string_view name, const Json& args,
                                                   std::chrono::milliseconds limit) {
  return begin_call(name, args).wait(limit);
}

// The promise lives in a `shared_ptr` captured by the callback, so it outlives this function
// whichever thread answers. If the callback never runs, `wait` only times out.
PendingCall AdhocDriver::begin_call(std::string_view name, const Json& args) {
  auto answer = std::make_shared<std::promise<CommandResult>>();
  PendingCall pending(answer->get_future().share());
  dispatch(ctx_, name, args, [answer](CommandResult r) { answer->set_value(std::move(r)); });
  return pending;
}

// The script is put before the error so a failure shows which evaluation broke.
std::expected<Json, std::string> AdhocDriver::eval(const std::string& js) {
  auto r = viewer_.browser->evaluate(viewer_.page, js);
  if (!r) return std::unexpected(js + ": " + r.error());
  return r;
}

// Records a test failure but carries on, returning a null Json.
Json AdhocDriver::eval_or_fail(const std::string& js) {
  auto r = eval(js);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : Json();
}

// Errors from stopping the viewer and disconnecting are ignored. The only check is that every
// started loop has ended.
void AdhocDriver::finish() {
  (void)eval("viewer.stop()");
  (void)call("disconnect_streaming", {{"sendBye", false}});
  // The streaming loop ends on its next pass once the switch channel is
  // closed; the display may go once it has said so. Only the diagnostic log
  // tells, so a driver's user keeps it open.
  EXPECT_TRUE(get_debug_logging()) << "the driver's end needs the diagnostic log open";
  EXPECT_TRUE(eventually(streaming_loops_ended)) << "a streaming loop did not end after disconnect_streaming";
}

std::expected<void, std::string> AdhocDriver::open_session(std::chrono::milliseconds deciding) {
  if (auto r = open_signaling(); !r) return r;
  return viewer_joins(deciding);
}

// Disconnecting first clears any earlier session. Counting code-assigned events beforehand makes
// the wait need a new one.
std::expected<void, std::string> AdhocDriver::open_signaling() {
  if (auto r = expect_null(call("disconnect_streaming"), "disconnect_streaming before the session"); !r)
    return r;
  streaming_ = false;
  const std::size_t codes = app_->events_named("code-assigned").size();
  if (auto r = expect_null(call("start_signaling"), "start_signaling"); !r) return r;
  // `sessions_` numbers the backend's connections, so each call expects the next one: the first
  // waits for 0, the second for 1.
  ws_ = backend_->wait_for_connection(sessions_++);
  if (!ws_) return std::unexpected(fmt::format("no signalling connection {}", sessions_ - 1));
  if (!app_->wait_for("code-assigned", codes + 1)) return std::unexpected("no code-assigned event");
  return {};
}

std::expected<void, std::string> AdhocDriver::viewer_joins(std::chrono::milliseconds deciding) {
  // Counted before sending, so an earlier peer-joined event cannot satisfy the wait.
  const std::size_t joins = app_->events_named("peer-joined").size();
  ws_->send_text(R"({"type":"peer-joined","viewerInfo":{"ipPrefix":"10.77.0","country":"DE"}})");
  if (!app_->wait_for("peer-joined", joins + 1)) return std::unexpected("no peer-joined event");
  // The time the person takes to decide before the confirmation.
  std::this_thread::sleep_for(deciding);
  return confirm_viewer();
}

std::expected<void, std::string> AdhocDriver::confirm_viewer() {
  // What came before this viewer belongs to an earlier one.
  page_relays_seen_ = app_->events_named("relay").size();
  // Both cursors start at the current counts, so `forward` never replays traffic from an earlier
  // viewer.
  viewer_frames_seen_ = ws_->texts().size();
  answers_ = 0;
  last_answer_.clear();
  byes_from_sharer_ = 0;
  bye_from_viewer_ = false;
  early_candidates_.clear();
  offer_called_at_.reset();
  errors_.clear();

  constexpr std::string_view confirmation = R"({"type":"confirm","accepted":true})";
  // Counts exact copies of the confirmation text among the texts the backend received. `before` is
  // taken before the command, so only a new one passes.
  auto confirmations = [&] { return std::ranges::count(ws_->texts(), confirmation); };
  const auto before = confirmations();
  if (auto r = expect_null(call("confirm_peer", {{"accepted", true}}), "confirm_peer"); !r) return r;
  if (!eventually([&] { return confirmations() > before; }))
    return std::unexpected("the backend got no confirmation");
  return {};
}

std::expected<void, std::string> AdhocDriver::viewer_offers(const std::string& options) {
  // `options` is inserted as JavaScript source, so it must be a valid argument expression.
  auto offer = eval("viewer.start(" + options + ")");
  if (!offer) return std::unexpected(offer.error());
  Json sdp = Json::object();
  sdp["sdp"] = *offer;
  sdp["type"] = "offer";
  Json payload = Json::object();
  payload["kind"] = "sdp";
  payload["sdp"] = std::move(sdp);
  ws_->send_text(relay_frame(std::move(payload)).dump());
  // The browser gathers its host candidates at once; some follow the offer.
  // The first go with it, unless the viewer holds them back.
  if (!eventually([&] {
        // Waits until either the viewer says it holds candidates back or it has gathered at least
        // one.
        auto first = eval("viewer.holdingCandidates || viewer.candidates.length > 0");
        return first && *first == true;
      }))
    return std::unexpected("the viewer gathered no candidate");
  // Sends the candidates gathered so far. Later ones go out at the end of each `viewer_forward`.
  viewer_candidates_to_backend();
  // The relay count passing the cursor means the app delivered the offer to the page.
  if (!app_->wait_for("relay", page_relays_seen_ + 1))
    return std::unexpected("the offer did not reach the page");
  return {};
}

std::expected<void, std::string> AdhocDriver::start_streaming(std::uint32_t monitor) {
  constexpr auto limit = std::chrono::seconds(30);
  auto answer = try_start_streaming(monitor, limit);
  if (!answer)
    return std::unexpected(fmt::format("start_streaming did not answer within {} s", limit.count()));
  return expect_null(*answer, "start_streaming");
}

std::optional<CommandResult> AdhocDriver::try_start_streaming(std::uint32_t monitor,
                                                              std::chrono::milliseconds limit) {
  return await_start(begin_start_streaming(monitor), limit);
}

PendingCall AdhocDriver::begin_start_streaming(std::uint32_t monitor) {
  return begin_call("start_streaming", {{"monitorId", monitor}, {"sessionCode", kCode}});
}

// `streaming_` turns on only for a successful answer within the limit. `page_forward` does nothing
// while it is off.
std::optional<CommandResult> AdhocDriver::await_start(const PendingCall& start,
                                                      std::chrono::milliseconds limit) {
  auto answer = start.wait(limit);
  if (answer && *answer) streaming_ = true;
  return answer;
}

std::expected<void, std::string> AdhocDriver::disconnect(const Json& args) {
  constexpr auto limit = std::chrono::seconds(30);
  auto answer = try_disconnect(args, limit);
  if (!answer)
    return std::unexpected(fmt::format("disconnect_streaming did not answer within {} s", limit.count()));
  return expect_null(*answer, "disconnect_streaming " + args.dump());
}

std::optional<CommandResult> AdhocDriver::try_disconnect(const Json& args, std::chrono::milliseconds limit) {
  return begin_disconnect(args).wait(limit);
}

PendingCall AdhocDriver::begin_disconnect(const Json& args) {
  // Cleared before the call, so page forwarding stops even if the disconnect never answers.
  streaming_ = false;
  return begin_call("disconnect_streaming", args);
}

void AdhocDriver::viewer_says_bye() {
  Json bye = Json::object();
  bye["kind"] = "bye";
  ws_->send_text(relay_frame(std::move(bye)).dump());
}

void AdhocDriver::forget_ended_sessions() {
  // The cursor goes back to 0 because the events it indexed are gone. `viewer_frames_seen_` is
  // kept, since backend texts are not cleared here.
  app_->clear_events();
  page_relays_seen_ = 0;
  backend_->forget_ended();
}

void AdhocDriver::page_forward() {
  if (!streaming_) return;
  auto relays = app_->events_named("relay");
  // The cursor passes every event, including kinds not handled here, so none is looked at twice.
  for (; page_relays_seen_ < relays.size(); ++page_relays_seen_) {
    const Json& payload = relays[page_relays_seen_].payload["payload"];
    std::string kind = payload.value("kind", "");
    if (kind == "sdp") {
      // Stamped before the call, so it marks when the offer was handed over, not when it was
      // answered.
      offer_called_at_ = std::chrono::system_clock::now();
      if (auto r = expect_null(call("receive_offer", {{"sdp", payload["sdp"]["sdp"]}}), "receive_offer"); !r)
        record(r.error());
    } else if (kind == "ice") {
      const Json& c = payload["candidate"];
      Json args = Json::object();
      args["candidate"] = c["candidate"];
      args["sdpMid"] = c.value("sdpMid", Json());
      // The page's "sdpMLineIndex" is passed on as "sdpMlineIndex". Missing fields are sent as
      // null.
      args["sdpMlineIndex"] = c.value("sdpMLineIndex", Json());
      args["usernameFragment"] = c.value("usernameFragment", Json());
      if (auto r = expect_null(call("receive_ice_candidate", args), "receive_ice_candidate " + c.dump()); !r)
        record(r.error());
    } else if (kind == "bye") {
      bye_from_viewer_ = true;
    }
  }
}

void AdhocDriver::viewer_candidates_to_backend() {
  auto candidates = eval("viewer.takeCandidates()");
  if (!candidates) return record(candidates.error());
  for (auto& c : *candidates) {
    Json payload = Json::object();
    payload["candidate"] = c;
    payload["kind"] = "ice";
    ws_->send_text(relay_frame(std::move(payload)).dump());
  }
}

void AdhocDriver::viewer_forward() {
  auto add = [&](const Json& candidate) {
    if (auto r = eval("viewer.addCandidate(" + candidate.dump() + ")"); !r) record(r.error());
  };
  auto texts = ws_->texts();
  for (; viewer_frames_seen_ < texts.size(); ++viewer_frames_seen_) {
    auto frame = Json::parse(texts[viewer_frames_seen_]);
    if (frame.value("type", "") != "relay") continue;
    const Json& payload = frame["payload"];
    std::string kind = payload.value("kind", "");
    if (kind == "sdp") {
      ++answers_;
      last_answer_ = payload["sdp"].value("sdp", "");
      // A non-answer is recorded but still handed to the page.
      if (payload["sdp"].value("type", "") != "answer")
        record("the program relayed an sdp that is no answer");
      if (auto r = eval("viewer.answer(" + payload["sdp"]["sdp"].dump() + ")"); !r) record(r.error());
      // Candidates that overtook the answer are added only after it was handed to the viewer.
      for (auto& held : early_candidates_) add(held);
      early_candidates_.clear();
    } else if (kind == "ice") {
      // The program's candidates may overtake its answer.
      if (answers_ == 0) {
        // Held until an answer has been counted for this viewer.
        early_candidates_.push_back(payload["candidate"]);
      } else {
        add(payload["candidate"]);
      }
    } else if (kind == "bye") {
      ++byes_from_sharer_;
    }
  }
  // Each pass also sends the viewer's newly gathered candidates to the backend.
  viewer_candidates_to_backend();
}

void AdhocDriver::forward() {
  page_forward();
  viewer_forward();
}

// Forwards and checks every 50 ms. It stops early once an error is recorded and then returns
// false. It returns true only if `pred` held while no error was recorded.
bool AdhocDriver::pump(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  return eventually(
             [&] {
               forward();
               return !errors_.empty() || pred();
             },
             limit, 50ms) &&
         errors_.empty();
}

}  // namespace tuvra::test
