// The input wire types: one InputEvent per message of the "input" data
// channel, and the InputCommand that travels through the input queue and, as
// JSON, inside the helper's command lines.
//
// Reading is lenient where viewers differ (member order, unknown members, an
// absent or null "key", integers for coordinates, array form) and strict
// everywhere else; a rejected message is dropped whole by the caller.
// Writing is compact with the tag first.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "json/strict.hpp"
#include "platform/input_engine.hpp"

namespace tuvra {

using platform::Button;

// "Left", "Right", "Middle", as log lines show it.
std::string_view button_name(Button b);

struct InputEvent {
  struct MouseMove {
    double x = 0;  // fraction of the monitor's width, 0 = left edge
    double y = 0;
    bool operator==(const MouseMove&) const = default;
  };
  struct MouseButton {
    Button button = Button::Left;
    bool pressed = false;
    bool operator==(const MouseButton&) const = default;
  };
  struct Scroll {
    double dx = 0;  // wheel units, 120 per notch; positive = right / down
    double dy = 0;
    bool operator==(const Scroll&) const = default;
  };
  struct Key {
    std::string code;                // physical key, e.g. "KeyA"
    std::optional<std::string> key;  // produced text or key name on the technician's layout
    bool pressed = false;
    bool operator==(const Key&) const = default;
  };

  std::variant<MouseMove, MouseButton, Scroll, Key> value;

  template <class T>
  requires(std::is_same_v<T, MouseMove> || std::is_same_v<T, MouseButton> || std::is_same_v<T, Scroll> ||
           std::is_same_v<T, Key>) InputEvent(T v)
      : value(std::move(v)) {}
  bool operator==(const InputEvent&) const = default;
};

struct InputCommand {
  struct Apply {
    InputEvent event;
    bool operator==(const Apply&) const = default;
  };
  struct ReleaseAll {
    bool operator==(const ReleaseAll&) const = default;
  };

  std::variant<Apply, ReleaseAll> value;

  static InputCommand apply(InputEvent event) { return InputCommand{Apply{std::move(event)}}; }
  static InputCommand release_all() { return InputCommand{ReleaseAll{}}; }
  bool is_release_all() const { return std::holds_alternative<ReleaseAll>(value); }
  bool operator==(const InputCommand&) const = default;
};

// One data-channel message: exactly one event, white space around it allowed.
std::expected<InputEvent, std::string> parse_input_event(std::string_view text);
std::expected<InputEvent, std::string> input_event_from_json(const json::Json& v);

// The helper's reading of a command ("command" and "event" in either order).
std::expected<InputCommand, std::string> parse_input_command(std::string_view text);
std::expected<InputCommand, std::string> input_command_from_json(const json::Json& v);

json::OrderedJson to_json(const InputEvent& event);
json::OrderedJson to_json(const InputCommand& command);

}  // namespace tuvra
