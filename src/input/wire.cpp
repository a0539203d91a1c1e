/*
 * Reads viewer and helper JSON into InputEvent and InputCommand and writes them back. Text first
 * goes through json::parse with a depth bound; then the "kind" or "command" tag picks a
 * per-variant reader. Each reader builds a Fields view over the object or array and pulls its
 * members in turn, returning the first error it meets. Writing builds an ordered object with the
 * tag first, using the same member names the readers look for, so written values read back.
 */
#include "input/wire.hpp"

#include <fmt/format.h>

#include <array>

namespace tuvra {

namespace {

// A message holds one flat event; the depth only bounds unknown members.
constexpr std::size_t kMaxDepth = 64;

// These lists are quoted in the error for an unknown tag or button name.
constexpr std::string_view kKinds = "`mouse-move`, `mouse-button`, `scroll`, `key`";
constexpr std::string_view kButtons = "`left`, `right`, `middle`";
constexpr std::string_view kCommands = "`apply`, `release-all`";

// Member names per variant in positional order: in array form element i is field i, so
// ["key","KeyA",null,true] reads code "KeyA", no key, and pressed true.
constexpr std::array<std::string_view, 3> kMoveFields = {"kind", "x", "y"};
constexpr std::array<std::string_view, 3> kButtonFields = {"kind", "button", "pressed"};
constexpr std::array<std::string_view, 3> kScrollFields = {"kind", "dx", "dy"};
constexpr std::array<std::string_view, 4> kKeyFields = {"kind", "code", "key", "pressed"};

std::string missing(std::string_view name) { return json::Fields::missing_field(name); }

// Like Fields::get, but fills error with the missing-field text when the member is absent; a
// present null is still returned.
const json::Json* require(const json::Fields& f, std::string_view name, std::string& error) {
  const json::Json* v = f.get(name);
  if (!v) error = missing(name);
  return v;
}

std::expected<Button, std::string> read_button(const json::Json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == "left") return Button::Left;
    if (s == "right") return Button::Right;
    if (s == "middle") return Button::Middle;
    return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", s, kButtons));
  }
  // Integers 0, 1 and 2 map to Left, Right and Middle, the same order the writer's table uses; a
  // negative or larger integer is rejected, and a float such as 1.0 falls through to the type
  // error.
  if (v.is_number_integer()) {
    // Positional encoders send the variant's index.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 2)
      return static_cast<Button>(v.get<std::uint64_t>());
    return std::unexpected(
        fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 3", v.dump()));
  }
  return std::unexpected(fmt::format("invalid type: {}, expected a button", json::kind_of(v)));
}

std::expected<json::Fields, std::string> fields_of(const json::Json& v,
                                                   std::span<const std::string_view> names) {
  // Events always accept array form; an array longer than the variant's field list is rejected by
  // Fields::of.
  return json::Fields::of(v, names, /*allow_array=*/true);
}

std::expected<InputEvent, std::string> read_move(const json::Json& v) {
  auto f = fields_of(v, kMoveFields);
  if (!f) return std::unexpected(f.error());
  // as_f64 also takes integers, so "x": 1 reads as 1.0.
  auto x = f->required("x", json::as_f64);
  if (!x) return std::unexpected(x.error());
  auto y = f->required("y", json::as_f64);
  if (!y) return std::unexpected(y.error());
  return InputEvent::MouseMove{*x, *y};
}

std::expected<InputEvent, std::string> read_mouse_button(const json::Json& v) {
  auto f = fields_of(v, kButtonFields);
  if (!f) return std::unexpected(f.error());
  std::string error;
  const json::Json* b = require(*f, "button", error);
  if (!b) return std::unexpected(error);
  auto button = read_button(*b);
  if (!button) return std::unexpected(button.error());
  auto pressed = f->required("pressed", json::as_bool);
  if (!pressed) return std::unexpected(pressed.error());
  return InputEvent::MouseButton{*button, *pressed};
}

std::expected<InputEvent, std::string> read_scroll(const json::Json& v) {
  auto f = fields_of(v, kScrollFields);
  if (!f) return std::unexpected(f.error());
  auto dx = f->required("dx", json::as_f64);
  if (!dx) return std::unexpected(dx.error());
  auto dy = f->required("dy", json::as_f64);
  if (!dy) return std::unexpected(dy.error());
  return InputEvent::Scroll{*dx, *dy};
}

std::expected<InputEvent, std::string> read_key(const json::Json& v) {
  auto f = fields_of(v, kKeyFields);
  if (!f) return std::unexpected(f.error());
  auto code = f->required("code", json::as_string);
  if (!code) return std::unexpected(code.error());
  std::optional<std::string> key;
  // An absent key and an explicit null both mean no key; any other non-string value fails the
  // whole event rather than being dropped.
  if (const json::Json* k = f->get("key"); k && !k->is_null()) {
    auto text = json::as_string(*k);
    if (!text) return std::unexpected(text.error().message());
    key = std::move(*text);
  }
  auto pressed = f->required("pressed", json::as_bool);
  if (!pressed) return std::unexpected(pressed.error());
  return InputEvent::Key{std::move(*code), std::move(key), *pressed};
}

}  // namespace

