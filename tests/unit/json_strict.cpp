/*
 * Checks the strict JSON parser and its typed readers. parse must refuse duplicate members at any
 * depth, text after the value, syntax errors, an out-of-range number and nesting past a depth
 * limit. Its errors name a byte offset without echoing the input. The as_* readers tell integers
 * from floats and range-check them, tag_of finds a string tag in any position, Fields reads named
 * fields from an object or a positional array, and valid_utf8 accepts only shortest-form
 * encodings.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/strict.hpp"
#include "json/utf8.hpp"

using tuvra::json::ErrorKind;
using tuvra::json::parse;

namespace {

// Builds depth opening brackets and then as many closing ones, so nested(3) is [[[]]] with a
// nesting depth of 3.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(StrictJson, RefusesWhatTheDomParserWouldTake) {
  struct Case {
    std::string text;
    ErrorKind kind;
  } cases[] = {
      {R"({"a":1,"a":2})", ErrorKind::DuplicateMember},
      {R"({"o":{"x":true,"y":1,"x":false}})", ErrorKind::DuplicateMember},
      {R"({"a":1} x)", ErrorKind::TrailingCharacters},
      {R"({"a":1}{"a":1})", ErrorKind::TrailingCharacters},
      {"", ErrorKind::Syntax},
      {"{", ErrorKind::Syntax},
      {"[1,]", ErrorKind::Syntax},
      {"1e400", ErrorKind::Syntax},
      {nested(129), ErrorKind::TooDeep},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << "accepted: " << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text << " -> " << r.error().message();
  }
}

TEST(StrictJson, AcceptsDepthAtTheLimitAndTrailingWhiteSpace) {
  EXPECT_TRUE(parse(nested(128)));
  // The second argument lowers the limit: 128 levels then fail and 127 pass, so a depth equal to
  // the limit is allowed.
  EXPECT_FALSE(parse(nested(128), 127));
  EXPECT_TRUE(parse(nested(127), 127));
  auto r = parse(" {\"a\":[1,{\"b\":null}]} \n\t\r ");
  ASSERT_TRUE(r);
  // Trailing spaces, tabs and line ends are all allowed, and the nested null compares equal to
  // nullptr.
  EXPECT_EQ((*r)["a"][1]["b"], nullptr);
}

TEST(StrictJson, ErrorsNameOffsetButNeverTheInput) {
  // The error must leave out both the member name and its value, giving only a kind and a byte
  // offset.
  auto r = parse(R"({"password":"hunter2","password":"x"})");
  ASSERT_FALSE(r);
  auto text = r.error().message();
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("password"), std::string::npos);
  EXPECT_NE(text.find("duplicate member at byte"), std::string::npos) << text;
  auto bad = parse(R"({"secret":"abc" oops})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().find("oops"), std::string::npos);
  // The stray word begins at byte 16, so requiring more than 10 checks that the offset points past
  // the valid member rather than at the start of the text.
  EXPECT_GT(bad.error().offset, 10u);
}

TEST(StrictJson, IntegersAreToldFromFloatsAndRangeChecked) {
  using namespace tuvra::json;
  // Each text here parses, so the result is dereferenced directly.
  auto v = [](const char* text) { return *parse(text); };
  // u64 maximum and one more, which only fits a float.
  EXPECT_EQ(as_u64(v("18446744073709551615")).value(), 18446744073709551615ull);
  // Because that value is stored as a float, reading it as u64 fails on type rather than on range.
  EXPECT_EQ(as_u64(v("18446744073709551616")).error().found, "floating point");
  EXPECT_EQ(as_u32(v("4294967295")).value(), 4294967295u);
  EXPECT_EQ(as_u32(v("4294967296")).error().kind, ValueError::OutOfRange);
  EXPECT_EQ(as_u16(v("65535")).value(), 65535);
  EXPECT_EQ(as_u16(v("65536")).error().kind, ValueError::OutOfRange);
  // A negative integer given to an unsigned reader is a range error, not a type error.
  EXPECT_EQ(as_u32(v("-1")).error().kind, ValueError::OutOfRange);
  EXPECT_EQ(as_i32(v("-2147483648")).value(), INT32_MIN);
  EXPECT_EQ(as_i32(v("2147483648")).error().kind, ValueError::OutOfRange);
  EXPECT_EQ(as_i32(v("-2147483649")).error().kind, ValueError::OutOfRange);
  // A float such as 1.0 or 1e2 is never read as an integer, even when its value is whole.
  EXPECT_EQ(as_u32(v("1.0")).error().message(), "invalid type: floating point, expected u32");
  EXPECT_EQ(as_u32(v("1e2")).error().found, "floating point");
  EXPECT_EQ(as_u32(v("\"7\"")).error().message(), "invalid type: string, expected u32");
  EXPECT_DOUBLE_EQ(as_f64(v("3")).value(), 3.0);
  EXPECT_DOUBLE_EQ(as_f64(v("-0.5")).value(), -0.5);
  // The number 1 is not accepted as true.
  EXPECT_EQ(as_bool(v("1")).error().message(), "invalid type: integer, expected a boolean");
}

TEST(StrictJson, TagInAnyPositionAndArrayForm) {
  using namespace tuvra::json;
  // The tag need not come first. A missing tag or a non-string tag gives no value.
  EXPECT_EQ(tag_of(*parse(R"({"x":1,"type":"ping"})"), "type").value(), "ping");
  EXPECT_FALSE(tag_of(*parse(R"({"x":1})"), "type"));
  EXPECT_FALSE(tag_of(*parse(R"({"type":3})"), "type"));

  static constexpr std::string_view kNames[] = {"x", "y"};
  auto as_object = *parse(R"({"y":2,"x":1})");
  auto as_array = *parse("[1,2]");
  auto short_array = *parse("[1]");
  for (const auto* doc : {&as_object, &as_array}) {
    // With the third argument true, Fields reads an object by name or an array by position against
    // kNames.
    auto f = Fields::of(*doc, kNames, true);
    ASSERT_TRUE(f);
    EXPECT_EQ(*f->get("x"), 1);
    EXPECT_EQ(*f->get("y"), 2);
  }
  // A short array leaves the later names absent, and get returns null for them.
  EXPECT_EQ(Fields::of(short_array, kNames, true)->get("y"), nullptr);
  // With the flag false the array form is refused. An array longer than the name list is refused
  // even with the flag true.
  EXPECT_FALSE(Fields::of(as_array, kNames, false));
  EXPECT_FALSE(Fields::of(*parse("[1,2,3]"), kNames, true));
}

TEST(Utf8, ValidatesShortestFormsOnly) {
  using tuvra::json::valid_utf8;
  // Characters of one to four bytes pass, and each rejected sequence is marked with its fault.
  EXPECT_TRUE(valid_utf8("ağ€😀"));
  EXPECT_FALSE(valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(valid_utf8("\xE2\x82"));          // truncated
  EXPECT_FALSE(valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
}

}  // namespace
