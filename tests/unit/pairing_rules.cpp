// The input rules of pairing and feedback, which run before any network traffic.
#include <gtest/gtest.h>

#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"
#include "unattended/feedback.hpp"
#include "unattended/pairing.hpp"

namespace {

using tuvra::fmt_account_error;

// Every valid input must become groups of three, three and two upper-case letters or digits joined
// by single hyphens. The listed dash forms become hyphens, whitespace and other punctuation such
// as dots, underscores and '!' vanish, and runs of hyphens collapse to one.
TEST(PairingCode, NormalisesDashesSpacesAndCase) {
  const std::pair<std::string, std::string> valid[] = {
      {"abc-def-gh", "ABC-DEF-GH"},
      {"ABC\xE2\x80\x93"
       "DEF\xE2\x80\x93"
       "GH",
       "ABC-DEF-GH"},  // en dashes
      {"abc\xE2\x88\x92"
       "def\xE2\x88\x92"
       "g1",
       "ABC-DEF-G1"},  // minus signs
      {"abc\xE2\x80\x90"
       "def\xE2\x80\x91"
       "gh",
       "ABC-DEF-GH"},  // hyphen, non-breaking hyphen
      {"abc\xE2\x80\x94"
       "def\xE2\x80\x94"
       "gh",
       "ABC-DEF-GH"},  // em dashes
      {"  a b c - d e f - g h \t\n", "ABC-DEF-GH"},
      {"\xE3\x80\x80"
       "abc-def-gh\xC2\xA0",
       "ABC-DEF-GH"},
      {"ABC--DEF---GH", "ABC-DEF-GH"},
      {"A.B_C-DEF-G!H", "ABC-DEF-GH"},
      {"1a2-b3c-4d", "1A2-B3C-4D"},
  };
  for (const auto& [code, expected] : valid) {
    auto normalized = tuvra::normalize_pairing_code(code);
    ASSERT_TRUE(normalized.has_value()) << code << ": " << fmt_account_error(normalized.error());
    EXPECT_EQ(*normalized, expected);
  }
  // The error quotes the code after normalising, not as typed. "ABCDEFGH12" has the right length
  // but no hyphens, figure dashes leave "ABCDEFGH", the non-ASCII letter is removed, and a leading
  // hyphen is kept, so the shape still fails.
  const std::pair<std::string, std::string> invalid[] = {
      {"ABCDEFGH12", "ABCDEFGH12"},
      {"ABC\xE2\x80\x92"
       "DEF\xE2\x80\x92"
       "GH",
       "ABCDEFGH"},  // figure dashes are dropped
      {"ÄBC-DEF-GH", "BC-DEF-GH"},
      {"-ABC-DEF-GH", "-ABC-DEF-GH"},
      {"", ""},
  };
  for (const auto& [code, shown] : invalid) {
    auto normalized = tuvra::normalize_pairing_code(code);
    ASSERT_FALSE(normalized.has_value()) << code;
    EXPECT_EQ(fmt_account_error(normalized.error()),
              "ungültiger Pairing-Code: Code muss Form XXX-XXX-XX haben (bekam \"" + shown + "\")");
  }
}

TEST(PairingDeviceName, TrimsDropsControlsAndCuts) {
  // Leading and trailing whitespace is trimmed, and control characters, tab included, are removed
  // without leaving a space.
  EXPECT_EQ(tuvra::normalize_device_name("  Büro PC \n").value(), "Büro PC");
  EXPECT_EQ(tuvra::normalize_device_name("Büro\tPC").value(), "BüroPC") << "a tab is a control character";
  EXPECT_EQ(tuvra::normalize_device_name("Bü\x01ro\x7f").value(), "Büro");
  EXPECT_EQ(tuvra::normalize_device_name(std::string(100, 'x')).value(), std::string(80, 'x'));
  std::string wide;
  for (int i = 0; i < 90; ++i) wide += "ğ";
  // Ninety two-byte characters cut to 80 give 160 bytes.
  EXPECT_EQ(tuvra::normalize_device_name(wide).value().size(), 160u) << "80 characters, not bytes";
  // Cut first, not trimmed again: a space at place 80 stays.
  EXPECT_EQ(tuvra::normalize_device_name(std::string(79, 'a') + " b").value(), std::string(79, 'a') + " ");
  // Every input that is empty after trimming and removing controls gets one error, worded under
  // the pairing-code heading.
  for (std::string empty : {"", "    ", "\x01\x02\x1f", " \xC2\x85 "}) {
    auto name = tuvra::normalize_device_name(empty);
    ASSERT_FALSE(name.has_value());
    EXPECT_EQ(fmt_account_error(name.error()), "ungültiger Pairing-Code: Gerätename darf nicht leer sein");
  }
}

TEST(PairingErrorBody, CutAtTwoHundredBytesOnACharacterBoundary) {
  EXPECT_EQ(tuvra::truncate_with_ellipsis(std::string(200, 'a')), std::string(200, 'a'));
  // Up to 200 bytes pass unchanged; longer text is cut to at most 200 bytes and an ellipsis is
  // appended.
  EXPECT_EQ(tuvra::truncate_with_ellipsis(std::string(300, 'a')), std::string(200, 'a') + "…");
  // 199 ASCII bytes then a two-byte character across the limit.
  std::string text = std::string(199, 'a') + "ğğ";
  // Byte 200 would split the first two-byte character, so the cut falls back to 199 bytes instead
  // of leaving half a character.
  EXPECT_EQ(tuvra::truncate_with_ellipsis(text), std::string(199, 'a') + "…");
  EXPECT_EQ(tuvra::http_client_error("boom"), "http client: boom");
}

TEST(FeedbackRules, BodyValidation) {
  EXPECT_EQ(tuvra::validate_feedback_body("  fine \n").value(), "fine");
  // Whitespace only, non-ASCII spaces included, counts as empty after trimming.
  EXPECT_EQ(tuvra::validate_feedback_body(" \t\xE3\x80\x80").error(), "body must not be empty");
  std::string bmp;
  for (int i = 0; i < 4000; ++i) bmp += "ş";
  // 4000 two-byte characters pass, so the limit counts characters after trimming, not bytes.
  EXPECT_TRUE(tuvra::validate_feedback_body("  " + bmp + "  ").has_value());
  std::string astral;
  for (int i = 0; i < 2001; ++i) astral += "\xF0\x9F\x98\x80";
  // Only 2001 four-byte characters fail the 4000 limit, so each character outside the basic plane
  // counts as more than one toward it.
  EXPECT_EQ(tuvra::validate_feedback_body(astral).error(), "body too long (max 4000 chars)");
}

// The failures show the order: "Bug" fails even with rating 0 and an empty body, so the category
// is checked first and case-sensitively. The rating comes next, accepting 1 to 5, then the body,
// and the pairing only once all three pass.
TEST(FeedbackRules, ChecksRunInOrderBeforeAnyTraffic) {
  tuvra::test::TempDir temp;
  auto app = std::make_shared<tuvra::test::FakeApp>(temp.path());
  struct Case {
    std::string category;
    std::uint32_t rating;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"Bug", 5, "text", "invalid category"},         {"Bug", 0, "", "invalid category"},
      {"bug", 0, "text", "rating must be 1..5"},      {"feature", 6, "text", "rating must be 1..5"},
      {"praise", 5, "   ", "body must not be empty"}, {"other", 1, "text", "Gerät nicht gepaart"},
  };
  for (const auto& c : cases) {
    // With nothing paired in the fresh temporary directory, the last case gets past every input
    // check and stops at the pairing.
    auto outcome = rt::block_on(tuvra::unattended_submit_feedback(app, c.category, c.rating, c.body));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), c.error) << c.category << " " << c.rating;
  }
}

}  // namespace
