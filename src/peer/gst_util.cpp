/*
 * Initialises GStreamer once, reads error text out of promise replies, and turns a GstPromise into
 * an awaitable result. await_promise gives the promise a heap Pending holding a oneshot sender;
 * the change callback copies the reply on whichever thread answers and sends it once. The
 * promise's destroy function frees the Pending. The caller waits with a timeout and interrupts the
 * promise when nothing came in time.
 */
#include "peer/gst_util.hpp"

#include <fmt/format.h>

#include <mutex>

#include "rt/oneshot.hpp"
#include "rt/timeout.hpp"

namespace tuvra::gst {

std::expected<void, std::string> ensure_initialised() {
  static std::once_flag once;
  // The error is kept, so every later call returns the first failure without retrying.
  static std::string error;
  std::call_once(once, [] {
    GError* err = nullptr;
    if (!gst_init_check(nullptr, nullptr, &err)) {
      error = err ? err->message : "GStreamer could not be initialised";
      if (err) g_error_free(err);
    }
  });
  if (!error.empty()) return std::unexpected(error);
  return {};
}

std::optional<std::string> reply_error(const GstStructure* reply) {
  if (!reply || !gst_structure_has_field(reply, "error")) return std::nullopt;
  GError* err = nullptr;
  gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
  std::string text = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return text;
}

namespace {

struct Outcome {
  GstPromiseResult result = GST_PROMISE_RESULT_PENDING;
  StructurePtr reply;
};

struct Pending {
  std::optional<rt::OneshotSender<Outcome>> tx;
};

// Runs on whatever thread answered: it copies the reply and hands it over.
void on_promise_changed(GstPromise* promise, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  if (!pending->tx) return;
  Outcome out;
  // The callback runs once the promise has changed, so this returns the settled result.
  out.result = gst_promise_wait(promise);
  if (out.result == GST_PROMISE_RESULT_REPLIED) {
    if (const GstStructure* reply = gst_promise_get_reply(promise))
      out.reply.reset(gst_structure_copy(reply));
  }
  (void)std::move(*pending->tx).send(std::move(out));
  // Clearing tx makes any later change call, an interrupt for one, return at once.
  pending->tx.reset();
}

}  // namespace

rt::Task<std::expected<StructurePtr, std::string>> await_promise(std::function<void(GstPromise*)> start,
                                                                 std::chrono::milliseconds limit,
                                                                 std::string what) {
  auto [tx, rx] = rt::oneshot<Outcome>();
  auto* pending = new Pending{std::move(tx)};
  GstPromise* promise = gst_promise_new_with_change_func(on_promise_changed, pending,
                                                         [](gpointer p) { delete static_cast<Pending*>(p); });
  start(promise);
  auto outcome = co_await rt::timeout(limit, rx.recv());
  // Interrupting after a timeout settles the promise before this function drops its reference.
  if (!outcome) gst_promise_interrupt(promise);
  gst_promise_unref(promise);
  if (!outcome) co_return std::unexpected(fmt::format("{} timed out", what));
  // An empty outcome means the sender was dropped without sending.
  if (!*outcome) co_return std::unexpected(fmt::format("{} got no answer", what));
  Outcome& out = **outcome;
  // An interrupted or expired promise counts as interrupted, even without a timeout here.
  if (out.result != GST_PROMISE_RESULT_REPLIED)
    co_return std::unexpected(fmt::format("{} was interrupted", what));
  if (auto error = reply_error(out.reply.get())) co_return std::unexpected(*error);
  co_return std::move(out.reply);
}

}  // namespace tuvra::gst
