// The keyboard map of an X connection, read with xkbcommon (platform layer
// only): loading it, and the look-ups the injection engine and the global
// shortcuts share.
#pragma once

#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/x11_connection.hpp"

namespace tuvra::platform::x11 {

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

// XKB set up on a connection: the core keyboard's id and the extension's first event code.
struct XkbSetup {
  std::int32_t device = -1;
  std::uint8_t first_event = 0;
  ContextPtr context;
};
std::expected<XkbSetup, std::string> setup_xkb(Connection& conn);
std::expected<KeymapPtr, std::string> load_keymap(Connection& conn, const XkbSetup& xkb);

// The first key whose first level carries one of `wanted`, in the layout
// that `state` selects for each key (layout 1 when state is null).
std::optional<xkb_keycode_t> keycode_for_keysyms(xkb_keymap* keymap, std::span<const xkb_keysym_t> wanted,
                                                 xkb_state* state);
// The real modifiers that pressing `code` sets or locks.
xkb_mod_mask_t modifiers_of(xkb_keymap* keymap, xkb_keycode_t code);

}  // namespace tuvra::platform::x11
