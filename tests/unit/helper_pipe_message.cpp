/*
 * Tests deserialize_pipe_message, which turns one line read from the helper's client pipe into a
 * PipeMessage or an error text. One test checks that whatever to_json writes reads back as the
 * same message. Another lists the looser forms that must still be accepted, and a third lists
 * lines that must each be refused. The last builds extreme bracket nesting that must be refused.
 * Results are compared through the `value` member of PipeMessage.
 */
#include <gtest/gtest.h>

#include <limits>

#include "helper/client_connection.hpp"

using tuvra::InputCommand;
using tuvra::InputEvent;
using tuvra::PipeMessage;
using tuvra::helper::deserialize_pipe_message;

namespace {

// The arguments go in the same order as the positional form ["init",x,y,w,h] used in the lenient
// cases below: the two offsets, then width and height.
PipeMessage init(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
  return PipeMessage{PipeMessage::Init{x, y, w, h}};
}
PipeMessage command(InputCommand c) { return PipeMessage{PipeMessage::Command{std::move(c)}}; }

TEST(HelperPipeMessage, ReadsEveryLineTheClientWrites) {
  // The second Init uses the int32 minimum and maximum and the uint32 maximum, so the parser must
  // accept the full range of each field. The key text holds a line feed and a quote, which the
  // JSON writer has to escape.
  const std::vector<PipeMessage> written = {
      init(-1920, 0, 1920, 1080),
      init(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(),
           std::numeric_limits<std::uint32_t>::max(), 0),
      command(InputCommand::release_all()),
      command(InputCommand::apply(InputEvent::MouseMove{0.25, 1.0})),
      command(InputCommand::apply(InputEvent::Key{"KeyA", "a\n\"", true})),
      command(InputCommand::apply(InputEvent::Key{"ShiftLeft", std::nullopt, false})),
  };
  for (const auto& message : written) {
    // dump() with no indent gives a single line, and the line feed inside the key text becomes an
    // escape rather than a raw byte.
    std::string line = tuvra::to_json(message).dump();
    auto read = deserialize_pipe_message(line);
    ASSERT_TRUE(read.has_value()) << line << ": " << read.error();
    EXPECT_TRUE(read->value == message.value) << line;
  }
}

TEST(HelperPipeMessage, AcceptsTheLenientForms) {
  struct Case {
    const char* line;
    PipeMessage expected;
  };
  // The lenient cases cover a trailing carriage return, whitespace around the object, keys in any
  // order, an unknown field holding nested values, the array form of a message, and the array form
  // of an event.
  const Case cases[] = {
      {"{\"type\":\"init\",\"x_offset\":1,\"y_offset\":2,\"width\":3,\"height\":4}\r", init(1, 2, 3, 4)},
      {" \t{\"height\":4,\"width\":3,\"type\":\"init\",\"y_offset\":2,\"x_offset\":1} ", init(1, 2, 3, 4)},
      {R"({"type":"init","x_offset":1,"y_offset":2,"width":3,"height":4,"dpi":{"x":[1,2]}})",
       init(1, 2, 3, 4)},
      {R"(["init",-5,6,7,8])", init(-5, 6, 7, 8)},
      {R"(["command",{"command":"release-all"}])", command(InputCommand::release_all())},
      {R"({"command":{"event":{"kind":"mouse-move","x":1,"y":0},"command":"apply"},"type":"command"})",
       command(InputCommand::apply(InputEvent::MouseMove{1.0, 0.0}))},
      {R"({"type":"command","command":{"command":"apply","event":["mouse-button","left",true]}})",
       command(InputCommand::apply(InputEvent::MouseButton{tuvra::Button::Left, true}))},
  };
  for (const auto& c : cases) {
    auto read = deserialize_pipe_message(c.line);
    ASSERT_TRUE(read.has_value()) << c.line << ": " << read.error();
    EXPECT_TRUE(read->value == c.expected.value) << c.line;
  }
}

TEST(HelperPipeMessage, RefusesEveryInvalidLine) {
  // Numbers one past the int32 maximum (2147483648) and the uint32 maximum (4294967296) must fail
  // rather than wrap. A "type" with different case, duplicated keys, and text after the object are
  // refused too.
  const char* lines[] = {
      "",
      "   ",
      "not json",
      R"({"type":"init","x_offset":1,"y_offset":2,"width":3,"height":4}{"type":"init"})",
      R"({"type":"init","x_offset":1,"y_offset":2,"width":3,"height":4} x)",
      R"({"type":"Init","x_offset":1,"y_offset":2,"width":3,"height":4})",
      R"({"type":"resize","x_offset":1,"y_offset":2,"width":3,"height":4})",
      R"({"x_offset":1,"y_offset":2,"width":3,"height":4})",
      R"({"type":"init","x_offset":1,"y_offset":2,"width":3})",
      R"({"type":"init","x_offset":1,"x_offset":1,"y_offset":2,"width":3,"height":4})",
      R"({"type":"init","type":"init","x_offset":1,"y_offset":2,"width":3,"height":4})",
      R"({"type":"init","x_offset":1.5,"y_offset":2,"width":3,"height":4})",
      R"({"type":"init","x_offset":"1","y_offset":2,"width":3,"height":4})",
      R"({"type":"init","x_offset":1,"y_offset":2,"width":-3,"height":4})",
      R"({"type":"init","x_offset":2147483648,"y_offset":2,"width":3,"height":4})",
      R"({"type":"init","x_offset":1,"y_offset":2,"width":4294967296,"height":4})",
      R"(["init",1,2,3])",
      R"(["init",1,2,3,4,5])",
      R"([])",
      R"({"type":"command"})",
      R"({"type":"command","command":{"command":"release-everything"}})",
      R"({"type":"command","command":{"command":"apply","event":{"kind":"mouse-move","x":"left","y":0}}})",
      R"({"type":7,"command":{"command":"release-all"}})",
      R"("init")",
  };
  for (const char* line : lines) {
    auto read = deserialize_pipe_message(line);
    EXPECT_FALSE(read.has_value()) << "accepted: " << line;
  }
}

TEST(HelperPipeMessage, DeepNestingIsRefusedWithoutHarm) {
  // The 100000 brackets sit under a key the parser does not use. The test only checks that no
  // message comes back, and a crash here would fail the whole run.
  std::string deep = R"({"type":"command","x":)" + std::string(100000, '[') + std::string(100000, ']') +
                     R"(,"command":{"command":"release-all"}})";
  EXPECT_FALSE(deserialize_pipe_message(deep).has_value());
}

}  // namespace
