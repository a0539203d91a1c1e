// The fixture of tests whose viewer is a real browser: each test gets its own
// headless Chromium showing the viewer page (launch_viewer), and evaluates in
// it with a failure counting against the test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "json/strict.hpp"
#include "support/chromium.hpp"

namespace tuvra::test {

// The value of `js` in the page; a failure fails the test and answers null.
inline json::Json eval_in_page(Chromium& browser, const std::string& page, const std::string& js,
                               std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto r = browser.evaluate(page, js, limit);
  EXPECT_TRUE(r) << js << ": " << r.error();
  return r ? *r : json::Json();
}

class ViewerPageTest : public ::testing::Test {
 protected:
  // A test's own SetUp calls this one first, under ASSERT_NO_FATAL_FAILURE.
  void SetUp() override {
    auto viewer = launch_viewer();
    ASSERT_TRUE(viewer) << viewer.error();
    browser = std::move(viewer->browser);
    page = viewer->page;
  }

  json::Json eval(const std::string& js, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return eval_in_page(*browser, page, js, limit);
  }

  std::unique_ptr<Chromium> browser;
  std::string page;  // the page's session id
};

}  // namespace tuvra::test
