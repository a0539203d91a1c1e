#include "platform/x11_input.hpp"

#include <fmt/format.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>
// xkb.h names a struct member like the C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "json/utf8.hpp"
#include "platform/x11_connection.hpp"
#include "platform/x11_keymap.hpp"
#include "text/unicode.hpp"

namespace tuvra::platform {

namespace {

using x11::KeymapPtr;
using x11::StatePtr;

constexpr std::string_view kNoXTest = "the X server has no XTEST extension";
constexpr std::string_view kNoKeyFor = "no key for {}";
constexpr std::string_view kNoSpareKeycode = "no spare keycode to type U+{:04X}";

// Keysyms tried for a named key, best first.
std::vector<xkb_keysym_t> keysyms_of(NamedKey key) {
  switch (key) {
    case NamedKey::Alt:
      return {XKB_KEY_Alt_L, XKB_KEY_Alt_R, XKB_KEY_Meta_L};
    case NamedKey::Backspace:
      return {XKB_KEY_BackSpace};
    case NamedKey::CapsLock:
      return {XKB_KEY_Caps_Lock};
    case NamedKey::Control:
      return {XKB_KEY_Control_L, XKB_KEY_Control_R};
    case NamedKey::Delete:
      return {XKB_KEY_Delete};
    case NamedKey::DownArrow:
      return {XKB_KEY_Down};
    case NamedKey::End:
      return {XKB_KEY_End};
    case NamedKey::Escape:
      return {XKB_KEY_Escape};
    case NamedKey::Home:
      return {XKB_KEY_Home};
    case NamedKey::Insert:
      return {XKB_KEY_Insert};
    case NamedKey::LeftArrow:
      return {XKB_KEY_Left};
    case NamedKey::Meta:
      return {XKB_KEY_Super_L, XKB_KEY_Super_R};
    case NamedKey::PageDown:
      return {XKB_KEY_Next};
    case NamedKey::PageUp:
      return {XKB_KEY_Prior};
    case NamedKey::Return:
      return {XKB_KEY_Return};
    case NamedKey::RightArrow:
      return {XKB_KEY_Right};
    case NamedKey::Shift:
      return {XKB_KEY_Shift_L, XKB_KEY_Shift_R};
    case NamedKey::Space:
      return {XKB_KEY_space};
    case NamedKey::Tab:
      return {XKB_KEY_Tab};
    case NamedKey::UpArrow:
      return {XKB_KEY_Up};
    default:  // F1 ... F12
      return {
          static_cast<xkb_keysym_t>(XKB_KEY_F1 + (static_cast<int>(key) - static_cast<int>(NamedKey::F1)))};
  }
}

// The character a key should produce; a line feed is the Return key.
char32_t wanted_char(char32_t c) { return c == U'\n' ? U'\r' : c; }

struct ServerState {
  xkb_mod_mask_t base_mods = 0;
  xkb_mod_mask_t latched_mods = 0;
  xkb_mod_mask_t locked_mods = 0;
  xkb_layout_index_t base_group = 0;
  xkb_layout_index_t latched_group = 0;
  xkb_layout_index_t locked_group = 0;
};

class X11InputEngine final : public InputEngine {
 public:
  static std::expected<std::unique_ptr<InputEngine>, std::string> open() {
    auto conn = x11::Connection::open();
    if (!conn) return std::unexpected(conn.error());
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data((*conn)->get(), &xcb_test_id);
    if (!xtest || !xtest->present) return std::unexpected(std::string(kNoXTest));
    auto xkb = x11::setup_xkb(**conn);
    if (!xkb) return std::unexpected(xkb.error());
    // Layout changes arrive as events; the map is read again before the next key.
    const std::uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
    auto selected = (*conn)->check({xcb_xkb_select_events_checked((*conn)->get(), XCB_XKB_ID_USE_CORE_KBD,
                                                                  events, 0, events, 0xff, 0xff, nullptr)},
                                   "XkbSelectEvents");
    if (!selected) return std::unexpected(selected.error());
    std::unique_ptr<X11InputEngine> engine(new X11InputEngine(std::move(*conn), std::move(*xkb)));
    if (auto loaded = engine->refresh_keymap(); !loaded) return std::unexpected(loaded.error());
    return engine;
  }

