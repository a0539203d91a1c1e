/*
 * Checks the JSON wire format of input events and commands. parse_input_event must accept members
 * in any order, integer coordinates, exponent numbers, button names or variant indexes, the
 * positional array form, an absent or null key, and extra members that it skips. Rejected texts
 * must give an error that names the fault. to_json must write commands and pipe messages compactly
 * with the tag member first, and every written command must read back equal through
 * parse_input_command.
 */
#include <gtest/gtest.h>

#include "input/pipe_client.hpp"
#include "input/wire.hpp"

using tuvra::Button;
using tuvra::InputCommand;
using tuvra::InputEvent;

namespace {

// One accepted wire text together with the event it must decode to.
struct Accepted {
  const char* text;
  InputEvent expected;
};

TEST(InputWire, ReaderAcceptsEveryAllowedForm) {
  // Exponent numbers such as -2.5e-1 and 15E+1 must read as -0.25 and 150.0. The button index 1
  // reads as Right, while 3 and -1 are rejected in the next test.
  const Accepted cases[] = {
      {R"({"kind":"mouse-move","x":0.25,"y":0.75})", InputEvent::MouseMove{0.25, 0.75}},
      // Members in any order; an integer coordinate reads as a float.
      {R"({"x":0.5,"kind":"mouse-move","y":1})", InputEvent::MouseMove{0.5, 1.0}},
      {R"({"kind":"mouse-move","x":-2.5e-1,"y":15E+1})", InputEvent::MouseMove{-0.25, 150.0}},
      {R"({"kind":"mouse-button","button":"middle","pressed":false})",
       InputEvent::MouseButton{Button::Middle, false}},
      // Variant index for the button.
      {R"({"kind":"mouse-button","button":1,"pressed":true})", InputEvent::MouseButton{Button::Right, true}},
      {R"({"kind":"scroll","dx":-120,"dy":240.5})", InputEvent::Scroll{-120.0, 240.5}},
      {R"({"kind":"key","code":"KeyA","key":"a","pressed":true})", InputEvent::Key{"KeyA", "a", true}},
      // Missing and null "key" both read as absent; extra members are skipped.
      {R"({"kind":"key","code":"KeyA","pressed":false})", InputEvent::Key{"KeyA", std::nullopt, false}},
      {R"({"kind":"key","code":"KeyA","key":null,"pressed":false,"repeat":true,"timeStamp":{"a":[1]}})",
       InputEvent::Key{"KeyA", std::nullopt, false}},
      // Any code string; white space and a trailing line feed around the object.
      {" \t\r\n{\"kind\":\"key\",\"code\":\"Unknown\\u00e7\",\"key\":\"\xc3\xbc\",\"pressed\":true}\n",
       InputEvent::Key{"Unknown\xc3\xa7", "\xc3\xbc", true}},
      // Array form: the kind, then the fields in declaration order.
      {R"(["mouse-move",0.1,0.2])", InputEvent::MouseMove{0.1, 0.2}},
      {R"(["key","Enter",null,true])", InputEvent::Key{"Enter", std::nullopt, true}},
      {R"(["mouse-button","left",true])", InputEvent::MouseButton{Button::Left, true}},
  };
  for (const auto& c : cases) {
    auto event = tuvra::parse_input_event(c.text);
    // The reader's error text goes into the failure message, so a wrongly rejected row shows why.
    ASSERT_TRUE(event.has_value()) << c.text << " was rejected: " << event.error();
    // Events are compared whole, so a wrong field anywhere in the decoded event fails the row.
    EXPECT_EQ(*event, c.expected) << c.text;
  }
}

TEST(InputWire, ReaderRejectsWithATextThatNamesTheFault) {
  struct Rejected {
    const char* text;
    const char* error_part;
  };
  // The kind is case-sensitive, so Mouse-Move is unknown. Types are strict: a string for a float,
  // and an integer for a boolean or for the optional key, are refused. A repeated member, a second
  // object or other trailing text is refused, and an array with one extra element has an invalid
  // length. The last two rows only require that the text is rejected.
  const Rejected cases[] = {
      {R"({"x":0.5,"y":0.5})", "missing field `kind`"},
      {R"({"kind":"wheel","dx":1,"dy":2})", "unknown variant `wheel`"},
      {R"({"kind":"Mouse-Move","x":1,"y":2})", "unknown variant `Mouse-Move`"},
      {R"({"kind":"mouse-button","button":"back","pressed":true})", "unknown variant `back`"},
      {R"({"kind":"mouse-button","button":3,"pressed":true})", "variant index"},
      {R"({"kind":"mouse-button","button":-1,"pressed":true})", "variant index"},
      {R"({"kind":"mouse-move","x":0.5})", "missing field `y`"},
      {R"({"kind":"key","code":"KeyA","key":"a"})", "missing field `pressed`"},
      {R"({"kind":"mouse-move","x":"0.5","y":1})", "invalid type: string"},
      {R"({"kind":"key","code":"KeyA","pressed":1})", "invalid type: integer"},
      {R"({"kind":"key","code":"KeyA","key":7,"pressed":true})", "invalid type: integer"},
      {R"({"kind":"mouse-move","x":1,"x":2,"y":3})", "duplicate"},
      {R"({"kind":"mouse-move","x":1,"y":2}{"kind":"mouse-move","x":1,"y":2})", "trailing"},
      {R"({"kind":"mouse-move","x":1,"y":2} x)", "trailing"},
      {R"(["mouse-move",0.1])", "missing field `y`"},
      {R"(["mouse-move",0.1,0.2,0.3])", "invalid length"},
      {"not json", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto event = tuvra::parse_input_event(c.text);
    ASSERT_FALSE(event.has_value()) << c.text << " was accepted";
    // Comparing find against npos makes this a substring check, so the wording around the fragment
    // may differ.
    EXPECT_NE(event.error().find(c.error_part), std::string::npos)
        << c.text << ": expected an error containing \"" << c.error_part << "\", got \"" << event.error()
        << "\"";
  }
}

TEST(InputWire, WriterPutsTagsFirstAndRoundTrips) {
  struct Written {
    InputCommand command;
    const char* json;
  };
  // The expected texts fix member order: command before event, and kind before the event's fields.
  // They also fix number printing: 1.0 keeps its decimal point, -0.30000000000000004 keeps every
  // digit, and 1e300 prints as 1e+300. The last row checks that the line feed and quote in a key
  // text are escaped.
  const Written cases[] = {
      {InputCommand::release_all(), R"({"command":"release-all"})"},
      {InputCommand::apply(InputEvent::MouseButton{Button::Left, true}),
       R"({"command":"apply","event":{"kind":"mouse-button","button":"left","pressed":true}})"},
      {InputCommand::apply(InputEvent::MouseMove{0.1, 1.0}),
       R"({"command":"apply","event":{"kind":"mouse-move","x":0.1,"y":1.0}})"},
      {InputCommand::apply(InputEvent::Scroll{-0.30000000000000004, 1e300}),
       R"({"command":"apply","event":{"kind":"scroll","dx":-0.30000000000000004,"dy":1e+300}})"},
      {InputCommand::apply(InputEvent::Key{"Digit1", std::nullopt, false}),
       R"({"command":"apply","event":{"kind":"key","code":"Digit1","key":null,"pressed":false}})"},
      {InputCommand::apply(InputEvent::Key{"Enter", "line\nbreak\"", true}),
       R"({"command":"apply","event":{"kind":"key","code":"Enter","key":"line\nbreak\"","pressed":true}})"},
  };
  for (const auto& c : cases) {
    // The text is compared byte for byte, so member order and spacing both matter.
    EXPECT_EQ(tuvra::to_json(c.command).dump(), c.json);
    // Reading the expected text back and comparing it with the original command checks that the
    // reader and the writer agree.
    auto back = tuvra::parse_input_command(c.json);
    ASSERT_TRUE(back.has_value()) << c.json << ": " << back.error();
    EXPECT_EQ(*back, c.command) << c.json;
  }
}

