/*
 * Builds and runs the one GTK window that shows the embedded page in a WebKit view, and wires that
 * page to the program. Shell::create fills unset hooks with defaults and builds a shared Core
 * holding the window, view, event queue, settings store, command bridge and application handle. It
 * then registers the custom scheme, the script message handler and the window and view signals.
 * Page files go through on_scheme_request to hooks.serve. Commands arrive in on_script_message,
 * pass to the Bridge and are answered through PendingReply on the main thread. Events pushed from
 * any thread are drained on the main thread and delivered to the page's event function, while run
 * spins a GMainLoop until Core::quit stops it.
 */
#include "shell/web_shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "log/logger.hpp"
#include "platform/launcher.hpp"
#include "platform/xdg.hpp"
#include "rt/oneshot.hpp"
#include "shell/lifecycle.hpp"
#include "shell/main_thread.hpp"

namespace tuvra::shell {

namespace {

// Log target for every message this file writes.
constexpr std::string_view kShellTarget = "tuvra_sharer::shell";
// The event's name and payload arrive as the function's arguments; nothing the
// program emits ever becomes script text.
constexpr const char* kEventCall = "window.__tuvraEvent(name, payload);";
// Texts the page's promise is rejected with: a message from a page at another address, a message
// that is not a string, and a reply dropped without an answer.
constexpr const char* kNotOurPage = "command refused: the sender is not the application page";
constexpr const char* kBadMessage = "invalid command message";
constexpr const char* kNoAnswer = "command ended without an answer";

bool is_page_uri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  return u.starts_with(kPageOrigin) && u.size() > kPageOrigin.size() && u[kPageOrigin.size()] == '/';
}

// Only http and https addresses are handed to the desktop browser; a clicked link with any other
// scheme is just refused by the caller.
bool is_web_address(std::string_view uri) {
  return uri.starts_with("https://") || uri.starts_with("http://");
}

// Error texts can hold bytes from anywhere; g_utf8_make_valid replaces invalid sequences so WebKit
// gets valid UTF-8, and its buffer is freed once copied.
std::string valid_text(std::string_view text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

// The page's promise of one command call. Answered once, on the main thread;
// an answer given elsewhere hops there. Dropping it unanswered rejects the call.
class PendingReply {
 public:
  // Takes a reference on both the reply and the JavaScript context so they outlive the signal
  // handler; answer hands both back.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  // Not copyable: two copies would each answer and unref the same reply.
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  // A reply still held means nobody answered, for example because the bridge dropped its callback,
  // so the page's promise is rejected with kNoAnswer instead of staying pending.
  ~PendingReply() {
    if (reply_) answer(std::unexpected(std::string(kNoAnswer)));
  }

  // The pointers are moved into the job and the members nulled, so the destructor that runs
  // afterwards finds nothing left to answer. The job turns a value into a JavaScript string, or an
  // error into a rejection with a valid UTF-8 message, then drops both references.
  void answer(BridgeAnswer result) {
    auto job = [reply = std::exchange(reply_, nullptr), context = std::exchange(context_, nullptr),
                result = std::move(result)]() {
      if (result) {
        JSCValue* value = jsc_value_new_string(context, result->c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(reply, valid_text(result.error()).c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    // WebKit objects belong to the main thread: an answer given on a worker thread posts the job
    // rather than touching the reply there.
    if (on_main_thread()) {
      job();
    } else {
      post_to_main(std::move(job));
    }
  }

 private:
  // Null once answered; the destructor tests it.
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

class ShellApp;

}  // namespace

// Everything the shell owns, held by shared_ptr so code that may run after the Shell is gone
// (posted tasks, the scheme handler) holds a weak pointer and finds it empty.
struct Shell::Core : std::enable_shared_from_this<Core> {
  ShellHooks hooks;
  WindowConfig config;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GMainLoop* loop = nullptr;
  // Set by the first quit; later requests keep the first exit code, and run skips the loop
  // entirely when it is already set.
  bool quit_requested = false;
  int exit_code = 0;
  std::shared_ptr<EventQueue> events;
  std::unique_ptr<SettingsStore> store;
  std::unique_ptr<Bridge> bridge;
  std::shared_ptr<AppHandle> app;

  // Handlers are disconnected before gtk_widget_destroy so on_destroy and on_delete_event never
  // run on a Core being destroyed. Destroying the window also destroys the view it contains, and
  // the content manager and context are released after it.
  ~Core() {
    if (content) g_signal_handlers_disconnect_by_data(content, this);
    if (window) {
      g_signal_handlers_disconnect_by_data(window, this);
      gtk_widget_destroy(window);
    }
    if (content) g_object_unref(content);
    if (context) g_object_unref(context);
  }

  // Records the code and stops the loop if one runs; before run has made a loop, the flag alone
  // makes run return at once with this code.
  void quit(int code) {
    if (quit_requested) return;
    quit_requested = true;
    exit_code = code;
    if (loop) g_main_loop_quit(loop);
  }

  // Undoes both non-closing close actions: show brings back a hidden window (Hide), deiconify a
  // minimized one (Minimize), and present raises and focuses it.
  void present() {
    if (!window) return;
    gtk_widget_show(window);
    gtk_window_deiconify(GTK_WINDOW(window));
    gtk_window_present(GTK_WINDOW(window));
  }

  // Name and payload travel as a vardict of string arguments to kEventCall, so neither is ever
  // spliced into script text. GVariant strings must be valid UTF-8, so a name that is not is
  // dropped with a warning. The call is asynchronous and its result is handled in
  // on_event_delivered.
  void deliver(const PageEvent& event) {
    if (!view) return;
    if (!g_utf8_validate(event.name.data(), static_cast<gssize>(event.name.size()), nullptr)) {
      TLOG_WARN(kShellTarget, "event name is not valid UTF-8; dropped");
      return;
    }
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(event.name.c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(event.payload_json.c_str()));
    webkit_web_view_call_async_javascript_function(view, kEventCall, -1, g_variant_builder_end(&args),
                                                   nullptr, nullptr, nullptr, on_event_delivered, nullptr);
  }

  // Only releases the result; a failed delivery is logged at debug level and not retried.
  static void on_event_delivered(GObject* view, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value) g_object_unref(value);
    if (error) {
      TLOG_DEBUG(kShellTarget, "event delivery failed: {}", error->message);
      g_error_free(error);
    }
  }

  // Opens a native open-file dialog over the window, or unparented once the window is gone, and
  // sends the chosen path through the oneshot. The sender lives on the heap as the signal's data,
  // and the destroy notify deletes it once the dialog is finalised.
  void run_file_dialog(rt::OneshotSender<std::optional<std::filesystem::path>> done) {
    using Sender = rt::OneshotSender<std::optional<std::filesystem::path>>;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        nullptr, window ? GTK_WINDOW(window) : nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    auto* slot = new Sender(std::move(done));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          auto* sender = static_cast<Sender*>(data);
          std::optional<std::filesystem::path> chosen;
          // Any response but accept, closing the dialog included, sends nullopt, as does an accept
          // without a file name. The send's result is ignored: if the receiver is gone, the choice
          // is simply lost.
          if (response == GTK_RESPONSE_ACCEPT) {
            if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
              chosen = std::filesystem::path(file);
              g_free(file);
            }
          }
          (void)std::move(*sender).send(std::move(chosen));
          // Drops the reference gtk_file_chooser_native_new returned, ending the dialog after its
          // one response.
          g_object_unref(d);
        }),
        slot, +[](gpointer data, GClosure*) { delete static_cast<Sender*>(data); }, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }
};

namespace {

// The application handle that commands hold. It may be called from any thread: emit only queues,
// while window, dialog and exit work is posted to the main thread, where the weak Core is locked
// so calls after shutdown do nothing.
class ShellApp final : public AppHandle {
 public:
  ShellApp(std::weak_ptr<Shell::Core> core, std::shared_ptr<EventQueue> events,
           std::function<std::expected<std::filesystem::path, std::string>()> data_dir)
      : core_(std::move(core)), events_(std::move(events)), data_dir_(std::move(data_dir)) {}

  // The payload is serialised here, on the caller's thread; the queue's wake-up callback then
  // schedules the drain on the main thread.
  void emit(std::string_view event, const json::OrderedJson& payload) override {
    events_->push(std::string(event), json_text(payload));
  }
  void show_main_window() override {
    post_to_main([core = core_] {
      if (auto c = core.lock()) c->present();
    });
  }
  std::expected<std::filesystem::path, std::string> app_data_dir() const override { return data_dir_(); }
  // Posts the dialog to the main thread and suspends on the oneshot; an empty result from recv
  // becomes nullopt, the same as a cancelled dialog.
  rt::Task<std::optional<std::filesystem::path>> pick_file() override {
    auto [tx, rx] = rt::oneshot<std::optional<std::filesystem::path>>();
    post_to_main([core = core_, tx = std::move(tx)]() mutable {
      if (auto c = core.lock()) c->run_file_dialog(std::move(tx));
    });
    auto chosen = co_await rx.recv();
    co_return chosen ? std::move(*chosen) : std::nullopt;
  }
  std::expected<void, std::string> open_path(const std::string& path) override {
    return platform::open_file_with_default_app(path);
  }
  // A second exit keeps the first code, as Core::quit ignores every call after the first.
  void exit(int code) override {
    post_to_main([core = core_, code] {
      if (auto c = core.lock()) c->quit(code);
    });
  }

 private:
  std::weak_ptr<Shell::Core> core_;
  std::shared_ptr<EventQueue> events_;
  std::function<std::expected<std::filesystem::path, std::string>()> data_dir_;
};

// Serves every request on the custom scheme. A URI outside the page origin, or a request arriving
// after the Core is gone, gets an empty 404 that still carries the content security policy.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto core = static_cast<std::weak_ptr<Shell::Core>*>(data)->lock();
  AssetResponse response;
  if (core && is_page_uri(webkit_uri_scheme_request_get_uri(request))) {
    response = core->hooks.serve(webkit_uri_scheme_request_get_path(request));
  } else {
    response.status = 404;
    response.policy = content_security_policy();
  }
  // g_bytes_new copies the body, so response may be destroyed when this function returns.
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* reply =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  // The reason phrase is libsoup's standard one for the status, e.g. 404 gives "Not Found".
  webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status),
                                        soup_status_get_phrase(static_cast<guint>(response.status)));
  if (!response.content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(reply, response.content_type.c_str());
  }
  // The policy header goes on every response, the 404 included; Content-Type is also written as a
  // header when known.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", response.policy.c_str());
  if (!response.content_type.empty()) {
    soup_message_headers_append(headers, "Content-Type", response.content_type.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(reply, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, reply);
  // After finishing, only this function's own references to the response, stream and bytes are
  // released.
  g_object_unref(reply);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Receives commands from the page. A message is rejected at once when the view is not showing the
// page or the message is not a string. Otherwise its text goes to the Bridge with a callback
// owning a PendingReply. Returning TRUE tells WebKit the reply is taken care of and may come
// later.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* core = static_cast<Shell::Core*>(data);
  // The check uses the view's URI at the moment the message arrives.
  if (!core->view || !is_page_uri(webkit_web_view_get_uri(core->view))) {
    webkit_script_message_reply_return_error_message(reply, kNotOurPage);
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, kBadMessage);
    return TRUE;
  }
  gchar* text = jsc_value_to_string(value);
  // A failed conversion is passed on as an empty command text.
  std::string message(text ? text : "");
  g_free(text);
  auto pending = std::make_unique<PendingReply>(reply, jsc_value_get_context(value));
  // The callback owns the reply whether the bridge answers now or later; if the callback is
  // destroyed without being called, PendingReply's destructor rejects the call.
  core->bridge->handle(message, [pending = std::move(pending)](BridgeAnswer answer) mutable {
    pending->answer(std::move(answer));
  });
  return TRUE;
}

// Response decisions return FALSE and keep WebKit's default handling. Of the rest, only a
// navigation to a page URI is used. Every other navigation and every new-window request is
// ignored, after an http(s) link the person clicked has been handed to the desktop browser; a
// scripted jump to the same address is just ignored.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* core = static_cast<Shell::Core*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // The page never leaves its own origin and opens no windows; a link that the
  // person clicks goes to the desktop's browser instead.
  if (uri && webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      webkit_navigation_action_is_user_gesture(action) && is_web_address(uri)) {
    // A failing launcher is only logged; the view refuses the navigation either way.
    if (auto opened = core->hooks.open_url(uri); !opened) {
      TLOG_WARN(kShellTarget, "opening a clicked link failed: {}", opened.error());
    }
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Every permission the page asks for (camera, location and the like) is denied.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// Reloads start a load as well, so page_reset runs for every page the view shows, not only the
// first.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_STARTED) static_cast<Shell::Core*>(data)->events->page_reset();
}

// Asks the close rule what a close request means. Hide and Minimize return TRUE, which stops GTK
// from destroying the window. Close returns FALSE, so destruction goes on and on_destroy ends the
// application.
gboolean on_delete_event(GtkWidget* window, GdkEvent*, gpointer data) {
  auto* core = static_cast<Shell::Core*>(data);
  switch (core->hooks.close_rule(*core->app, core->config.label)) {
    case CloseAction::Hide:
      gtk_widget_hide(window);
      return TRUE;
    case CloseAction::Minimize:
      gtk_window_iconify(GTK_WINDOW(window));
      return TRUE;
    case CloseAction::Close:
      break;
  }
  return FALSE;
}

// The pointers are cleared first so present, deliver and the script handler see no window or view
// once GTK has destroyed them.
void on_destroy(GtkWidget*, gpointer data) {
  auto* core = static_cast<Shell::Core*>(data);
  core->window = nullptr;
  core->view = nullptr;
  // The only window is gone: the application ends.
  core->quit(0);
}

}  // namespace