  ~X11InputEngine() override { restore_keymap(); }

  InjectResult move_to(std::int32_t x, std::int32_t y) override {
    return fake({{XCB_MOTION_NOTIFY, 0, to_coordinate(x), to_coordinate(y)}});
  }

  InjectResult button(Button b, bool pressed) override {
    static constexpr std::uint8_t kX11Button[] = {1, 3, 2};  // Left, Right, Middle
    return fake({{press_or_release(pressed, XCB_BUTTON_PRESS), kX11Button[static_cast<int>(b)]}});
  }

  InjectResult wheel(WheelAxis axis, std::int32_t notches) override {
    std::uint8_t b = axis == WheelAxis::Vertical ? (notches > 0 ? 5 : 4) : (notches > 0 ? 7 : 6);
    std::vector<FakeEvent> events;
    for (std::int32_t i = 0; i < (notches < 0 ? -notches : notches); ++i) {
      events.push_back({XCB_BUTTON_PRESS, b});
      events.push_back({XCB_BUTTON_RELEASE, b});
    }
    return fake(events);
  }

  InjectResult key(const ComponentKey& k, bool pressed) override {
    if (auto ok = refresh_keymap(); !ok) return ok;
    xkb_keycode_t code;
    if (auto it = pressed_.find(k); !pressed && it != pressed_.end()) {
      // The key that went down, even if the layout changed since.
      code = it->second;
      pressed_.erase(it);
    } else {
      auto found = keycode_for(k, pressed);
      if (!found) return std::unexpected(found.error());
      // A character this layout lacks and this engine never pressed is not down.
      if (!*found) return {};
      code = **found;
      if (pressed) pressed_[k] = code;
    }
    return fake({{press_or_release(pressed, XCB_KEY_PRESS), static_cast<std::uint8_t>(code)}});
  }

  InjectResult text(std::string_view utf8) override {
    for (std::size_t i = 0; i < utf8.size();) {
      auto lead = static_cast<unsigned char>(utf8[i]);
      std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      std::string_view piece = utf8.substr(i, n);
      i += n;
      // A broken sequence is skipped whole.
      if (piece.size() != n || !json::valid_utf8(piece)) continue;
      std::size_t at = 0;
      if (auto typed = type_char(text::next_code_point(piece, at)); !typed) return typed;
    }
    return {};
  }

  void restore_keymap() override {
    if (conn_->lost()) return;
    std::vector<xcb_void_cookie_t> cookies;
    for (auto& spare : spares_) {
      if (spare.mapped == 0 || is_pressed(spare.code)) continue;
      xcb_keysym_t none = 0;
      cookies.push_back(xcb_change_keyboard_mapping_checked(
          conn_->get(), 1, static_cast<xcb_keycode_t>(spare.code), 1, &none));
      spare.mapped = 0;
    }
    if (cookies.empty()) return;
    (void)conn_->check(cookies, "ChangeKeyboardMapping");
    stale_ = true;
  }

 private:
  struct Spare {
    xkb_keycode_t code;
    char32_t mapped = 0;  // 0: empty
  };
  struct Found {
    xkb_keycode_t code;
    std::vector<xkb_keycode_t> modifiers;  // pressed around the key
  };
  struct FakeEvent {
    std::uint8_t type;
    std::uint8_t detail;
    std::int16_t x = 0;
    std::int16_t y = 0;
  };

  X11InputEngine(std::unique_ptr<x11::Connection> conn, x11::XkbSetup xkb)
      : conn_(std::move(conn)), xkb_(std::move(xkb)) {}

