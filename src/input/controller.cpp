#include "input/controller.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "input/pipe_client.hpp"
#include "log/debug_log.hpp"
#include "platform/x11_input.hpp"

namespace tuvra {

namespace {

constexpr std::string_view kHelperDisabled = "yardımcı devre dışı";
constexpr std::string_view kHelperLinkLost = "[input] yardımcı bağlantısı kesildi: ";
constexpr std::string_view kUnknownKey = "unknown key: ";

constexpr std::string_view kShiftCodes[] = {"ShiftLeft", "ShiftRight"};
constexpr std::string_view kAltGrCodes[] = {"ControlLeft", "ControlRight", "AltLeft", "AltRight"};
constexpr std::string_view kCommandModifiers[] = {"ControlLeft", "ControlRight", "AltLeft",
                                                  "AltRight",    "MetaLeft",     "MetaRight"};

constexpr int kNotch = 120;
constexpr double kMaxNotches = 100;

std::mutex defaults_mutex;
InputControllerDefaults& defaults() {
  static InputControllerDefaults d;
  return d;
}

// One axis of a pointer move: the fraction clamped to the monitor, never past
// its last pixel, then moved by the monitor's offset.
std::int32_t to_pixel(double fraction, std::uint32_t size, std::int32_t offset) {
  double f = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
  double last = size == 0 ? 0.0 : static_cast<double>(size) - 1.0;
  auto pixel = static_cast<std::int64_t>(std::trunc(std::min(f * static_cast<double>(size), last)));
  std::int64_t sum = pixel + offset;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// Whole notches of one wheel axis; remainders are dropped, not carried.
std::int32_t to_notches(double units) {
  double n = std::trunc(units / kNotch);
  if (std::isnan(n)) return 0;
  return static_cast<std::int32_t>(std::clamp(n, -kMaxNotches, kMaxNotches));
}

// Printable: at least U+0021 and outside DEL and the C1 controls.
bool typed_as_text(char32_t c) { return c >= 0x21 && !(c >= 0x7F && c <= 0x9F); }

bool is_ascii_alnum(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
}

}  // namespace

void set_input_controller_defaults(InputControllerDefaults d) {
  std::lock_guard lock(defaults_mutex);
  defaults() = std::move(d);
}

std::string HeldInput::display() const {
  if (const auto* b = std::get_if<Button>(&what)) return "Button(" + std::string(button_name(*b)) + ")";
  return "Key(" + key_display_name(std::get<ComponentKey>(what)) + ")";
}

// ---- construction ----

InputController::InputController(std::unique_ptr<InputEngine> engine, ScreenRect rect, bool helper_enabled,
                                 HelperLinkConfig helper)
    : engine_(std::move(engine)), rect_(rect), helper_enabled_(helper_enabled), helper_(std::move(helper)) {}

std::shared_ptr<InputController> InputController::with_engine(std::unique_ptr<InputEngine> engine,
                                                              ScreenRect rect, bool helper_enabled,
                                                              HelperLinkConfig helper) {
  std::shared_ptr<InputController> controller(
      new InputController(std::move(engine), rect, helper_enabled, std::move(helper)));
  if (helper_enabled) (void)controller->connect_helper();
  return controller;
}

std::expected<std::shared_ptr<InputController>, std::string> InputController::create(std::int32_t x_offset,
                                                                                     std::int32_t y_offset,
                                                                                     std::uint32_t width,
                                                                                     std::uint32_t height,
                                                                                     bool helper_enabled) {
  InputControllerDefaults d;
  {
    std::lock_guard lock(defaults_mutex);
    d = defaults();
  }
  auto engine = d.engine_factory ? d.engine_factory() : platform::open_x11_input_engine();
  if (!engine) return std::unexpected(engine.error());
  return with_engine(std::move(*engine), ScreenRect{x_offset, y_offset, width, height}, helper_enabled,
                     std::move(d.helper));
}

std::expected<std::shared_ptr<InputController>, std::string> InputController::new_with_helper(
    std::int32_t x_offset, std::int32_t y_offset, std::uint32_t width, std::uint32_t height) {
  return create(x_offset, y_offset, width, height, true);
}

std::expected<std::shared_ptr<InputController>, std::string> InputController::new_local(
    std::int32_t x_offset, std::int32_t y_offset, std::uint32_t width, std::uint32_t height) {
  return create(x_offset, y_offset, width, height, false);
}

InputControllerFactory input_controller_with_helper() { return &InputController::new_with_helper; }

InputController::~InputController() {
  std::lock_guard lock(op_mutex_);
  release_all();
  engine_.reset();
  pipe_.reset();
}

// ---- commands, pause, release ----

std::expected<void, std::string> InputController::apply(const InputCommand& command) {
  std::lock_guard lock(op_mutex_);
  const auto* apply = std::get_if<InputCommand::Apply>(&command.value);
  if (apply && paused_) return {};
  if (forward_to_helper(command)) return {};
  if (!apply) {
    release_all();
    return {};
  }
  return apply_local(apply->event);
}

void InputController::release_everything_locally() {
  altgr_ = false;
  text_codes_.clear();
  suspended_.clear();
  std::vector<HeldInput> list;
  for (Button b : held_buttons_) list.push_back({b});
  for (const auto& [code, key] : held_keys_) list.push_back({key});
  held_buttons_.clear();
  held_keys_.clear();
  release_held(list);
  if (engine_) engine_->restore_keymap();
}

void InputController::release_all() {
  std::lock_guard lock(op_mutex_);
  release_everything_locally();
  (void)forward_to_helper(InputCommand::release_all());
}

bool InputController::toggle_pause() {
  std::lock_guard lock(op_mutex_);
  const bool paused = !paused_.load();
  set_paused(paused);
  return paused;
}

void InputController::set_paused(bool paused) {
  // Set before the lock: an apply running now finishes its command, and the
  // next one sees the pause.
  if (paused_.exchange(paused) == paused || !paused) return;
  std::lock_guard lock(op_mutex_);
  release_all();
}

void InputController::release_held(const std::vector<HeldInput>& list) {
  std::lock_guard lock(op_mutex_);
  for (const auto& entry : list) {
    InjectResult result;
    if (const auto* b = std::get_if<Button>(&entry.what)) {
      result = engine_->button(*b, false);
    } else {
      result = engine_->key(std::get<ComponentKey>(entry.what), false);
    }
    if (!result) debug_log("[input] release of " + entry.display() + " failed: " + result.error());
  }
}

// ---- helper link ----

std::expected<void, std::string> InputController::connect_helper() {
  std::lock_guard lock(op_mutex_);
  if (!helper_enabled_) return std::unexpected(std::string(kHelperDisabled));
  auto fd = platform::connect_helper_socket(helper_.socket_path);
  if (!fd) return std::unexpected(fd.error());
  if (auto written = write_pipe_message(fd->get(), PipeMessage{rect_}, helper_.write_limit); !written) {
    return std::unexpected(written.error());
  }
  pipe_ = std::move(*fd);
  return {};
}

bool InputController::forward_to_helper(const InputCommand& command) {
  std::lock_guard lock(op_mutex_);
  if (!pipe_ && !connect_helper()) return false;
  auto written =
      write_pipe_message(pipe_.get(), PipeMessage{PipeMessage::Command{command}}, helper_.write_limit);
  if (written) return true;
  debug_log(std::string(kHelperLinkLost) + written.error());
  pipe_.reset();
  return false;
}

// ---- local injection ----

std::expected<void, std::string> InputController::apply_local(const InputEvent& event) {
  std::lock_guard lock(op_mutex_);
  if (paused_) return {};
  if (const auto* move = std::get_if<InputEvent::MouseMove>(&event.value)) {
    return engine_->move_to(to_pixel(move->x, rect_.width, rect_.x_offset),
                            to_pixel(move->y, rect_.height, rect_.y_offset));
  }
  if (const auto* click = std::get_if<InputEvent::MouseButton>(&event.value)) {
    if (click->pressed) {
      if (auto restored = restore_suspended_modifiers(); !restored) return restored;
    }
    if (auto done = engine_->button(click->button, click->pressed); !done) return done;
    if (click->pressed) {
      held_buttons_.insert(click->button);
    } else {
      held_buttons_.erase(click->button);
    }
    return {};
  }
  if (const auto* scroll = std::get_if<InputEvent::Scroll>(&event.value)) {
    if (auto restored = restore_suspended_modifiers(); !restored) return restored;
    if (auto n = to_notches(scroll->dy); n != 0) {
      if (auto done = engine_->wheel(WheelAxis::Vertical, n); !done) return done;
    }
    if (auto n = to_notches(scroll->dx); n != 0) {
      if (auto done = engine_->wheel(WheelAxis::Horizontal, n); !done) return done;
    }
    return {};
  }
  return apply_key(std::get<InputEvent::Key>(event.value));
}

std::expected<void, std::string> InputController::apply_key(const InputEvent::Key& event) {
  if (event.code == "AltRight") {
    // The right Alt key itself is never pressed: its characters arrive as text.
    altgr_ = event.pressed;
    if (event.pressed) {
      if (auto it = held_keys_.find("ControlLeft"); it != held_keys_.end()) {
        ComponentKey key = it->second;
        held_keys_.erase(it);
        return engine_->key(key, false);
      }
    }
    return {};
  }
  if (event.code == "ControlLeft" && altgr_) {
    // A viewer on a layout with AltGr sends a left Control with every right
    // Alt; it is ignored. Its key-up still lets go of a Control that is
    // held or suspended here, so Control cannot stay down until release-all.
    if (event.pressed || (!held_keys_.contains(event.code) && !suspended_.contains(event.code))) return {};
    return release_key(event);
  }
  if (!event.pressed) return release_key(event);
  if (event.key) {
    if (auto c = single_code_point(*event.key); c && typed_as_text(*c)) {
      bool altgr_mode = altgr_ || is_altgr_chord(*c);
      if (altgr_mode || !command_modifier_held()) return type_text(event, *c);
      // A command modifier without AltGr: a shortcut, pressed as a key.
    }
  }
  return press_key(event);
}

std::expected<void, std::string> InputController::type_text(const InputEvent::Key& event, char32_t c) {
  std::vector<std::string_view> codes(std::begin(kShiftCodes), std::end(kShiftCodes));
  if (altgr_ || is_altgr_chord(c)) codes.insert(codes.end(), std::begin(kAltGrCodes), std::end(kAltGrCodes));
  for (const auto& key : suspend_modifiers(codes)) {
    if (auto done = engine_->key(key, false); !done) return done;
  }
  if (auto done = engine_->text(utf8_encode(c)); !done) return done;
  text_codes_.insert(event.code);
  return {};
}

std::expected<void, std::string> InputController::press_key(const InputEvent::Key& event) {
  if (auto restored = restore_suspended_modifiers(); !restored) return restored;
  auto key = resolve_press_key(event.code, event.key);
  if (!key) return std::unexpected(std::string(kUnknownKey) + event.code);
  if (auto done = engine_->key(*key, true); !done) return done;
  held_keys_.insert_or_assign(event.code, *key);
  return {};
}

std::expected<void, std::string> InputController::release_key(const InputEvent::Key& event) {
  if (auto it = text_codes_.find(event.code); it != text_codes_.end()) {
    text_codes_.erase(it);
    return {};
  }
  if (auto it = suspended_.find(event.code); it != suspended_.end()) {
    suspended_.erase(it);
    return {};
  }
  std::optional<ComponentKey> recorded;
  if (auto it = held_keys_.find(event.code); it != held_keys_.end()) {
    recorded = it->second;
    held_keys_.erase(it);
  }
  auto key = resolve_release_key(recorded, event.code, event.key);
  if (!key) return std::unexpected(std::string(kUnknownKey) + event.code);
  return engine_->key(*key, false);
}

// ---- modifiers ----

bool InputController::modifier_down(std::string_view code) const {
  return held_keys_.contains(code) || suspended_.contains(code);
}

bool InputController::is_altgr_chord(char32_t c) const {
  bool control = modifier_down("ControlLeft") || modifier_down("ControlRight");
  bool alt = modifier_down("AltLeft") || modifier_down("AltRight");
  bool meta = modifier_down("MetaLeft") || modifier_down("MetaRight");
  return control && alt && !meta && !is_ascii_alnum(c);
}

bool InputController::command_modifier_held() const {
  return std::any_of(std::begin(kCommandModifiers), std::end(kCommandModifiers),
                     [&](std::string_view code) { return modifier_down(code); });
}

std::vector<ComponentKey> InputController::suspend_modifiers(const std::vector<std::string_view>& codes) {
  std::vector<ComponentKey> moved;
  for (std::string_view code : codes) {
    auto it = held_keys_.find(code);
    if (it == held_keys_.end()) continue;
    moved.push_back(it->second);
    suspended_.insert_or_assign(it->first, it->second);
    held_keys_.erase(it);
  }
  return moved;
}

std::expected<void, std::string> InputController::restore_suspended_modifiers() {
  auto entries = std::move(suspended_);
  suspended_.clear();
  for (const auto& [code, key] : entries) held_keys_.insert_or_assign(code, key);
  for (const auto& [code, key] : entries) {
    if (auto done = engine_->key(key, true); !done) return done;
  }
  return {};
}

}  // namespace tuvra