TEST(InputWire, CommandReaderTakesMembersInEitherOrder) {
  // The command object has event before command, and the event's members come in reverse order.
  auto apply = tuvra::parse_input_command(R"({"event":{"y":0,"x":1,"kind":"mouse-move"},"command":"apply"})");
  ASSERT_TRUE(apply.has_value()) << apply.error();
  EXPECT_EQ(*apply, InputCommand::apply(InputEvent::MouseMove{1.0, 0.0}));

  auto missing_event = tuvra::parse_input_command(R"({"command":"apply"})");
  ASSERT_FALSE(missing_event.has_value());
  // A missing event on an apply command must give exactly this error text, not just a fragment of
  // it.
  EXPECT_EQ(missing_event.error(), "missing field `event`");
  // The command tag is case-sensitive, like the event kind.
  EXPECT_FALSE(tuvra::parse_input_command(R"({"command":"Release-All"})").has_value());
}

TEST(InputWire, PipeLinesAreCompactWithTheTypeFirst) {
  // A pipe message puts its own type tag first and writes a negative x offset as a signed integer.
  // A command message nests the command object whole under command.
  EXPECT_EQ(tuvra::to_json(tuvra::PipeMessage{tuvra::PipeMessage::Init{-1920, 0, 1920, 1080}}).dump(),
            R"({"type":"init","x_offset":-1920,"y_offset":0,"width":1920,"height":1080})");
  EXPECT_EQ(
      tuvra::to_json(tuvra::PipeMessage{tuvra::PipeMessage::Command{InputCommand::release_all()}}).dump(),
      R"({"type":"command","command":{"command":"release-all"}})");
}

}  // namespace
