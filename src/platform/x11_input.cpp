#include "platform/x11_input.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/extensions/XTest.h>
#include <fmt/format.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <map>
#include <optional>
#include <vector>

#include "platform/x11_connection.hpp"

namespace tuvra::platform {

namespace {

constexpr std::string_view kNoXTest = "the X server has no XTEST extension";
constexpr std::string_view kNoXkb = "the X server has no usable XKEYBOARD extension";
constexpr std::string_view kNoKeymap = "cannot read the keyboard map from the X server";
constexpr std::string_view kNoKeyFor = "no key for {}";
constexpr std::string_view kNoSpareKeycode = "no spare keycode to type U+{:04X}";

struct KeymapDeleter {
  void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};
struct StateDeleter {
  void operator()(xkb_state* s) const { xkb_state_unref(s); }
};
struct ContextDeleter {
  void operator()(xkb_context* c) const { xkb_context_unref(c); }
};
using KeymapPtr = std::unique_ptr<xkb_keymap, KeymapDeleter>;
using StatePtr = std::unique_ptr<xkb_state, StateDeleter>;
using ContextPtr = std::unique_ptr<xkb_context, ContextDeleter>;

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
    default:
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
  static std::expected<std::unique_ptr<InputEngine>, std::string> open(const char* name) {
    auto conn = x11::Connection::open(name);
    if (!conn) return std::unexpected(conn.error());
    Display* dpy = (*conn)->get();
    int event_base, error_base, major, minor;
    if (!XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor)) {
      return std::unexpected(std::string(kNoXTest));
    }
    int opcode, xkb_event_base, xkb_error_base;
    int xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
    if (!XkbQueryExtension(dpy, &opcode, &xkb_event_base, &xkb_error_base, &xkb_major, &xkb_minor)) {
      return std::unexpected(std::string(kNoXkb));
    }
    xcb_connection_t* xcb = XGetXCBConnection(dpy);
    if (!xkb_x11_setup_xkb_extension(xcb, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr,
                                     nullptr)) {
      return std::unexpected(std::string(kNoXkb));
    }
    std::int32_t device = xkb_x11_get_core_keyboard_device_id(xcb);
    ContextPtr context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    if (device < 0 || !context) return std::unexpected(std::string(kNoXkb));
    // Layout changes arrive as events; the map is read again before the next key.
    XkbSelectEvents(dpy, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                    XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
    std::unique_ptr<X11InputEngine> engine(
        new X11InputEngine(std::move(*conn), xcb, device, xkb_event_base, std::move(context)));
    if (auto loaded = engine->refresh_keymap(); !loaded) return std::unexpected(loaded.error());
    return engine;
  }

  ~X11InputEngine() override { restore_keymap(); }

