/*
 * Reads input that arrives on a test's X display through Xlib. ProbeWindow maps an
 * override-redirect window and keeps its event state in Impl. Each wait_for_ call pumps events
 * into that state until its count is reached or the limit passes, then returns everything gathered
 * so far, so counts add up across calls. The query methods ask the server directly, while
 * pointer_position and press_chord open a connection of their own for a single call.
 */
#include "support/x11_probe.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <xkbcommon/xkbcommon.h>

#include <stdexcept>

namespace tuvra::test {

struct ProbeWindow::Impl {
  Display* dpy = nullptr;
  Window window = 0;
  std::string text;
  // Counts characters typed, apart from text's byte length, because a UTF-8 character can take
  // several bytes.
  std::size_t chars = 0;
  std::vector<int> buttons;
  std::vector<ProbeClick> clicks;

  void handle(XEvent& ev) {
    if (ev.type == MappingNotify) {
      // Keeps XLookupString in step when the keyboard mapping changes.
      XRefreshKeyboardMapping(&ev.xmapping);
    } else if (ev.type == KeyPress) {
      char buf[32];
      KeySym sym = NoSymbol;
      XLookupString(&ev.xkey, buf, sizeof(buf), &sym, nullptr);
      char utf8[16] = {};
      // The result counts the terminating NUL, so only a value above 1 means the key produced
      // text; 0 for keys such as Shift and -1 for a buffer too small are both skipped.
      if (sym != NoSymbol && xkb_keysym_to_utf8(static_cast<xkb_keysym_t>(sym), utf8, sizeof(utf8)) > 1) {
        text += utf8;
        ++chars;
      }
    } else if (ev.type == ButtonPress) {
      buttons.push_back(static_cast<int>(ev.xbutton.button));
      clicks.push_back({static_cast<int>(ev.xbutton.button), ev.xbutton.x_root, ev.xbutton.y_root});
    }
  }

  template <class Done>
  void pump(Done done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Drains every event that has already arrived before checking done, so the returned state
      // includes all queued events.
      while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        handle(ev);
      }
      if (done()) return;
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      // Waits up to 50 ms for the connection to become readable, then checks the queue and the
      // deadline again.
      pollfd p{ConnectionNumber(dpy), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50)));
    }
  }
};

namespace {

Window map_probe(Display* dpy, ProbeRect rect) {
  XSetWindowAttributes attrs{};
  // StructureNotifyMask is needed to receive the MapNotify that the loop below waits for.
  attrs.event_mask = KeyPressMask | ButtonPressMask | StructureNotifyMask;
  // override_redirect keeps a window manager from moving or decorating the window.
  attrs.override_redirect = True;
  Window window =
      XCreateWindow(dpy, DefaultRootWindow(dpy), rect.x, rect.y, rect.width, rect.height, 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWEventMask | CWOverrideRedirect, &attrs);
  XMapRaised(dpy, window);
  // Blocks until the server reports this window mapped; other events read in the meantime are
  // dropped.
  for (bool mapped = false; !mapped;) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    mapped = ev.type == MapNotify && ev.xmap.window == window;
  }
  return window;
}

Display* open_display(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) throw std::runtime_error("probe: cannot open " + display);
  return dpy;
}

}  // namespace

ProbeWindow::ProbeWindow(const std::string& display) : impl_(std::make_unique<Impl>()) {
  Display* dpy = impl_->dpy = open_display(display);
  int screen = DefaultScreen(dpy);
  impl_->window = map_probe(dpy, {0, 0, DisplayWidth(dpy, screen), DisplayHeight(dpy, screen)});
  // Taking the focus sends key presses to this window; the rect constructor leaves the focus where
  // it is.
  XSetInputFocus(dpy, impl_->window, RevertToParent, CurrentTime);
  // Makes sure the focus change is done before a test starts typing.
  XSync(dpy, False);
}

ProbeWindow::ProbeWindow(const std::string& display, ProbeRect rect) : impl_(std::make_unique<Impl>()) {
  impl_->dpy = open_display(display);
  impl_->window = map_probe(impl_->dpy, rect);
  XSync(impl_->dpy, False);
}

ProbeWindow::~ProbeWindow() {
  if (impl_->dpy) XCloseDisplay(impl_->dpy);
}

std::string ProbeWindow::wait_for_text(std::size_t count, std::chrono::milliseconds limit) {
  impl_->pump([&] { return impl_->chars >= count; }, limit);
  return impl_->text;
}

std::vector<int> ProbeWindow::wait_for_buttons(std::size_t count, std::chrono::milliseconds limit) {
  impl_->pump([&] { return impl_->buttons.size() >= count; }, limit);
  return impl_->buttons;
}

std::vector<ProbeClick> ProbeWindow::wait_for_clicks(std::size_t count, std::chrono::milliseconds limit) {
  impl_->pump([&] { return impl_->clicks.size() >= count; }, limit);
  return impl_->clicks;
}

std::vector<int> ProbeWindow::keys_down() const {
  char keys[32];
  XQueryKeymap(impl_->dpy, keys);
  std::vector<int> down;
  // XQueryKeymap gives one bit per keycode, low bit first, e.g. keycode 38 is bit 6 of byte 4.
  for (int i = 0; i < 256; ++i) {
    if (keys[i / 8] & (1 << (i % 8))) down.push_back(i);
  }
  return down;
}

std::vector<int> ProbeWindow::buttons_down() const {
  Window root, child;
  int rx, ry, wx, wy;
  unsigned mask = 0;
  XQueryPointer(impl_->dpy, DefaultRootWindow(impl_->dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
  std::vector<int> down;
  for (int b = 1; b <= 5; ++b) {
    // Button1Mask through Button5Mask are consecutive bits, so button b is Button1Mask shifted
    // left by b-1.
    if (mask & (Button1Mask << (b - 1))) down.push_back(b);
  }
  return down;
}

namespace {
std::pair<int, int> query_pointer(Display* dpy) {
  Window root, child;
  int rx = 0, ry = 0, wx, wy;
  unsigned mask;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return {rx, ry};
}
}  // namespace

std::pair<int, int> ProbeWindow::pointer() const { return query_pointer(impl_->dpy); }

std::pair<int, int> pointer_position(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) throw std::runtime_error("cannot open display " + display);
  auto position = query_pointer(dpy);
  XCloseDisplay(dpy);
  return position;
}

bool press_chord(const std::string& display, const std::vector<std::string>& keysyms) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  std::vector<KeyCode> codes;
  for (const auto& name : keysyms) {
    KeySym sym = XStringToKeysym(name.c_str());
    // NoSymbol and keysyms with no key in the current mapping both come out as code 0.
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
    if (code == 0) {
      XCloseDisplay(dpy);
      return false;
    }
    codes.push_back(code);
  }
  // Presses follow the listed order and releases the reverse, e.g. {Control_L, c} gives Control
  // down, c down, c up, Control up.
  for (KeyCode code : codes) XTestFakeKeyEvent(dpy, code, True, CurrentTime);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(dpy, *it, False, CurrentTime);
  // Syncs before closing, so the faked events reach the server.
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return true;
}

}  // namespace tuvra::test