Shell::Shell(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Shell::~Shell() = default;

// Fails only when dispatch is missing or the message handler cannot be registered; every other
// unset hook gets a default.
std::expected<std::unique_ptr<Shell>, std::string> Shell::create(const AppContext& ctx, ShellHooks hooks) {
  if (!hooks.dispatch) return std::unexpected(std::string("shell: no command dispatcher"));
  if (!hooks.serve) {
    // The AssetServer sits behind a shared_ptr so the std::function stays copyable.
    hooks.serve = [server = std::make_shared<AssetServer>(ctx.page_files)](std::string_view path) {
      return server->serve(path);
    };
  }
  if (!hooks.open_url) hooks.open_url = platform::launch_default_for_uri;
  if (!hooks.close_rule) {
    // The callback given to close_action always returns false.
    hooks.close_rule = [](const AppHandle& app, std::string_view label) {
      return close_action(app, label, [] { return false; });
    };
  }
  if (!hooks.data_dir) {
    hooks.data_dir = [identifier = ctx.identifier] { return platform::app_data_dir(identifier); };
  }

  auto core = std::make_shared<Core>();
  core->hooks = std::move(hooks);
  core->config = ctx.window;
  std::weak_ptr<Core> weak = core;
  // Signal handlers and the queue's delivery callback get the raw pointer; code that may run after
  // the Core is gone, such as posted tasks and the scheme handler, gets the weak one.
  Core* raw = core.get();
  // The wake-up callback only posts a drain to the main thread, so calling it from any thread is
  // fine; the delivery callback hands each drained event to deliver.
  core->events = std::make_shared<EventQueue>(
      [weak] {
        post_to_main([weak] {
          if (auto c = weak.lock()) c->events->drain();
        });
      },
      [raw](const PageEvent& e) { raw->deliver(e); });
  // The bridge gets plain pointers to the queue and store. It is declared after both in Core, so
  // it is destroyed before them.
  core->store = std::make_unique<SettingsStore>(core->hooks.data_dir);
  core->bridge = std::make_unique<Bridge>(Bridge::Routes{
      .dispatch = core->hooks.dispatch,
      .events = core->events.get(),
      .store = core->store.get(),
      .open_url = core->hooks.open_url,
  });
  core->app = std::make_shared<ShellApp>(weak, core->events, core->hooks.data_dir);

  // The web view's context: our scheme, secure (the page is a secure context)
  // and CORS-enabled (module scripts load through CORS).
  core->context = webkit_web_context_new();
  // The scheme handler's data is a heap weak pointer, deleted by the destroy notify when the
  // context drops the handler.
  webkit_web_context_register_uri_scheme(
      core->context, std::string(kScheme).c_str(), on_scheme_request, new std::weak_ptr<Core>(weak),
      +[](gpointer data) { delete static_cast<std::weak_ptr<Core>*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(core->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());

  core->content = webkit_user_content_manager_new();
  // The handler name the page posts to; registering it with a reply lets the page await an answer.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          core->content, std::string(kMessageHandler).c_str(), nullptr)) {
    return std::unexpected(std::string("shell: the command bridge cannot be registered"));
  }
  // The detail "tuvra" must equal kMessageHandler, or no message reaches on_script_message.
  g_signal_connect(core->content, "script-message-with-reply-received::tuvra", G_CALLBACK(on_script_message),
                   raw);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // The page is a small form: drawing it without the GPU works on every X
  // server, virtual ones and sessions without GL included, where the
  // accelerated path can leave the view blank.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Context, content manager and settings are set as construction properties; the local reference
  // to settings is dropped right after.
  core->view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core->context, "user-content-manager",
                                   core->content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_signal_connect(core->view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
  g_signal_connect(core->view, "permission-request", G_CALLBACK(on_permission_request), raw);
  g_signal_connect(core->view, "load-changed", G_CALLBACK(on_load_changed), raw);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  core->window = window;
  gtk_window_set_title(GTK_WINDOW(window), ctx.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), ctx.window.width, ctx.window.height);
  // Only the minimum size is hinted; with GDK_HINT_MIN_SIZE alone, the other geometry fields are
  // ignored.
  GdkGeometry limits{};
  limits.min_width = ctx.window.min_width;
  limits.min_height = ctx.window.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  gtk_window_set_decorated(GTK_WINDOW(window), TRUE);
  // The icon is used only when the RGBA bytes fill a square of kIconSide pixels at 4 bytes each (a
  // side of 32 would need 4096 bytes); any other size leaves the window without an icon.
  if (ctx.window_icon_rgba.size() == kIconSide * kIconSide * 4) {
    GBytes* pixels = g_bytes_new(ctx.window_icon_rgba.data(), ctx.window_icon_rgba.size());
    // The pixbuf refers to the GBytes rather than copying; both local references are dropped once
    // gtk_window_set_icon holds its own.
    GdkPixbuf* icon =
        gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, kIconSide, kIconSide, kIconSide * 4);
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
    g_bytes_unref(pixels);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(core->view));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), raw);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), raw);

  std::string start = std::string(kPageOrigin) + ctx.window.page;
  webkit_web_view_load_uri(core->view, start.c_str());
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<Shell>(new Shell(std::move(core)));
}

App Shell::app() const { return core_->app; }

// A quit before run, e.g. Shell::quit after a start-up failure, skips the loop and returns that
// code. The loop exists only while running, so Core::quit outside run has no loop to stop.
int Shell::run() {
  if (!core_->quit_requested) {
    core_->loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(core_->loop);
    g_main_loop_unref(core_->loop);
    core_->loop = nullptr;
  }
  return core_->exit_code;
}

void Shell::quit(int code) { core_->quit(code); }

// Null after the window is destroyed, as on_destroy clears it.
GtkWindow* Shell::window() const { return core_->window ? GTK_WINDOW(core_->window) : nullptr; }

WebKitWebView* Shell::web_view() const { return core_->view; }

}  // namespace tuvra::shell
