#include "platform/input_engine.hpp"

namespace tuvra::platform {

std::string_view named_key_name(NamedKey k) {
  static constexpr std::string_view kNames[] = {
      "Alt",      "Backspace", "CapsLock", "Control",    "Delete", "DownArrow", "End",       "Escape",
      "F1",       "F2",        "F3",       "F4",         "F5",     "F6",        "F7",        "F8",
      "F9",       "F10",       "F11",      "F12",        "Home",   "Insert",    "LeftArrow", "Meta",
      "PageDown", "PageUp",    "Return",   "RightArrow", "Shift",  "Space",     "Tab",       "UpArrow",
  };
  return kNames[static_cast<int>(k)];
}

}  // namespace tuvra::platform
