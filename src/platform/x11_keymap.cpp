#include "platform/x11_keymap.hpp"

#include <xkbcommon/xkbcommon-x11.h>

#include <algorithm>

namespace tuvra::platform::x11 {

namespace {
constexpr std::string_view kNoXkb = "the X server has no usable XKEYBOARD extension";
constexpr std::string_view kNoKeymap = "cannot read the keyboard map from the X server";
}  // namespace

std::expected<XkbSetup, std::string> setup_xkb(Connection& conn) {
  XkbSetup xkb;
  if (!xkb_x11_setup_xkb_extension(conn.get(), XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                   XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &xkb.first_event,
                                   nullptr)) {
    return std::unexpected(std::string(conn.lost() ? kConnectionLost : kNoXkb));
  }
  xkb.device = xkb_x11_get_core_keyboard_device_id(conn.get());
  xkb.context.reset(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
  if (xkb.device < 0 || !xkb.context) return std::unexpected(std::string(kNoXkb));
  // Failures come back as our own texts; the library's lines would only go to stderr.
  xkb_context_set_log_level(xkb.context.get(), XKB_LOG_LEVEL_CRITICAL);
  return xkb;
}

std::expected<KeymapPtr, std::string> load_keymap(Connection& conn, const XkbSetup& xkb) {
  KeymapPtr keymap(
      xkb_x11_keymap_new_from_device(xkb.context.get(), conn.get(), xkb.device, XKB_KEYMAP_COMPILE_NO_FLAGS));
  if (!keymap) return std::unexpected(std::string(conn.lost() ? kConnectionLost : kNoKeymap));
  return keymap;
}

std::optional<xkb_keycode_t> keycode_for_keysyms(xkb_keymap* keymap, std::span<const xkb_keysym_t> wanted,
                                                 xkb_state* state) {
  // Core key events carry 8-bit keycodes.
  const xkb_keycode_t last = std::min<xkb_keycode_t>(255, xkb_keymap_max_keycode(keymap));
  for (xkb_keysym_t sym : wanted) {
    for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= last; ++code) {
      xkb_layout_index_t layout = state ? xkb_state_key_get_layout(state, code) : 0;
      if (layout == XKB_LAYOUT_INVALID || xkb_keymap_num_layouts_for_key(keymap, code) == 0) continue;
      const xkb_keysym_t* syms;
      int n = xkb_keymap_key_get_syms_by_level(keymap, code, layout, 0, &syms);
      for (int i = 0; i < n; ++i) {
        if (syms[i] == sym) return code;
      }
    }
  }
  return std::nullopt;
}

xkb_mod_mask_t modifiers_of(xkb_keymap* keymap, xkb_keycode_t code) {
  StatePtr scratch(xkb_state_new(keymap));
  xkb_state_update_key(scratch.get(), code, XKB_KEY_DOWN);
  return xkb_state_serialize_mods(scratch.get(), XKB_STATE_MODS_EFFECTIVE);
}

}  // namespace tuvra::platform::x11
