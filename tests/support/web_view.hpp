// Helpers for tests that drive a real web view under a private X server: a
// private home for the web engine, running the main loop until something
// holds, and calling into the page.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "json/strict.hpp"

namespace tuvra::test {

// A fresh folder under /tmp named from `prefix`, with HOME, the XDG folders
// and TMPDIR pointed inside it and no session bus, so that the web engine
// keeps nothing of the user's. The caller removes it.
std::filesystem::path make_private_home(const std::string& prefix);

// Runs the default main loop until pred holds or the limit passes.
bool spin_until(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(10));
void spin_for(std::chrono::milliseconds duration);

// Runs an async function body in the page, with args as named string
// arguments holding JSON text; what it returns, as text, or "JS ERROR: …".
std::string page_call(WebKitWebView* view, const std::string& body,
                      const json::Json& args = json::Json::object(),
                      std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace tuvra::test
