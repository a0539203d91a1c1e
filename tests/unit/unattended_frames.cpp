/*
 * Checks both directions of backend frame text handling: deserialize_backend_frame for incoming
 * text and serialize_outgoing_backend_frame for outgoing frames. An incoming frame can be an
 * object whose "type" key may sit anywhere, or an array with the type first and the fields in
 * fixed positions. Either form yields the same variant, indexed 0 to 5 in this order:
 * unattended-hello, pw-check, peer-joined, relay, turn-credentials and error. A rejected frame's
 * error text must never contain the typed password attempt. Outgoing text is compact, with "type"
 * first and then the fields in declared order.
 */
#include <gtest/gtest.h>

#include <string>

#include "unattended/frames.hpp"

namespace {

using tuvra::BackendFrame;
using tuvra::ConnectionType;
using tuvra::OutgoingBackendFrame;
using tuvra::PwCheckOutcome;
using tuvra::json::Json;

// A complete TURN credentials object with two URLs and a ttl of 600, used both in the acceptance
// cases and in the field checks.
constexpr const char* kCredentials =
    R"({"urls":["turn:a:3478","turns:b:5349"],"username":"u","credential":"c","ttl":600})";

TEST(BackendFrameReading, AcceptsEveryVariantInBothForms) {
  struct Case {
    std::string text;
    // The expected index into the parsed frame's variant.
    std::size_t variant;
  };
  // Unknown keys are ignored, as with "unrelated":42. An attemptId of 18446744073709551615, the
  // largest 64-bit unsigned value, is accepted. The pw-check array takes 3 or 4 elements, the
  // fourth being the attempt id. A null relay payload is accepted, credentials may be absent or
  // null, and white space around the frame is allowed.
  const Case cases[] = {
      {R"({"type":"unattended-hello","deviceId":"dev-1"})", 0},
      {R"({"deviceId":"dev-1","type":"unattended-hello"})", 0},
      {R"(["unattended-hello","dev-1"])", 0},
      {R"({"type":"pw-check","attempt":"secret","autoAccept":true,"attemptId":18446744073709551615})", 1},
      {R"(["pw-check","secret",false])", 1},
      {R"(["pw-check","secret",false,7])", 1},
      {R"({"type":"peer-joined","unrelated":42})", 2},
      {R"(["peer-joined"])", 2},
      {R"({"type":"relay","payload":{"kind":"bye"}})", 3},
      {R"({"type":"relay","payload":null})", 3},
      {R"({"type":"turn-credentials"})", 4},
      {R"({"type":"turn-credentials","credentials":null})", 4},
      {std::string(R"({"type":"turn-credentials","credentials":)") + kCredentials + "}", 4},
      {R"({"type":"error","code":"E1","message":"broken"})", 5},
      {" \t\r\n{\"type\":\"peer-joined\"} \n", 2},
  };
  for (const auto& c : cases) {
    auto frame = tuvra::deserialize_backend_frame(c.text);
    ASSERT_TRUE(frame.has_value()) << c.text << ": " << frame.error();
    EXPECT_EQ(frame->frame.index(), c.variant) << c.text;
  }
}

TEST(BackendFrameReading, CarriesTheFieldsUnchanged) {
  auto check =
      tuvra::deserialize_backend_frame(R"({"attempt":"pässwörd","autoAccept":false,"type":"pw-check"})");
  ASSERT_TRUE(check.has_value());
  auto& pw = std::get<BackendFrame::PwCheck>(check->frame);
  EXPECT_EQ(pw.attempt, "pässwörd");
  EXPECT_FALSE(pw.auto_accept);
  EXPECT_FALSE(pw.attempt_id.has_value());

  // A null attemptId is read the same way as a missing one.
  auto null_id = tuvra::deserialize_backend_frame(
      R"({"type":"pw-check","attempt":"x","autoAccept":true,"attemptId":null})");
  ASSERT_TRUE(null_id.has_value());
  EXPECT_FALSE(std::get<BackendFrame::PwCheck>(null_id->frame).attempt_id.has_value());

  auto relay = tuvra::deserialize_backend_frame(
      R"({"type":"relay","payload":{"kind":"ice","candidate":{"a":[1,2]}}})");
  ASSERT_TRUE(relay.has_value());
  // The payload is compared as parsed Json, so the whole nested value must come through.
  EXPECT_EQ(std::get<BackendFrame::Relay>(relay->frame).payload,
            Json::parse(R"({"kind":"ice","candidate":{"a":[1,2]}})"));

  auto turn = tuvra::deserialize_backend_frame(std::string(R"({"type":"turn-credentials","credentials":)") +
                                               kCredentials + "}");
  ASSERT_TRUE(turn.has_value());
  auto& creds = std::get<BackendFrame::TurnCredentials>(turn->frame).credentials;
  ASSERT_TRUE(creds.has_value());
  EXPECT_EQ(creds->urls, (std::vector<std::string>{"turn:a:3478", "turns:b:5349"}));
  // The ttl arrives as an unsigned integer, 600.
  EXPECT_EQ(creds->ttl, 600u);

  auto error = tuvra::deserialize_backend_frame(R"({"type":"error","code":"4401","message":"nope"})");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(std::get<BackendFrame::BackendError>(error->frame).code, "4401");
  EXPECT_EQ(std::get<BackendFrame::BackendError>(error->frame).message, "nope");
}

TEST(BackendFrameReading, RefusesDefectiveFramesWithoutRepeatingThem) {
  // Rejected inputs: trailing text, duplicate keys, wrong field types, "Relay" in the wrong case,
  // and an unknown type. Also an attemptId that is negative, fractional, in exponent form, or
  // 18446744073709551616, one past the 64-bit maximum. A relay without a payload key, credentials
  // with an empty urls list and no ttl, and an error code that is a number or missing its message.
  // Arrays with the wrong number of elements, an empty array, and 129 nested arrays.
  const std::string cases[] = {
      "not json",
      R"("unattended-hello")",
      R"({"deviceId":"d"})",
      R"({"type":"Relay","payload":1})",
      R"({"type":"ping"})",
      R"({"type":7})",
      R"({"type":"unattended-hello","deviceId":"d"}x)",
      R"({"type":"unattended-hello","deviceId":"d","deviceId":"e"})",
      R"({"type":"unattended-hello","type":"unattended-hello","deviceId":"d"})",
      R"({"type":"unattended-hello","deviceId":5})",
      R"({"type":"pw-check","attempt":"secret-typed"})",
      R"({"type":"pw-check","attempt":"secret-typed","autoAccept":"true"})",
      R"({"type":"pw-check","attempt":"secret-typed","autoAccept":true,"attemptId":-1})",
      R"({"type":"pw-check","attempt":"secret-typed","autoAccept":true,"attemptId":1.5})",
      R"({"type":"pw-check","attempt":"secret-typed","autoAccept":true,"attemptId":1e3})",
      R"({"type":"pw-check","attempt":"secret-typed","autoAccept":true,"attemptId":18446744073709551616})",
      R"({"type":"relay"})",
      R"({"type":"turn-credentials","credentials":{"urls":[],"username":"u","credential":"c"}})",
      R"({"type":"error","code":4401,"message":"m"})",
      R"({"type":"error","code":"c"})",
      R"(["pw-check","secret-typed"])",
      R"(["pw-check","secret-typed",true,1,2])",
      R"(["turn-credentials"])",
      R"(["peer-joined",1])",
      R"([])",
      std::string(129, '[') + std::string(129, ']'),
  };
  for (const auto& text : cases) {
    auto frame = tuvra::deserialize_backend_frame(text);
    EXPECT_FALSE(frame.has_value()) << text;
    // The secrecy check only applies when the frame was refused as expected.
    if (!frame) {
      EXPECT_EQ(frame.error().find("secret-typed"), std::string::npos) << frame.error();
    }
  }
}

// The enclosing object counts as one level. So 127 nested arrays inside it make 128 levels and are
// read, while 128 arrays make 129 levels and are refused.
TEST(BackendFrameReading, NestingUpTo128LevelsIsRead) {
  std::string payload = std::string(127, '[') + std::string(127, ']');
  auto frame = tuvra::deserialize_backend_frame(R"({"type":"relay","payload":)" + payload + "}");
  EXPECT_TRUE(frame.has_value());
  std::string deeper = std::string(128, '[') + std::string(128, ']');
  EXPECT_FALSE(tuvra::deserialize_backend_frame(R"({"type":"relay","payload":)" + deeper + "}").has_value());
}

// An empty attemptId is left out rather than written as null. Large 64-bit values are written as
// exact integers, and connection types are written as lowercase strings. The relay case shows that
// nested payload keys come out in sorted order: "kind" before "sdp", and "sdp" before "type".
TEST(OutgoingBackendFrameWriting, CompactTypeFirstInTableOrder) {
  struct Case {
    OutgoingBackendFrame frame;
    std::string expected;
  };
  const Case cases[] = {
      {{OutgoingBackendFrame::PwCheckResult{42, PwCheckOutcome::Ok}},
       R"({"type":"pw-check-result","attemptId":42,"result":"ok"})"},
      {{OutgoingBackendFrame::PwCheckResult{std::nullopt, PwCheckOutcome::Fail}},
       R"({"type":"pw-check-result","result":"fail"})"},
      {{OutgoingBackendFrame::PwCheckResult{18446744073709551615u, PwCheckOutcome::Rejected}},
       R"({"type":"pw-check-result","attemptId":18446744073709551615,"result":"rejected"})"},
      {{OutgoingBackendFrame::Relay{Json::parse(R"({"sdp":{"type":"answer","sdp":"v=0"},"kind":"sdp"})")}},
       R"({"type":"relay","payload":{"kind":"sdp","sdp":{"sdp":"v=0","type":"answer"}}})"},
      {{OutgoingBackendFrame::Relay{Json(nullptr)}}, R"({"type":"relay","payload":null})"},
      {{OutgoingBackendFrame::TurnCredentialsRequest{}}, R"({"type":"turn-credentials-request"})"},
      {{OutgoingBackendFrame::ConnectionStarted{ConnectionType::Relay}},
       R"({"type":"connection-started","connectionType":"relay"})"},
      {{OutgoingBackendFrame::ConnectionStarted{ConnectionType::P2p}},
       R"({"type":"connection-started","connectionType":"p2p"})"},
      {{OutgoingBackendFrame::ConnectionEnded{123456789012345u}},
       R"({"type":"connection-ended","bytesRelayed":123456789012345})"},
  };
  for (const auto& c : cases) {
    auto text = tuvra::serialize_outgoing_backend_frame(c.frame);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.expected);
  }
}

}  // namespace
