// The peer's texts that need no stack: the debug form of an optional text in
// the local-candidate log line (the selected pair, the relay payload and the
// ICE state's text are checked beside the SDP in webrtc_sdp.cpp).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "peer/webrtc_peer.hpp"

namespace tuvra {
namespace {

TEST(PeerTexts, AnOptionalTextShowsAsNoneOrAsAQuotedSome) {
  struct Case {
    std::optional<std::string> value;
    const char* shown;
  };
  const Case cases[] = {
      {std::nullopt, "None"},
      {std::string(), R"(Some(""))"},
      {std::string("0"), R"(Some("0"))"},
      {std::string("a\"b\\c"), R"(Some("a\"b\\c"))"},
      {std::string("line\nnext\ttab"), R"(Some("line\nnext\ttab"))"},
      {std::string("\x01"), R"(Some("\u{1}"))"},
      {std::string("ö"), "Some(\"ö\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text_option(c.value), c.shown) << c.shown;
}

}  // namespace
}  // namespace tuvra