// An out-of-enum value gives "?".
std::string_view button_name(Button b) {
  switch (b) {
    case Button::Left:
      return "Left";
    case Button::Right:
      return "Right";
    case Button::Middle:
      return "Middle";
  }
  return "?";
}

std::expected<InputEvent, std::string> input_event_from_json(const json::Json& v) {
  // The tag comes from "kind" or from the first array element; the chosen reader then re-reads the
  // whole value, tag position included, through its field list.
  auto kind = json::tag_of(v, "kind", /*allow_array=*/true);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == "mouse-move") return read_move(v);
  if (*kind == "mouse-button") return read_mouse_button(v);
  if (*kind == "scroll") return read_scroll(v);
  if (*kind == "key") return read_key(v);
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", *kind, kKinds));
}

std::expected<InputEvent, std::string> parse_input_event(std::string_view text) {
  // Depth past kMaxDepth, duplicate members and trailing characters all fail here, before any
  // member is looked at.
  auto doc = json::parse(text, kMaxDepth);
  if (!doc) return std::unexpected(doc.error().message());
  return input_event_from_json(*doc);
}

std::expected<InputCommand, std::string> input_command_from_json(const json::Json& v) {
  // Commands accept only object form: this tag_of overload rejects arrays.
  auto tag = json::tag_of(v, "command");
  if (!tag) return std::unexpected(tag.error());
  // release-all needs nothing more; other members, even an "event", are ignored.
  if (*tag == "release-all") return InputCommand::release_all();
  if (*tag != "apply")
    return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", *tag, kCommands));
  // The event is found by name, so its position relative to "command" does not matter, and the
  // event itself may be in array form.
  auto it = v.find("event");
  if (it == v.end()) return std::unexpected(missing("event"));
  auto event = input_event_from_json(*it);
  if (!event) return std::unexpected(event.error());
  return InputCommand::apply(std::move(*event));
}

std::expected<InputCommand, std::string> parse_input_command(std::string_view text) {
  auto doc = json::parse(text, kMaxDepth);
  if (!doc) return std::unexpected(doc.error().message());
  return input_command_from_json(*doc);
}

json::OrderedJson to_json(const InputEvent& event) {
  json::OrderedJson out = json::OrderedJson::object();
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, InputEvent::MouseMove>) {
          out["kind"] = "mouse-move";
          out["x"] = e.x;
          out["y"] = e.y;
        } else if constexpr (std::is_same_v<T, InputEvent::MouseButton>) {
          // Indexed by the button's integer value, matching the indices read_button accepts.
          static constexpr std::string_view kWire[] = {"left", "right", "middle"};
          out["kind"] = "mouse-button";
          out["button"] = kWire[static_cast<int>(e.button)];
          out["pressed"] = e.pressed;
        } else if constexpr (std::is_same_v<T, InputEvent::Scroll>) {
          out["kind"] = "scroll";
          out["dx"] = e.dx;
          out["dy"] = e.dy;
        } else {
          out["kind"] = "key";
          out["code"] = e.code;
          // No key is written as an explicit null, which the reader treats the same as an absent
          // key.
          out["key"] = e.key ? json::OrderedJson(*e.key) : json::OrderedJson(nullptr);
          out["pressed"] = e.pressed;
        }
      },
      event.value);
  return out;
}

json::OrderedJson to_json(const InputCommand& command) {
  json::OrderedJson out = json::OrderedJson::object();
  if (const auto* apply = std::get_if<InputCommand::Apply>(&command.value)) {
    out["command"] = "apply";
    out["event"] = to_json(apply->event);
  } else {
    out["command"] = "release-all";
  }
  return out;
}

}  // namespace tuvra