  static std::uint8_t press_or_release(bool pressed, std::uint8_t press_type) {
    return static_cast<std::uint8_t>(pressed ? press_type : press_type + 1);
  }
  static std::int16_t to_coordinate(std::int32_t v) {
    return static_cast<std::int16_t>(std::clamp<std::int32_t>(v, INT16_MIN, INT16_MAX));
  }

  InjectResult fake(const std::vector<FakeEvent>& events) {
    if (conn_->lost()) return std::unexpected(std::string(x11::kConnectionLost));
    std::vector<xcb_void_cookie_t> cookies;
    for (const auto& e : events) {
      xcb_window_t root = e.type == XCB_MOTION_NOTIFY ? conn_->root() : XCB_NONE;
      cookies.push_back(
          xcb_test_fake_input_checked(conn_->get(), e.type, e.detail, XCB_CURRENT_TIME, root, e.x, e.y, 0));
    }
    return conn_->check(cookies, "XTestFakeInput");
  }

  bool is_pressed(xkb_keycode_t code) const {
    return std::any_of(pressed_.begin(), pressed_.end(),
                       [&](const auto& entry) { return entry.second == code; });
  }

  // Reads the keyboard map again when a layout or mapping change was announced.
  InjectResult refresh_keymap() {
    if (conn_->lost()) return std::unexpected(std::string(x11::kConnectionLost));
    while (xcb_generic_event_t* event = xcb_poll_for_event(conn_->get())) {
      std::uint8_t type = event->response_type & 0x7f;
      if (type == xkb_.first_event || type == XCB_MAPPING_NOTIFY) stale_ = true;
      std::free(event);
    }
    if (!stale_ && keymap_) return {};
    auto keymap = x11::load_keymap(*conn_, xkb_);
    if (!keymap) return std::unexpected(keymap.error());
    keymap_ = std::move(*keymap);
    stale_ = false;
    find_spares();
    return {};
  }

  xkb_keycode_t first_keycode() const {
    return std::max<xkb_keycode_t>(8, xkb_keymap_min_keycode(keymap_.get()));
  }
  // Core key events carry 8-bit keycodes.
  xkb_keycode_t last_keycode() const {
    return std::min<xkb_keycode_t>(255, xkb_keymap_max_keycode(keymap_.get()));
  }

  // True when any symbol on any layout and level of the key satisfies `match`.
  bool any_symbol(xkb_keycode_t code, const std::function<bool(xkb_keysym_t)>& match) const {
    xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(keymap_.get(), code);
    for (xkb_layout_index_t layout = 0; layout < layouts; ++layout) {
      xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap_.get(), code, layout);
      for (xkb_level_index_t level = 0; level < levels; ++level) {
        const xkb_keysym_t* syms;
        int n = xkb_keymap_key_get_syms_by_level(keymap_.get(), code, layout, level, &syms);
        for (int i = 0; i < n; ++i) {
          if (match(syms[i])) return true;
        }
      }
    }
    return false;
  }

  // Keycodes without any symbol, kept with what we mapped onto them. A new
  // layout wipes our remapping, so a spare counts as ours only while it
  // still carries the character we put there.
  void find_spares() {
    std::vector<Spare> spares;
    for (xkb_keycode_t code = first_keycode(); code <= last_keycode(); ++code) {
      char32_t mapped = 0;
      for (const auto& old : spares_) {
        if (old.code == code && old.mapped != 0 &&
            any_symbol(code, [&](xkb_keysym_t s) { return xkb_keysym_to_utf32(s) == old.mapped; })) {
          mapped = old.mapped;
        }
      }
      if (mapped != 0 || !any_symbol(code, [](xkb_keysym_t) { return true; }))
        spares.push_back({code, mapped});
    }
    spares_ = std::move(spares);
    if (next_spare_ >= spares_.size()) next_spare_ = 0;
  }

