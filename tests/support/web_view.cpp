/*
 * Sets up a private home for a web engine and drives the default GLib main context from the test's
 * own thread. spin_until polls a predicate through eventually and runs one non-blocking main-loop
 * iteration on each pass that finds it false. spin_for and page_call are both built on spin_until,
 * so page_call's JavaScript callback is dispatched while spin_until iterates the loop on the
 * calling thread.
 */
#include "support/web_view.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <thread>

#include "support/patience.hpp"
#include "support/temp_dir.hpp"

namespace tuvra::test {

namespace fs = std::filesystem;

fs::path make_private_home(const std::string& prefix) {
  fs::path dir = TempDir(prefix).release();
  for (auto sub : {"home", "data", "config", "cache", "tmp", "runtime"}) fs::create_directories(dir / sub);
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  // XDG_RUNTIME_DIR is meant to be private to its user, so the folder is limited to the owner
  // (0700).
  fs::permissions(dir / "runtime", fs::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  return dir;
}

bool spin_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  // Each pass that finds pred false runs the main loop's ready sources.
  return eventually(
      [&] {
        if (pred()) return true;
        // FALSE means no blocking, so the 1 ms pause and the limit in eventually keep control of
        // the timing.
        g_main_context_iteration(nullptr, FALSE);
        return false;
      },
      limit, std::chrono::milliseconds(1));
}

void spin_for(std::chrono::milliseconds duration) {
  auto end = std::chrono::steady_clock::now() + duration;
  // The extra second keeps eventually from giving up before the deadline is reached; e.g. a 200 ms
  // duration gets a 1.2 s limit.
  spin_until([&] { return std::chrono::steady_clock::now() > end; }, duration + std::chrono::seconds(1));
}

std::string page_call(WebKitWebView* view, const std::string& body, const json::Json& args,
                      std::chrono::milliseconds limit) {
  struct Result {
    bool done = false;
    std::string text;
  };
  // The callback holds its own reference, so a call that outlives the wait
  // writes into live memory.
  auto result = std::make_shared<Result>();
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  for (auto& [key, value] : args.items()) {
    // Each argument reaches the page as a string holding the value's JSON text, e.g. {"n": 3}
    // becomes n = "3", so the body must parse it.
    g_variant_builder_add(&builder, "{sv}", key.c_str(), g_variant_new_string(value.dump().c_str()));
  }
  // Length -1 marks body as NUL-terminated, and the three nullptrs leave the world, source URI and
  // cancellable unset.
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        // Takes ownership of the heap shared_ptr passed as user data, so it is freed when the
        // callback returns, whether or not the wait is still running.
        std::unique_ptr<std::shared_ptr<Result>> held(static_cast<std::shared_ptr<Result>*>(data));
        Result& r = **held;
        GError* error = nullptr;
        JSCValue* v =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (v) {
          gchar* s = jsc_value_to_string(v);
          r.text = s ? s : "";
          g_free(s);
          g_object_unref(v);
        } else {
          // Failures come back in-band as text, so callers tell them from results by the "JS
          // ERROR: " prefix.
          r.text = std::string("JS ERROR: ") + (error ? error->message : "?");
          g_clear_error(&error);
        }
        r.done = true;
      },
      new std::shared_ptr<Result>(result));
  // On timeout the test fails and the empty text is returned; a later callback still writes into
  // result through its own reference.
  EXPECT_TRUE(spin_until([&] { return result->done; }, limit)) << "page call did not finish: " << body;
  return result->text;
}

}  // namespace tuvra::test