  InjectResult move_to(std::int32_t x, std::int32_t y) override {
    return run([&] { XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), x, y, CurrentTime); });
  }

  InjectResult button(Button b, bool pressed) override {
    static constexpr unsigned kX11Button[] = {1, 3, 2};  // Left, Right, Middle
    return run([&] { XTestFakeButtonEvent(dpy_, kX11Button[static_cast<int>(b)], pressed, CurrentTime); });
  }

  InjectResult wheel(WheelAxis axis, std::int32_t notches) override {
    unsigned b = axis == WheelAxis::Vertical ? (notches > 0 ? 5 : 4) : (notches > 0 ? 7 : 6);
    int count = notches < 0 ? -notches : notches;
    return run([&] {
      for (int i = 0; i < count; ++i) {
        XTestFakeButtonEvent(dpy_, b, True, CurrentTime);
        XTestFakeButtonEvent(dpy_, b, False, CurrentTime);
      }
    });
  }

  InjectResult key(const ComponentKey& k, bool pressed) override {
    if (auto ok = refresh_keymap(); !ok) return ok;
    xkb_keycode_t code;
    if (pressed) {
      auto found = keycode_for(k);
      if (!found) return std::unexpected(found.error());
      code = *found;
      pressed_[k] = code;
    } else if (auto it = pressed_.find(k); it != pressed_.end()) {
      // The key that went down, even if the layout changed since.
      code = it->second;
      pressed_.erase(it);
    } else {
      auto found = keycode_for(k);
      if (!found) return std::unexpected(found.error());
      code = *found;
    }
    return run([&] { XTestFakeKeyEvent(dpy_, code, pressed, CurrentTime); });
  }

  InjectResult text(std::string_view utf8) override {
    for (std::size_t i = 0; i < utf8.size();) {
      std::size_t n = 1;
      auto lead = static_cast<unsigned char>(utf8[i]);
      if (lead >= 0xF0) {
        n = 4;
      } else if (lead >= 0xE0) {
        n = 3;
      } else if (lead >= 0xC0) {
        n = 2;
      }
      auto c = single_code_point(utf8.substr(i, n));
      i += n;
      if (!c) continue;
      if (auto typed = type_char(*c); !typed) return typed;
    }
    return {};
  }

  void restore_keymap() override {
    if (conn_->lost()) return;
    bool changed = false;
    for (auto& spare : spares_) {
      if (spare.mapped == 0 || is_pressed(spare.code)) continue;
      KeySym none = NoSymbol;
      XChangeKeyboardMapping(dpy_, static_cast<int>(spare.code), 1, &none, 1);
      spare.mapped = 0;
      changed = true;
    }
    if (changed) {
      XSync(dpy_, False);
      stale_ = true;
    }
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

  X11InputEngine(std::unique_ptr<x11::Connection> conn, xcb_connection_t* xcb, std::int32_t device,
                 int xkb_event_base, ContextPtr context)
      : conn_(std::move(conn)),
        dpy_(conn_->get()),
        xcb_(xcb),
        device_(device),
        xkb_event_base_(xkb_event_base),
        context_(std::move(context)) {}

  template <class F>
  InjectResult run(F&& requests) {
    if (conn_->lost()) return std::unexpected(std::string(x11::kConnectionLost));
    conn_->begin_trap();
    requests();
    return conn_->end_trap();
  }

  bool is_pressed(xkb_keycode_t code) const {
    for (const auto& [k, c] : pressed_) {
      if (c == code) return true;
    }
    return false;
  }

  // Reads the keyboard map again when a layout or mapping change was announced.
  InjectResult refresh_keymap() {
    if (conn_->lost()) return std::unexpected(std::string(x11::kConnectionLost));
    while (XPending(dpy_) > 0 && !conn_->lost()) {
      XEvent event;
      XNextEvent(dpy_, &event);
      if (event.type == xkb_event_base_ || event.type == MappingNotify) stale_ = true;
    }
    if (conn_->lost()) return std::unexpected(std::string(x11::kConnectionLost));
    if (!stale_ && keymap_) return {};
    KeymapPtr keymap(
        xkb_x11_keymap_new_from_device(context_.get(), xcb_, device_, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap) return std::unexpected(std::string(kNoKeymap));
    keymap_ = std::move(keymap);
    stale_ = false;
    find_spares();
    return {};
  }

  bool key_is_empty(xkb_keycode_t code) const {
    xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(keymap_.get(), code);
    for (xkb_layout_index_t l = 0; l < layouts; ++l) {
      xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap_.get(), code, l);
      for (xkb_level_index_t lv = 0; lv < levels; ++lv) {
        const xkb_keysym_t* syms;
        if (xkb_keymap_key_get_syms_by_level(keymap_.get(), code, l, lv, &syms) > 0) return false;
      }
    }
    return true;
  }

  bool key_has_char(xkb_keycode_t code, char32_t c) const {
    xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(keymap_.get(), code);
    for (xkb_layout_index_t l = 0; l < layouts; ++l) {
      xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap_.get(), code, l);
      for (xkb_level_index_t lv = 0; lv < levels; ++lv) {
        const xkb_keysym_t* syms;
        int n = xkb_keymap_key_get_syms_by_level(keymap_.get(), code, l, lv, &syms);
        for (int i = 0; i < n; ++i) {
          if (xkb_keysym_to_utf32(syms[i]) == c) return true;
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
    for (xkb_keycode_t code = std::max<xkb_keycode_t>(8, xkb_keymap_min_keycode(keymap_.get()));
         code <= std::min<xkb_keycode_t>(255, xkb_keymap_max_keycode(keymap_.get())); ++code) {
      char32_t mapped = 0;
      for (const auto& old : spares_) {
        if (old.code == code && old.mapped != 0 && key_has_char(code, old.mapped)) mapped = old.mapped;
      }
      if (mapped != 0 || key_is_empty(code)) spares.push_back({code, mapped});
    }
    spares_ = std::move(spares);
    if (next_spare_ >= spares_.size()) next_spare_ = 0;
  }

  std::expected<ServerState, std::string> server_state() {
    XkbStateRec st{};
    conn_->begin_trap();
    Status status = XkbGetState(dpy_, XkbUseCoreKbd, &st);
    if (auto ok = conn_->end_trap(); !ok) return std::unexpected(ok.error());
    if (status != Success) return std::unexpected(std::string(kNoXkb));
    return ServerState{st.base_mods,
                       st.latched_mods,
                       st.locked_mods,
                       static_cast<xkb_layout_index_t>(st.base_group),
                       static_cast<xkb_layout_index_t>(st.latched_group),
                       static_cast<xkb_layout_index_t>(st.locked_group)};
  }

  StatePtr state_for(const ServerState& s, xkb_mod_mask_t extra_mods) const {
    StatePtr state(xkb_state_new(keymap_.get()));
    xkb_state_update_mask(state.get(), s.base_mods | extra_mods, s.latched_mods, s.locked_mods, s.base_group,
                          s.latched_group, s.locked_group);
    return state;
  }

  // The first key of the current group whose level 1 carries one of syms.
  std::optional<xkb_keycode_t> keycode_for_keysyms(const std::vector<xkb_keysym_t>& wanted,
                                                   xkb_state* state) const {
    for (xkb_keysym_t sym : wanted) {
      for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap_.get());
           code <= xkb_keymap_max_keycode(keymap_.get()); ++code) {
        xkb_layout_index_t layout = xkb_state_key_get_layout(state, code);
        if (layout == XKB_LAYOUT_INVALID) continue;
        const xkb_keysym_t* syms;
        int n = xkb_keymap_key_get_syms_by_level(keymap_.get(), code, layout, 0, &syms);
        for (int i = 0; i < n; ++i) {
          if (syms[i] == sym && code <= 255) return code;
        }
      }
    }
    return std::nullopt;
  }

  // The first key of the current group that has c on any level, lowest level first.
  std::optional<xkb_keycode_t> keycode_with_char(char32_t c, xkb_state* state) const {
    for (xkb_level_index_t level = 0; level < 8; ++level) {
      for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap_.get());
           code <= std::min<xkb_keycode_t>(255, xkb_keymap_max_keycode(keymap_.get())); ++code) {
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

  // The modifiers that pressing `code` sets, read from the map itself.
  xkb_mod_mask_t mods_of(xkb_keycode_t code) const {
    StatePtr scratch(xkb_state_new(keymap_.get()));
    xkb_state_update_key(scratch.get(), code, XKB_KEY_DOWN);
    return xkb_state_serialize_mods(scratch.get(), XKB_STATE_MODS_DEPRESSED);
  }

  // Maps c onto a spare keycode (lower and upper case, so Caps Lock behaves
  // as on any letter key) and answers that keycode. Spares are taken in turn,
  // so a keycode is not remapped again while a client may still look it up.
  std::expected<xkb_keycode_t, std::string> spare_for(char32_t c) {
    for (const auto& spare : spares_) {
      if (spare.mapped == c) return spare.code;
    }
    for (std::size_t tries = 0; tries < spares_.size(); ++tries) {
      Spare& spare = spares_[next_spare_];
      next_spare_ = (next_spare_ + 1) % spares_.size();
      if (is_pressed(spare.code)) continue;
      xkb_keysym_t sym = xkb_utf32_to_keysym(c);
      KeySym pair[2] = {xkb_keysym_to_lower(sym), xkb_keysym_to_upper(sym)};
      if (pair[0] != sym && pair[1] != sym) pair[0] = pair[1] = sym;
      auto changed = run([&] { XChangeKeyboardMapping(dpy_, static_cast<int>(spare.code), 2, pair, 1); });
      if (!changed) return std::unexpected(changed.error());
      spare.mapped = c;
      stale_ = true;
      if (auto ok = refresh_keymap(); !ok) return std::unexpected(ok.error());
      return spare.code;
    }
    return std::unexpected(fmt::format(fmt::runtime(kNoSpareKeycode), static_cast<std::uint32_t>(c)));
  }

  std::expected<xkb_keycode_t, std::string> keycode_for(const ComponentKey& k) {
    auto server = server_state();
    if (!server) return std::unexpected(server.error());
    StatePtr state = state_for(*server, 0);
    if (const auto* named = std::get_if<NamedKey>(&k)) {
      if (auto code = keycode_for_keysyms(keysyms_of(*named), state.get())) return *code;
      return std::unexpected(fmt::format(fmt::runtime(kNoKeyFor), named_key_name(*named)));
    }
    char32_t c = wanted_char(std::get<char32_t>(k));
    if (auto code = keycode_with_char(c, state.get())) return *code;
    // Not in this layout: entered as the character itself.
    return spare_for(c);
  }

  // Finds the key and the Shift / level-3 keys that make it produce c with
  // the server's current modifiers and lock state (Caps Lock included).
  std::expected<std::optional<Found>, std::string> find_in_layout(char32_t c) {
    auto server = server_state();
    if (!server) return std::unexpected(server.error());
    StatePtr plain = state_for(*server, 0);
    std::vector<std::vector<xkb_keycode_t>> choices = {{}};
    auto shift = keycode_for_keysyms({XKB_KEY_Shift_L, XKB_KEY_Shift_R}, plain.get());
    auto level3 = keycode_for_keysyms({XKB_KEY_ISO_Level3_Shift}, plain.get());
    if (shift) choices.push_back({*shift});
    if (level3) choices.push_back({*level3});
    if (shift && level3) choices.push_back({*shift, *level3});
    for (const auto& mods : choices) {
      xkb_mod_mask_t mask = 0;
      for (auto m : mods) mask |= mods_of(m);
      StatePtr state = state_for(*server, mask);
      for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap_.get());
           code <= std::min<xkb_keycode_t>(255, xkb_keymap_max_keycode(keymap_.get())); ++code) {
        if (xkb_state_key_get_utf32(state.get(), code) != c) continue;
        std::vector<xkb_keycode_t> to_press;
        for (auto m : mods) {
          if ((server->base_mods & mods_of(m)) != mods_of(m)) to_press.push_back(m);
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
    return run([&] {
      for (auto m : f.modifiers) XTestFakeKeyEvent(dpy_, m, True, CurrentTime);
      XTestFakeKeyEvent(dpy_, f.code, True, CurrentTime);
      XTestFakeKeyEvent(dpy_, f.code, False, CurrentTime);
      for (auto it = f.modifiers.rbegin(); it != f.modifiers.rend(); ++it) {
        XTestFakeKeyEvent(dpy_, *it, False, CurrentTime);
      }
    });
  }

  std::unique_ptr<x11::Connection> conn_;
  Display* dpy_;
  xcb_connection_t* xcb_;
  std::int32_t device_;
  int xkb_event_base_;
  ContextPtr context_;
  KeymapPtr keymap_;
  bool stale_ = true;
  std::map<ComponentKey, xkb_keycode_t> pressed_;
  std::vector<Spare> spares_;
  std::size_t next_spare_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<InputEngine>, std::string> open_x11_input_engine(const char* display_name) {
  return X11InputEngine::open(display_name);
}

}  // namespace tuvra::platform