  std::expected<ServerState, std::string> server_state() {
    xcb_generic_error_t* error = nullptr;
    auto* reply = xcb_xkb_get_state_reply(conn_->get(),
                                          xcb_xkb_get_state(conn_->get(), XCB_XKB_ID_USE_CORE_KBD), &error);
    if (!reply) {
      std::string text = conn_->error_text(error, "XkbGetState");
      std::free(error);
      return std::unexpected(text);
    }
    ServerState s{reply->baseMods,
                  reply->latchedMods,
                  reply->lockedMods,
                  static_cast<xkb_layout_index_t>(reply->baseGroup),
                  static_cast<xkb_layout_index_t>(reply->latchedGroup),
                  static_cast<xkb_layout_index_t>(reply->lockedGroup)};
    std::free(reply);
    return s;
  }

  StatePtr state_for(const ServerState& s, xkb_mod_mask_t extra_mods) const {
    StatePtr state(xkb_state_new(keymap_.get()));
    xkb_state_update_mask(state.get(), s.base_mods | extra_mods, s.latched_mods, s.locked_mods, s.base_group,
                          s.latched_group, s.locked_group);
    return state;
  }

  // The first key of the current group that has c on any level, lowest level first.
  std::optional<xkb_keycode_t> keycode_with_char(char32_t c, xkb_state* state) const {
    for (xkb_level_index_t level = 0; level < 8; ++level) {
      for (xkb_keycode_t code = first_keycode(); code <= last_keycode(); ++code) {
        xkb_layout_index_t layout = xkb_state_key_get_layout(state, code);
        if (layout == XKB_LAYOUT_INVALID ||
            level >= xkb_keymap_num_levels_for_key(keymap_.get(), code, layout)) {
          continue;
        }
        const xkb_keysym_t* syms;
        int n = xkb_keymap_key_get_syms_by_level(keymap_.get(), code, layout, level, &syms);
        for (int i = 0; i < n; ++i) {
          if (xkb_keysym_to_utf32(syms[i]) == c) return code;
        }
      }
    }
    return std::nullopt;
  }

  // Maps c onto a spare keycode (lower and upper case, so Caps Lock acts on
  // it as on any letter key) and answers that keycode. Spares are taken in
  // turn, so a keycode is not remapped while a client may still look it up.
  std::expected<xkb_keycode_t, std::string> spare_for(char32_t c) {
    for (const auto& spare : spares_) {
      if (spare.mapped == c) return spare.code;
    }
    for (std::size_t tries = 0; tries < spares_.size(); ++tries) {
      Spare& spare = spares_[next_spare_];
      next_spare_ = (next_spare_ + 1) % spares_.size();
      if (is_pressed(spare.code)) continue;
      xkb_keysym_t sym = xkb_utf32_to_keysym(c);
      xcb_keysym_t pair[2] = {xkb_keysym_to_lower(sym), xkb_keysym_to_upper(sym)};
      if (pair[0] != sym && pair[1] != sym) pair[0] = pair[1] = sym;
      auto changed = conn_->check({xcb_change_keyboard_mapping_checked(
                                      conn_->get(), 1, static_cast<xcb_keycode_t>(spare.code), 2, pair)},
                                  "ChangeKeyboardMapping");
      if (!changed) return std::unexpected(changed.error());
      spare.mapped = c;
      const xkb_keycode_t code = spare.code;  // the list is rebuilt with the new map
      stale_ = true;
      if (auto ok = refresh_keymap(); !ok) return std::unexpected(ok.error());
      return code;
    }
    return std::unexpected(fmt::format(fmt::runtime(kNoSpareKeycode), static_cast<std::uint32_t>(c)));
  }

  // For a press, a character the layout lacks gets a spare keycode.
  std::expected<std::optional<xkb_keycode_t>, std::string> keycode_for(const ComponentKey& k, bool pressing) {
    auto server = server_state();
    if (!server) return std::unexpected(server.error());
    StatePtr state = state_for(*server, 0);
    if (const auto* named = std::get_if<NamedKey>(&k)) {
      if (auto code = x11::keycode_for_keysyms(keymap_.get(), keysyms_of(*named), state.get())) return *code;
      return std::unexpected(fmt::format(fmt::runtime(kNoKeyFor), named_key_name(*named)));
    }
    char32_t c = wanted_char(std::get<char32_t>(k));
    if (auto code = keycode_with_char(c, state.get())) return *code;
    if (!pressing) return std::nullopt;
    // Not in this layout: entered as the character itself.
    auto spare = spare_for(c);
    if (!spare) return std::unexpected(spare.error());
    return *spare;
  }

  // Finds the key and the Shift / level-3 keys that make it produce c with
  // the server's current modifiers and lock state (Caps Lock included).
  std::expected<std::optional<Found>, std::string> find_in_layout(char32_t c) {
    auto server = server_state();
    if (!server) return std::unexpected(server.error());
    StatePtr plain = state_for(*server, 0);
    static constexpr xkb_keysym_t kShift[] = {XKB_KEY_Shift_L, XKB_KEY_Shift_R};
    static constexpr xkb_keysym_t kLevel3[] = {XKB_KEY_ISO_Level3_Shift};
    auto shift = x11::keycode_for_keysyms(keymap_.get(), kShift, plain.get());
    auto level3 = x11::keycode_for_keysyms(keymap_.get(), kLevel3, plain.get());
    std::vector<std::vector<xkb_keycode_t>> choices = {{}};
    if (shift) choices.push_back({*shift});
    if (level3) choices.push_back({*level3});
    if (shift && level3) choices.push_back({*shift, *level3});
    for (const auto& mods : choices) {
      xkb_mod_mask_t mask = 0;
      for (auto m : mods) mask |= x11::modifiers_of(keymap_.get(), m);
      StatePtr state = state_for(*server, mask);
      for (xkb_keycode_t code = first_keycode(); code <= last_keycode(); ++code) {
        if (xkb_state_key_get_utf32(state.get(), code) != c) continue;
        std::vector<xkb_keycode_t> to_press;
        for (auto m : mods) {
          xkb_mod_mask_t set = x11::modifiers_of(keymap_.get(), m);
          if ((server->base_mods & set) != set) to_press.push_back(m);
        }
        return Found{code, std::move(to_press)};
      }
    }
    return std::nullopt;
  }

  InjectResult type_char(char32_t c) {
    if (auto ok = refresh_keymap(); !ok) return ok;
    auto found = find_in_layout(c);
    if (!found) return std::unexpected(found.error());
    if (!*found) {
      auto spare = spare_for(c);
      if (!spare) return std::unexpected(spare.error());
      found = find_in_layout(c);
      if (!found) return std::unexpected(found.error());
      if (!*found) found = Found{*spare, {}};
    }
    const Found& f = **found;
    std::vector<FakeEvent> events;
    for (auto m : f.modifiers) events.push_back({XCB_KEY_PRESS, static_cast<std::uint8_t>(m)});
    events.push_back({XCB_KEY_PRESS, static_cast<std::uint8_t>(f.code)});
    events.push_back({XCB_KEY_RELEASE, static_cast<std::uint8_t>(f.code)});
    for (auto it = f.modifiers.rbegin(); it != f.modifiers.rend(); ++it) {
      events.push_back({XCB_KEY_RELEASE, static_cast<std::uint8_t>(*it)});
    }
    return fake(events);
  }

  std::unique_ptr<x11::Connection> conn_;
  x11::XkbSetup xkb_;
  KeymapPtr keymap_;
  bool stale_ = true;
  std::map<ComponentKey, xkb_keycode_t> pressed_;
  std::vector<Spare> spares_;
  std::size_t next_spare_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<InputEngine>, std::string> open_x11_input_engine() {
  return X11InputEngine::open();
}

}  // namespace tuvra::platform
